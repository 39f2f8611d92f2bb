// The forwarding queue under load and after a crash, and where rsyslog's own messages go:
// real rsyslogd instances on loopback, fed by a fast sender, counted by a light receiver.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "eventually.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "status.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::ReceivedRecord;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using vexotest::ScratchDir;
using Settings = VexoSyslogSetting::Impl;

using namespace std::chrono_literals;

// The program name of every record the tests send.
constexpr char kProgram[] = "vexoqueue";

struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  int get() const { return fd; }
};

// Writes numbered records "<11>... PROGRAM: TAG N" to an input socket, many datagrams per
// system call; blocks while the socket is full, as the C library's syslog does.
class FastSender {
 public:
  explicit FastSender(std::string path) : path_(std::move(path)) {}
  // Connects afresh each time: a restarted instance has a socket of its own.
  bool Send(const std::string& tag, int first, int count) {
    OwnedFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    constexpr int kBatch = 64;
    std::vector<std::string> texts(kBatch);
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    for (int n = first; n < first + count;) {
      int k = 0;
      for (; k < kBatch && n < first + count; ++k, ++n) {
        texts[k] =
            "<11>Dec 24 00:00:00 " + std::string(kProgram) + ": " + tag + " " + std::to_string(n);
        iov[k] = {&texts[k][0], texts[k].size()};
        messages[k] = {};
        messages[k].msg_hdr.msg_iov = &iov[k];
        messages[k].msg_hdr.msg_iovlen = 1;
      }
      for (int done = 0; done < k;) {
        int sent = sendmmsg(fd.get(), messages + done, k - done, 0);
        if (sent < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        done += sent;
      }
    }
    return true;
  }

 private:
  std::string path_;
};

// How often each number of "TAG N" texts was seen, and the lines that are no such record.
struct Tally {
  std::map<int, int> seen;
  std::vector<std::string> others;
  size_t duplicates() const {
    size_t n = 0;
    for (const auto& s : seen) n += static_cast<size_t>(s.second - 1);
    return n;
  }
};

// Counts "TAG N" in `line`; a line that is not a record of the test's program goes to
// `others`.
void tallyLine(const std::string& line, const std::string& tag, Tally* tally) {
  const std::string program = kProgram + std::string(":");
  if (line.compare(0, program.size(), program) != 0) {
    tally->others.push_back(line);
    return;
  }
  size_t at = line.find_first_not_of(' ', program.size());
  if (at != std::string::npos && line.compare(at, tag.size() + 1, tag + " ") == 0) {
    ++tally->seen[atoi(line.c_str() + at + tag.size() + 1)];
  }
}

// A receiver for many records: rsyslogd with imtcp (optionally TLS) writing each record's
// text, one line each, read as it grows. Started in the foreground, stopped by its pid.
class TextReceiver {
  // imtcp writes no port file for a fixed port: it is up once it accepts a connection.
  bool accepts(int port) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

 public:
  TextReceiver(std::string dir, bool tls) : dir_(std::move(dir)), tls_(tls) {
    std::filesystem::create_directories(dir_ + "/work");
  }
  ~TextReceiver() { Stop(); }
  void SetAddress(const std::string& address) { address_ = address; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  bool Start(int port = 0) {
    Stop();
    const std::string portFile = dir_ + "/port";
    unlink(portFile.c_str());
    std::string conf = "module(load=\"imuxsock\" SysSock.Use=\"off\")\n";
    conf += "global(workDirectory=\"" + dir_ + "/work\")\n";
    conf += "template(name=\"text\" type=\"string\" string=\"%programname%:%msg%\\n\")\n";
    conf += "ruleset(name=\"rx\") { action(type=\"omfile\" file=\"" + dir_ +
            "/received.txt\" template=\"text\") }\n";
    conf += "module(load=\"imtcp\")\n";
    conf += "input(type=\"imtcp\" address=\"" + address_ + "\" port=\"" + std::to_string(port) +
            "\" listenPortFileName=\"" + portFile + "\" ruleset=\"rx\"";
    if (tls_) {
      conf += " streamDriver.name=\"ossl\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\"";
      conf += " streamDriver.CAFile=\"" + dir_ + "/ca.crt\" streamDriver.CertFile=\"" + dir_ +
              "/server.crt\" streamDriver.KeyFile=\"" + dir_ + "/server.key\"";
    }
    conf += ")\n";
    vexotest::WriteFile(dir_ + "/receiver.conf", conf);
    child_.reset(new vexotest::Child(
        {"/usr/sbin/rsyslogd", "-n", "-f", dir_ + "/receiver.conf", "-i", dir_ + "/rx.pid"}, dir_));
    const bool up = vexotest::Eventually("the receiver's port", 10s, [&] {
      if (child_->Exited()) return true;
      port_ = port != 0 ? (accepts(port) ? port : 0) : atoi(vexotest::ReadFile(portFile).c_str());
      return port_ > 0;
    });
    return up && port_ > 0;
  }
  void Stop() {
    if (child_ == nullptr) return;
    child_->Signal(SIGTERM);
    if (child_->Wait(10) < 0) child_->Signal(SIGKILL);
    child_->Wait(5);
    child_.reset();
  }
  // The tally of the "TAG N" records received so far.
  Tally Count(const std::string& tag) {
    std::ifstream in(dir_ + "/received.txt", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t start = 0, end; (end = chunk.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines_.push_back(chunk.substr(start, end - start));
      read_ += end - start + 1;
    }
    std::pair<size_t, Tally>& t = tallies_[tag];
    for (; t.first < lines_.size(); ++t.first) tallyLine(lines_[t.first], tag, &t.second);
    return t.second;
  }
  // Waits until `count` distinct numbers arrived, at most `seconds`.
  ::testing::AssertionResult WaitForNumbers(const std::string& tag, size_t count, int seconds) {
    return vexotest::Eventually(
        std::to_string(count) + " \"" + tag + "\" records", std::chrono::seconds(seconds),
        [&](std::ostream& seen) {
          seen << Count(tag).seen.size() << " of them";
          return Count(tag).seen.size() >= count;
        },
        50ms);
  }

 private:
  std::string dir_;
  bool tls_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<vexotest::Child> child_;
  size_t read_ = 0;
  std::vector<std::string> lines_;
  std::map<std::string, std::pair<size_t, Tally>> tallies_;
};

// The device's system log socket as the instance sees it: a datagram socket that keeps what
// rsyslog says about itself.
class DeviceLog {
 public:
  explicit DeviceLog(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  DeviceLog(const DeviceLog&) = delete;
  DeviceLog& operator=(const DeviceLog&) = delete;
  ~DeviceLog() { close(fd_); }
  bool bound() const { return bound_; }
  // Every message that came since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    char buffer[8192];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) out.emplace_back(buffer, n);
    return out;
  }
  // Waits (bounded) until a message holding `text` came; every message taken on the way up
  // to it is added to `seen` (those read with it that come after it are dropped).
  ::testing::AssertionResult WaitFor(const std::string& text, std::vector<std::string>* seen,
                                     int seconds = 60) {
    return vexotest::Eventually(
        "a message with \"" + text + "\"", std::chrono::seconds(seconds),
        [&] {
          for (std::string& m : Take()) {
            const bool found = m.find(text) != std::string::npos;
            seen->push_back(std::move(m));
            if (found) return true;
          }
          return false;
        },
        50ms);
  }

 private:
  int fd_;
  bool bound_ = false;
};

// The messages of `messages` at severity warning or worse ("<PRI>" with PRI % 8 <= 4).
std::vector<std::string> warningsIn(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.size() > 1 && m[0] == '<' && atoi(m.c_str() + 1) % 8 <= 4) out.push_back(m);
  }
  return out;
}

// A server certificate for "localhost" and its CA, in the receiver's directory, and the CA
// as the instance's trusted one.
void makeServerPki(const std::string& dir, const ServiceConfig& config) {
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(vexotest::MakeTestCA(dir, "ca", "Queue Test CA"));
  vexotest::CertProfile profile;
  profile.san = {"DNS:localhost", "IP:127.0.0.1"};
  ASSERT_TRUE(vexotest::MakeTestCert(dir, "server", "ca", profile));
  std::filesystem::create_directories(std::filesystem::path(config.caFile).parent_path());
  std::filesystem::copy_file(dir + "/ca.crt", config.caFile,
                             std::filesystem::copy_options::overwrite_existing);
}

Settings forwardTo(const std::string& server, int port, bool tls) {
  Settings s;
  s.service = 1;
  s.server = server;
  s.port = port;
  s.transMode = 0;  // TCP
  s.ssl = tls ? 1 : 0;
  s.format = 1;
  return s;
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    config_.resumeIntervalSeconds = 1;
    config_.logSocket = dir_ / "devlog.sock";
    vexotest::ClearLog();
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }
  std::string subdir(const std::string& name) {
    std::string d = dir_ / name;
    std::filesystem::create_directories(d);
    return d;
  }
  // Starts `receiver` on an address of this process's own, so that it comes back on the same
  // port (`*port`), and unless `live` stops it again: the server is away from now on.
  static ::testing::AssertionResult serverOnItsOwnAddress(TextReceiver& receiver, int* port,
                                                          bool live = false) {
    receiver.SetAddress(vexotest::ProcessLoopbackAddress());
    if (!receiver.Start()) return ::testing::AssertionFailure() << "the receiver did not start";
    *port = receiver.port();
    if (!live) receiver.Stop();
    return ::testing::AssertionSuccess();
  }

  ScratchDir dir_;
  ServiceConfig config_;
};

// rsyslog's own messages about the instance (its start, a refused connection, TLS) go to the
// device's system log, and none comes back from there; the server gets the device's records
// and nothing else, and a new server none of what the instance said about an earlier one. A
// start warns about nothing.
TEST_F(Queue, OwnMessagesStayOnTheDevice) {
  DeviceLog deviceLog(config_.logSocket);
  ASSERT_TRUE(deviceLog.bound());
  const std::string rxTls = subdir("rx-tls");
  makeServerPki(rxTls, config_);
  TextReceiver plain(subdir("rx"), false), tls(rxTls, true), away(subdir("rx-away"), false);
  away.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(tls.Start());
  ASSERT_TRUE(away.Start());
  const int awayPort = away.port();
  away.Stop();
  FastSender sender(config_.inputSocket);

  // A start, records delivered: the device's log has the start and no warning.
  std::vector<std::string> said;
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo("127.0.0.1", plain.port(), false), config_), 0);
  // What the device's system logger relays back of them is not forwarded either.
  {
    vexotest::LogSocket relay(config_.inputSocket);
    ASSERT_TRUE(relay.Send(3, "vexosyslog-forward", "cannot connect to 192.0.2.1:514 (relayed)"));
  }
  ASSERT_TRUE(sender.Send("device", 0, 10));
  EXPECT_TRUE(plain.WaitForNumbers("device", 10, 60));
  EXPECT_TRUE(deviceLog.WaitFor("] start", &said)) << ::testing::PrintToString(said);
  EXPECT_EQ(warningsIn(said), std::vector<std::string>());

  // A server that refuses the connection: the instance says so, on the device only.
  said.clear();
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo(away.address(), awayPort, false), config_), 0);
  ASSERT_TRUE(sender.Send("device", 10, 10));
  EXPECT_TRUE(deviceLog.WaitFor("cannot connect to " + away.address(), &said))
      << ::testing::PrintToString(said);
  // Retried for a while, so that more such messages would be waiting for a later server.
  EXPECT_TRUE(deviceLog.WaitFor("cannot connect to " + away.address(), &said));

  // The server changed: the records kept for the old one arrive, its errors do not. The old
  // instance is stopped first: once it is gone, everything it said is in the device's log,
  // so what comes after is the new instance's alone.
  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
  deviceLog.Take();
  said.clear();
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo("127.0.0.1", plain.port(), false), config_), 0);
  ASSERT_TRUE(sender.Send("device", 20, 10));
  EXPECT_TRUE(plain.WaitForNumbers("device", 30, 60));
  EXPECT_TRUE(deviceLog.WaitFor("] start", &said));
  EXPECT_EQ(warningsIn(said), std::vector<std::string>());

  // A TLS start to a server that takes records: no warning either.
  said.clear();
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo("localhost", tls.port(), true), config_), 0);
  ASSERT_TRUE(sender.Send("device", 30, 10));
  EXPECT_TRUE(tls.WaitForNumbers("device", 10, 60));
  EXPECT_TRUE(deviceLog.WaitFor("] start", &said));
  // A stop, so that everything the instance had to say has been said.
  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
  for (std::string& m : deviceLog.Take()) said.push_back(std::move(m));
  EXPECT_EQ(warningsIn(said), std::vector<std::string>());

  Tally atPlain = plain.Count("device"), atTls = tls.Count("device");
  EXPECT_EQ(atPlain.seen.size(), 30u);
  EXPECT_EQ(atTls.seen.size(), 10u);
  EXPECT_EQ(atPlain.others, std::vector<std::string>());
  EXPECT_EQ(atTls.others, std::vector<std::string>());
}

struct BurstCase {
  const char* label;
  bool tls;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.label; }

class QueueBursts : public Queue, public ::testing::WithParamInterface<BurstCase> {};

// Bursts far beyond what the queue holds in memory reach a live server whole, each within
// a bound, without repeats, and nothing but the records reaches it.
TEST_P(QueueBursts, EveryRecordOfRepeatedBurstsArrivesOnce) {
  constexpr int kBurst = 200000;
  constexpr int kBursts = 2;
  const std::string rx = subdir("rx");
  if (GetParam().tls) makeServerPki(rx, config_);
  TextReceiver receiver(rx, GetParam().tls);
  ASSERT_TRUE(receiver.Start());
  ASSERT_EQ(
      vexosyslog::serviceStart(forwardTo("localhost", receiver.port(), GetParam().tls), config_),
      0);
  FastSender sender(config_.inputSocket);
  for (int burst = 0; burst < kBursts; ++burst) {
    ASSERT_TRUE(sender.Send("burst", burst * kBurst, kBurst));
    const size_t expected = static_cast<size_t>((burst + 1) * kBurst);
    EXPECT_TRUE(receiver.WaitForNumbers("burst", expected, 120))
        << "burst " << burst << ": " << receiver.Count("burst").seen.size() << " of " << expected
        << " arrived";
  }
  Tally tally = receiver.Count("burst");
  EXPECT_EQ(tally.seen.size(), static_cast<size_t>(kBursts * kBurst));
  EXPECT_EQ(tally.duplicates(), 0u);
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
}

INSTANTIATE_TEST_SUITE_P(Queue, QueueBursts,
                         ::testing::Values(BurstCase{"Tcp", false}, BurstCase{"Tls", true}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                           return info.param.label;
                         });

// The documented bounds (docs/forwarding.md, "The queues"). A crash loses what waits in the
// device's ruleset's memory queue (500 records) and the batch its worker holds (128), what
// the spool wrote since its last checkpoint (100) and what waited in the input socket's
// queue (10), whether the spool has the records yet or not.
constexpr int kSpooledLossBound = 110;
constexpr int kFloodLossBound = 500 + 128 + kSpooledLossBound;

// The last figure `field` of the counter set `name` in rsyslog's statistics, or -1.
long long lastFigure(const std::string& statsFile, const std::string& name,
                     const std::string& field) {
  const std::string text = vexotest::ReadFile(statsFile);
  const std::string key = "\"name\": \"" + name + "\"";
  size_t at = text.rfind(key);
  if (at == std::string::npos) return -1;
  size_t end = text.find('\n', at);
  size_t f = text.find("\"" + field + "\": ", at);
  if (f == std::string::npos || f > end) return -1;
  return atoll(text.c_str() + f + field.size() + 4);
}

struct CrashCase {
  const char* label;
  int records;
  bool spooled;  // killed once the spool has them all, or right after they were sent
  int bound;
  bool serverLive = false;  // the server takes records throughout
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.label; }

class QueueCrash : public Queue, public ::testing::WithParamInterface<CrashCase> {};

// kill -9 of the instance with records sent while the server is away (or while it takes
// them): its supervisor starts it again, and once the server is back every record but at
// most the bound arrives, and one logged after the restart too.
TEST_P(QueueCrash, KilledInstanceLosesAtMostTheBound) {
  const int records = GetParam().records;
  config_.statsIntervalSeconds = 1;
  TextReceiver receiver(subdir("rx"), false);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port, GetParam().serverLive));
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo(receiver.address(), port, false), config_), 0);
  FastSender sender(config_.inputSocket);
  ASSERT_TRUE(sender.Send("queued", 0, records));
  if (GetParam().spooled) {
    const std::string stats = config_.stateDir + "/impstats.json";
    ASSERT_TRUE(vexotest::Eventually(
        "every record in the spool", 120s,
        [&](std::ostream& seen) {
          const long long memory = lastFigure(stats, "vexoforward queue", "size");
          const long long spool = lastFigure(stats, "vexospool queue", "size");
          seen << memory << " in memory, " << spool << " in the spool";
          return memory == 0 && spool >= records - kSpooledLossBound;
        },
        100ms))
        << vexotest::ReadFile(stats);
  }

  const pid_t killed = vexosyslog::servicePid(config_);
  ASSERT_NE(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  pid_t again = 0;
  EXPECT_TRUE(vexotest::Eventually("the instance started again", 30s, [&](std::ostream& seen) {
    again = vexosyslog::servicePid(config_);
    seen << "instance pid " << again;
    return again != 0 && again != killed;
  }));
  ASSERT_NE(again, 0);
  ASSERT_NE(again, killed);
  ASSERT_FALSE(vexotest::ProcessAlive(killed));
  // Its input socket is there once it is up.
  ASSERT_TRUE(vexotest::Eventually("the input socket to take a record", 10s,
                                   [&] { return sender.Send("after", 0, 1); }));

  if (!GetParam().serverLive) {
    ASSERT_TRUE(receiver.Start(port));
  }
  // The record logged after the restart comes after the spooled ones; wait for both.
  EXPECT_TRUE(receiver.WaitForNumbers("after", 1, 120));
  EXPECT_TRUE(receiver.WaitForNumbers(
      "queued", static_cast<size_t>(std::max(0, records - GetParam().bound)), 120));
  Tally tally = receiver.Count("queued");
  const int lost = records - static_cast<int>(tally.seen.size());
  RecordProperty("lost", lost);
  RecordProperty("duplicates", static_cast<int>(tally.duplicates()));
  EXPECT_LE(lost, GetParam().bound);
  EXPECT_LE(tally.duplicates(), static_cast<size_t>(kSpooledLossBound));
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueueCrash,
    ::testing::Values(CrashCase{"FewRecordsSpooled", 500, true, kSpooledLossBound},
                      CrashCase{"ManyRecordsSpooled", 30000, true, kSpooledLossBound},
                      CrashCase{"RightAfterAFlood", 30000, false, kFloodLossBound},
                      CrashCase{"RightAfterAFloodToALiveServer", 30000, false, kFloodLossBound,
                                true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.label; });

// Bursts sent while the server is away, with a restart and a stop right after them: every
// record arrives once the server is back.
TEST_F(Queue, BurstsWhileTheServerIsAwaySurviveARestartAndAStop) {
  constexpr int kBurst = 50000;
  TextReceiver receiver(subdir("rx"), false);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  FastSender sender(config_.inputSocket);
  ASSERT_TRUE(sender.Send("away", 0, kBurst));
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
  ASSERT_TRUE(sender.Send("away", kBurst, kBurst));
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  ASSERT_TRUE(receiver.Start(port));
  EXPECT_TRUE(receiver.WaitForNumbers("away", 2 * kBurst, 120))
      << receiver.Count("away").seen.size() << " of " << 2 * kBurst << " arrived";
  Tally tally = receiver.Count("away");
  EXPECT_EQ(tally.seen.size(), static_cast<size_t>(2 * kBurst));
  RecordProperty("duplicates", static_cast<int>(tally.duplicates()));
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
  for (const std::string& line : vexotest::CapturedLogTexts()) {
    EXPECT_EQ(line.find("still holds records"), std::string::npos) << line;
  }
}

// The spool at its bound (a small queue.maxDiskSpace stands for a small file system) with the
// server away: the oldest records are kept and reach the server once it is back, the newest
// are discarded, and every one of them is counted in the status, which warned before.
TEST_F(Queue, FullSpoolKeepsTheOldestAndCountsEveryDiscardedRecord) {
  constexpr int kRecords = 20000;
  config_.statsIntervalSeconds = 1;
  config_.queueMaxDiskSpace = "1m";
  TextReceiver receiver(subdir("rx"), false);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  const Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  FastSender sender(config_.inputSocket);
  ASSERT_TRUE(sender.Send("full", 0, kRecords));

  // Every record is either waiting or counted as discarded, and the status says why.
  Json::Value status;
  ASSERT_TRUE(vexotest::Eventually(
      "every record waiting or discarded", 60s,
      [&](std::ostream& seen) {
        status = vexosyslog::serviceStatus(config_.settingsFile, config_);
        const Json::Value& d = status["delivery"];
        seen << status["losses"].toStyledString() << d.toStyledString();
        return d["waiting"].isIntegral() &&
               d["waiting"].asInt64() + status["losses"]["records"].asInt64() == kRecords;
      },
      100ms));
  const long long discarded = status["losses"]["spool_full"].asInt64();
  RecordProperty("discarded", static_cast<int>(discarded));
  EXPECT_GT(discarded, 0);
  EXPECT_EQ(status["losses"]["queue_full"].asInt64(), 0);
  EXPECT_EQ(status["delivery"]["discarded"].asInt64(), discarded);
  EXPECT_GE(status["spool"]["used_percent"].asInt64(), status["spool"]["warn_percent"].asInt64())
      << status["spool"].toStyledString();
  const std::string text = vexosyslog::statusText(status);
  EXPECT_NE(
      text.find("warning:      " + std::to_string(discarded) + " records were discarded since "),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("% of its bound"), std::string::npos) << text;

  // The server back: what the spool kept arrives, the oldest records, and only those.
  ASSERT_TRUE(receiver.Start(port));
  const size_t kept = static_cast<size_t>(kRecords - discarded);
  EXPECT_TRUE(receiver.WaitForNumbers("full", kept, 120));
  ASSERT_TRUE(vexotest::Eventually("the spool emptied", 60s, [&] {
    status = vexosyslog::serviceStatus(config_.settingsFile, config_);
    return status["delivery"]["waiting"].asInt64() == 0;
  }));
  const Tally tally = receiver.Count("full");
  EXPECT_EQ(tally.seen.size(), kept);
  ASSERT_FALSE(tally.seen.empty());
  EXPECT_EQ(tally.seen.begin()->first, 0);
  EXPECT_EQ(tally.seen.rbegin()->first, static_cast<int>(kept) - 1);
}

// Logs numbered records "TAG N" to the input socket by its path, one datagram per call as the
// C library's syslog does (blocking while the socket is full), from a thread of its own until
// stopped; counts the records the kernel refused (no socket bound there) apart from those it
// took.
class SteadySender {
 public:
  SteadySender(std::string path, std::string tag) : path_(std::move(path)), tag_(std::move(tag)) {}
  ~SteadySender() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return next_; }
  int refused() const { return static_cast<int>(refused_.size()); }
  // The numbers the kernel took.
  std::vector<int> accepted() const {
    std::vector<int> out;
    for (int n = 0, r = 0; n < next_; ++n) {
      if (r < refused() && refused_[static_cast<size_t>(r)] == n) {
        ++r;
      } else {
        out.push_back(n);
      }
    }
    return out;
  }

 private:
  void Run() {
    OwnedFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    while (!stop_) {
      // 20 records a millisecond at most: a steady stream, not a flood.
      for (int k = 0; k < 20; ++k, ++next_) {
        const std::string text = "<11>Dec 24 00:00:00 " + std::string(kProgram) + ": " + tag_ +
                                 " " + std::to_string(next_.load());
        while (sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                      sizeof addr) < 0) {
          if (errno == EINTR) continue;
          refused_.push_back(next_);
          break;
        }
      }
      std::this_thread::sleep_for(1ms);  // pacing the stream, not waiting for anything
    }
  }

  std::string path_, tag_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::vector<int> refused_;  // written by the sending thread only, read once it has stopped
};

struct InterruptionCase {
  const char* label;
  bool kill;  // kill -9 of the instance, or a restart (a "set" with the same settings)
  int lostBound;
};
void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.label; }

class QueueInterrupted : public Queue, public ::testing::WithParamInterface<InterruptionCase> {};

// Records logged throughout three crashes (or restarts) of the instance: the input socket is
// held across them, so the kernel refuses none; what the instance took reaches the server,
// but for what a crash loses from memory.
TEST_P(QueueInterrupted, NoRecordIsRefusedAndTheAcceptedArrive) {
  constexpr int kEvents = 3;
  TextReceiver receiver(subdir("rx"), false);
  ASSERT_TRUE(receiver.Start());
  const Settings s = forwardTo("127.0.0.1", receiver.port(), false);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  SteadySender sender(config_.inputSocket, "steady");
  sender.Start();
  for (int event = 0; event < kEvents; ++event) {
    // Records flow before each event.
    const size_t before = receiver.Count("steady").seen.size();
    ASSERT_TRUE(receiver.WaitForNumbers("steady", before + 1000, 60));
    const pid_t pid = vexosyslog::servicePid(config_);
    ASSERT_NE(pid, 0);
    if (GetParam().kill) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      ASSERT_TRUE(vexotest::Eventually("the instance started again", 30s, [&] {
        const pid_t again = vexosyslog::servicePid(config_);
        return again != 0 && again != pid;
      }));
    } else {
      ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
      EXPECT_NE(vexosyslog::servicePid(config_), pid);
    }
  }
  sender.Stop();
  const std::vector<int> accepted = sender.accepted();
  EXPECT_EQ(sender.refused(), 0) << "of " << sender.sent();
  EXPECT_TRUE(receiver.WaitForNumbers(
      "steady", accepted.size() - static_cast<size_t>(GetParam().lostBound), 120));
  // Nothing is still on its way once the last record logged has arrived.
  EXPECT_TRUE(vexotest::Eventually("the last record", 60s, [&] {
    return receiver.Count("steady").seen.count(accepted.back()) == 1;
  }));
  const Tally tally = receiver.Count("steady");
  int lost = 0;
  for (int n : accepted) lost += tally.seen.count(n) == 0 ? 1 : 0;
  RecordProperty("sent", sender.sent());
  RecordProperty("lost", lost);
  RecordProperty("duplicates", static_cast<int>(tally.duplicates()));
  EXPECT_LE(lost, GetParam().lostBound);
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
}

INSTANTIATE_TEST_SUITE_P(
    Queue, QueueInterrupted,
    ::testing::Values(InterruptionCase{"KilledThreeTimes", true, 3 * kFloodLossBound},
                      InterruptionCase{"RestartedThreeTimes", false, 0}),
    [](const ::testing::TestParamInfo<InterruptionCase>& info) { return info.param.label; });

// kill -9 of the supervisor while records are logged: its watch starts it again, the new
// supervisor takes the input socket over from the instance it finds and replaces that
// instance with one of its own, which a kill -9 then shows it supervises; the status says
// what happened, and the kernel refuses no record throughout.
TEST_F(Queue, KilledSupervisorIsStartedAgainWithTheSocket) {
  TextReceiver receiver(subdir("rx"), false);
  ASSERT_TRUE(receiver.Start());
  const Settings s = forwardTo("127.0.0.1", receiver.port(), false);
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  SteadySender sender(config_.inputSocket, "watched");
  sender.Start();
  ASSERT_TRUE(receiver.WaitForNumbers("watched", 1000, 60));
  const pid_t supervisor =
      vexosyslog::serviceStatus(config_.settingsFile, config_)["instance"]["supervisor_pid"]
          .asInt();
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  Json::Value status;
  ASSERT_TRUE(vexotest::Eventually(
      "a new supervisor with an instance of its own", 30s,
      [&](std::ostream& seen) {
        status = vexosyslog::serviceStatus(config_.settingsFile, config_);
        seen << status["instance"].toStyledString();
        const Json::Value& i = status["instance"];
        return i["supervised"].asBool() && i["supervisor_pid"].asInt() != supervisor &&
               i["running"].asBool() && !i["since"].isNull();
      },
      50ms));
  EXPECT_EQ(status["instance"]["supervisor_restarts"].asInt(), 1);
  EXPECT_NE(vexosyslog::statusText(status).find(
                "the supervisor ended unexpectedly and was started again once"),
            std::string::npos)
      << vexosyslog::statusText(status);
  // The new supervisor restarts its instance when it dies.
  size_t before = receiver.Count("watched").seen.size();
  ASSERT_TRUE(receiver.WaitForNumbers("watched", before + 1000, 60));
  const pid_t instance = vexosyslog::servicePid(config_);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(kill(instance, SIGKILL), 0);
  ASSERT_TRUE(vexotest::Eventually("the instance started again", 30s, [&] {
    const pid_t again = vexosyslog::servicePid(config_);
    return again != 0 && again != instance;
  }));
  before = receiver.Count("watched").seen.size();
  ASSERT_TRUE(receiver.WaitForNumbers("watched", before + 1000, 60));
  sender.Stop();
  EXPECT_EQ(sender.refused(), 0) << "of " << sender.sent();
  const std::vector<int> accepted = sender.accepted();
  EXPECT_TRUE(receiver.WaitForNumbers("watched", accepted.size() - kFloodLossBound, 120));
  EXPECT_TRUE(vexotest::Eventually("the last record", 60s, [&] {
    return receiver.Count("watched").seen.count(accepted.back()) == 1;
  }));
  RecordProperty("sent", sender.sent());
  RecordProperty("lost", static_cast<int>(accepted.size() - receiver.Count("watched").seen.size()));
}

// Waits until the spool holds at least `records` records and nothing waits in memory.
::testing::AssertionResult spooled(const ServiceConfig& config, long long records) {
  const std::string stats = config.stateDir + "/impstats.json";
  return vexotest::Eventually(
      "the records in the spool", 60s,
      [&](std::ostream& seen) {
        const long long memory = lastFigure(stats, "vexoforward queue", "size");
        const long long spool = lastFigure(stats, "vexospool queue", "size");
        seen << memory << " in memory, " << spool << " in the spool";
        return memory == 0 && spool >= records;
      },
      100ms);
}

// A restart whose stop must kill the instance (here at once) with the spool full of records
// for a server that is away: the spool's files stay, and once the server is back every
// record but those since the spool's last checkpoint arrives.
TEST_F(Queue, StopThatKillsKeepsTheSpool) {
  constexpr int kRecords = 5000;
  config_.statsIntervalSeconds = 1;
  TextReceiver receiver(subdir("rx"), false);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  const Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  FastSender sender(config_.inputSocket);
  ASSERT_TRUE(sender.Send("kept", 0, kRecords));
  ASSERT_TRUE(spooled(config_, kRecords - kSpooledLossBound));
  config_.stopWaitMs = 0;  // the stop kills the instance at once
  const pid_t killed = vexosyslog::servicePid(config_);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
  EXPECT_FALSE(vexotest::ProcessAlive(killed));
  const std::vector<std::string> said = vexotest::CapturedLogTexts();
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "vexosyslog: forwarding instance " + std::to_string(killed) +
                          " did not stop within 0 ms; killing it"),
            said.end())
      << ::testing::PrintToString(said);
  ASSERT_TRUE(receiver.Start(port));
  EXPECT_TRUE(receiver.WaitForNumbers("kept", kRecords - kSpooledLossBound, 120));
  RecordProperty("lost", kRecords - static_cast<int>(receiver.Count("kept").seen.size()));
}

// A new server while records wait for the old one, which is away: the spool hands them to the
// new server, and the status says how many went, from where to where, and when.
TEST_F(Queue, NewServerGetsWhatWaitedAndTheStatusSaysSo) {
  constexpr int kRecords = 300;
  config_.statsIntervalSeconds = 1;
  TextReceiver away(subdir("rx-away"), false), live(subdir("rx-live"), false);
  away.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(away.Start());
  const int awayPort = away.port();
  away.Stop();
  ASSERT_TRUE(live.Start());
  const Settings before = forwardTo(away.address(), awayPort, false);
  ASSERT_EQ(vexosyslog::serviceCommand(before, SYSLOG_SERVICE_START, config_), 0);
  FastSender sender(config_.inputSocket);
  ASSERT_TRUE(sender.Send("waited", 0, kRecords));
  ASSERT_TRUE(spooled(config_, kRecords));
  const Settings after = forwardTo("127.0.0.1", live.port(), false);
  ASSERT_TRUE(vexotest::StoreSettings(after, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceCommand(after, SYSLOG_SERVICE_RESTART, config_), 0);
  EXPECT_TRUE(live.WaitForNumbers("waited", kRecords, 60));
  const Json::Value status = vexosyslog::serviceStatus(config_.settingsFile, config_);
  const Json::Value& handed = status["handed_over"];
  EXPECT_EQ(handed["records"].asInt(), kRecords) << status.toStyledString();
  EXPECT_EQ(handed["from"].asString(),
            away.address() + " port " + std::to_string(awayPort) + " (tcp)");
  EXPECT_EQ(handed["to"].asString(), "127.0.0.1 port " + std::to_string(live.port()) + " (tcp)");
  EXPECT_NE(vexosyslog::statusText(status).find("records that waited for " + away.address()),
            std::string::npos)
      << vexosyslog::statusText(status);
}

}  // namespace
