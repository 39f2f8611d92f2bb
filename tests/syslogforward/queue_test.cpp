// The forwarding queue under load and after a crash, and where rsyslog's own messages go:
// real rsyslogd instances on loopback, fed by a fast sender, counted by a light receiver.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "numbered_records.h"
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

using Tally = vexotest::Numbers;
using vexotest::NumberedReceiver;
using vexotest::NumberedSender;

// The TLS side of a receiver whose certificates makeServerPki made in `dir`.
vexotest::ReceiverTls serverTls(const std::string& dir) {
  return {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
}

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
  static ::testing::AssertionResult serverOnItsOwnAddress(RsyslogReceiver& receiver, int* port,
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
  NumberedReceiver plain(subdir("rx"), kProgram), away(subdir("rx-away"), kProgram);
  NumberedReceiver tls(rxTls, kProgram, ReceiverTransport::Tls, serverTls(rxTls));
  away.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(tls.Start());
  ASSERT_TRUE(away.Start());
  const int awayPort = away.port();
  away.Stop();
  NumberedSender sender(config_.inputSocket, kProgram);

  // A start, records delivered: the device's log has the start and no warning.
  std::vector<std::string> said;
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo("127.0.0.1", plain.port(), false), config_), 0);
  // What the device's system logger relays back of them is not forwarded either.
  {
    vexotest::LogSocket relay(config_.inputSocket);
    ASSERT_TRUE(relay.Send(3, "vexosyslog-forward", "cannot connect to 192.0.2.1:514 (relayed)"));
  }
  ASSERT_TRUE(sender.Send("device", 0, 10));
  EXPECT_TRUE(plain.WaitForNumbers("device", 10, 60s));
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
  EXPECT_TRUE(plain.WaitForNumbers("device", 30, 60s));
  EXPECT_TRUE(deviceLog.WaitFor("] start", &said));
  EXPECT_EQ(warningsIn(said), std::vector<std::string>());

  // A TLS start to a server that takes records: no warning either.
  said.clear();
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo("localhost", tls.port(), true), config_), 0);
  ASSERT_TRUE(sender.Send("device", 30, 10));
  EXPECT_TRUE(tls.WaitForNumbers("device", 10, 60s));
  EXPECT_TRUE(deviceLog.WaitFor("] start", &said));
  // A stop, so that everything the instance had to say has been said.
  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
  for (std::string& m : deviceLog.Take()) said.push_back(std::move(m));
  EXPECT_EQ(warningsIn(said), std::vector<std::string>());

  Tally atPlain = plain.Count("device"), atTls = tls.Count("device");
  // The ten that waited for the server away may come again with the hand-over.
  EXPECT_TRUE(vexotest::SeqCheck(atPlain, 0, 30, 0, 10));
  EXPECT_TRUE(vexotest::SeqCheck(atTls, 30, 10));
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
  NumberedReceiver receiver(rx, kProgram,
                            GetParam().tls ? ReceiverTransport::Tls : ReceiverTransport::Tcp,
                            GetParam().tls ? serverTls(rx) : vexotest::ReceiverTls{});
  ASSERT_TRUE(receiver.Start());
  ASSERT_EQ(
      vexosyslog::serviceStart(forwardTo("localhost", receiver.port(), GetParam().tls), config_),
      0);
  NumberedSender sender(config_.inputSocket, kProgram);
  for (int burst = 0; burst < kBursts; ++burst) {
    ASSERT_TRUE(sender.Send("burst", burst * kBurst, kBurst));
    const size_t expected = static_cast<size_t>((burst + 1) * kBurst);
    EXPECT_TRUE(receiver.WaitForNumbers("burst", expected, 120s))
        << "burst " << burst << ": " << receiver.Count("burst").seen.size() << " of " << expected
        << " arrived";
  }
  Tally tally = receiver.Count("burst");
  EXPECT_TRUE(vexotest::SeqCheck(tally, 0, kBursts * kBurst));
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
  NumberedReceiver receiver(subdir("rx"), kProgram);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port, GetParam().serverLive));
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo(receiver.address(), port, false), config_), 0);
  NumberedSender sender(config_.inputSocket, kProgram);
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
  EXPECT_TRUE(receiver.WaitForNumbers("after", 1, 120s));
  EXPECT_TRUE(receiver.WaitForNumbers(
      "queued", static_cast<size_t>(std::max(0, records - GetParam().bound)), 120s));
  Tally tally = receiver.Count("queued");
  const int lost = records - static_cast<int>(tally.seen.size());
  RecordProperty("lost", lost);
  RecordProperty("duplicates", static_cast<int>(tally.doubled()));
  EXPECT_TRUE(vexotest::SeqCheck(tally, 0, records, static_cast<size_t>(GetParam().bound),
                                 static_cast<size_t>(kSpooledLossBound)));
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
  NumberedReceiver receiver(subdir("rx"), kProgram);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  NumberedSender sender(config_.inputSocket, kProgram);
  ASSERT_TRUE(sender.Send("away", 0, kBurst));
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
  ASSERT_TRUE(sender.Send("away", kBurst, kBurst));
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  ASSERT_TRUE(receiver.Start(port));
  EXPECT_TRUE(receiver.WaitForNumbers("away", 2 * kBurst, 120s))
      << receiver.Count("away").seen.size() << " of " << 2 * kBurst << " arrived";
  Tally tally = receiver.Count("away");
  RecordProperty("duplicates", static_cast<int>(tally.doubled()));
  // Every one arrives; the restart and the stop may send again what the server had not
  // confirmed, which is counted (above) and not bounded here.
  EXPECT_TRUE(vexotest::SeqCheck(tally, 0, 2 * kBurst, 0, tally.doubled()));
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
  for (const std::string& line : vexotest::CapturedLogTexts()) {
    EXPECT_EQ(line.find("still holds records"), std::string::npos) << line;
  }
}

// The spool at its bound (a small queue.maxDiskSpace stands for a small file system) with the
// server away: the oldest records are kept and reach the server once it is back, the newest
// are discarded, and every one of them is counted in the status, which warned before. Once
// emptied it is not full (its files read are gone) and keeps the next outage's records.
TEST_F(Queue, FullSpoolKeepsTheOldestAndCountsEveryDiscardedRecord) {
  constexpr int kRecords = 20000;
  config_.statsIntervalSeconds = 1;
  config_.queueMaxDiskSpace = "1m";
  NumberedReceiver receiver(subdir("rx"), kProgram);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  const Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  NumberedSender sender(config_.inputSocket, kProgram);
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
  EXPECT_TRUE(receiver.WaitForNumbers("full", kept, 120s));
  ASSERT_TRUE(vexotest::Eventually("the spool emptied", 60s, [&] {
    status = vexosyslog::serviceStatus(config_.settingsFile, config_);
    return status["delivery"]["waiting"].asInt64() == 0;
  }));
  // The oldest `kept`, every one of them, and none after them; a repeat is not the question.
  const Tally tally = receiver.Count("full");
  EXPECT_TRUE(vexotest::SeqCheck(tally, 0, static_cast<int>(kept), 0, tally.doubled()));

  // Emptied, the spool is not full (its files keep no bound's worth of records read), and
  // at the next outage it takes records again: every one of them arrives once it is back.
  EXPECT_LT(status["spool"]["used_percent"].asInt64(), status["spool"]["warn_percent"].asInt64())
      << status["spool"].toStyledString();
  const long long lostBefore = status["losses"]["records"].asInt64();
  ASSERT_TRUE(receiver.Stop());
  // The connection's end is noticed only when records are written after it: a record at a
  // time until records wait for the server again.
  int probes = 0;
  ASSERT_TRUE(vexotest::Eventually(
      "the server's absence noticed", 60s,
      [&] {
        sender.Send("probe", probes++, 1);
        status = vexosyslog::serviceStatus(config_.settingsFile, config_);
        return status["delivery"]["waiting"].asInt64() > 0;
      },
      200ms))
      << status.toStyledString();
  constexpr int kAgain = 1000;
  ASSERT_TRUE(sender.Send("again", 0, kAgain));
  ASSERT_TRUE(vexotest::Eventually(
      "the next outage's records waiting", 60s,
      [&](std::ostream& seen) {
        status = vexosyslog::serviceStatus(config_.settingsFile, config_);
        seen << status["delivery"].toStyledString() << status["losses"].toStyledString();
        return status["delivery"]["waiting"].asInt64() > kAgain;
      },
      100ms));
  EXPECT_EQ(status["losses"]["records"].asInt64(), lostBefore);
  ASSERT_TRUE(receiver.Start(port));
  EXPECT_TRUE(receiver.WaitForNumbers("again", kAgain, 120s));
  EXPECT_TRUE(vexotest::SeqCheck(receiver.Count("again"), 0, kAgain));
}

// The spool's file system full (a 2 MB tmpfs over the work directory, in a mount namespace of
// this test's own) with the server away: rsyslog drops the records it cannot write and counts
// none of them, so the status says why ("No space left on device", the state "retrying") and
// bounds what was lost, none of it "forwarded"; once the server is back every record arrived
// or is within that bound.
TEST_F(Queue, FullFileSystemUnderTheSpoolIsSaidAndItsLossBounded) {
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  mkdir(config_.workDir.c_str(), 0700);
  ASSERT_EQ(mount("tmpfs", config_.workDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m"), 0)
      << strerror(errno);
  constexpr int kRecords = 20000;  // about 12 MB in the spool's files
  NumberedReceiver receiver(subdir("rx"), kProgram);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  const Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  ASSERT_TRUE(NumberedSender(config_.inputSocket, kProgram).Send("nospace", 0, kRecords));

  // Every record waits, was discarded, or is within the bound of what the full file system
  // lost (exactly, while nothing left for the server); none was forwarded.
  Json::Value status;
  ASSERT_TRUE(vexotest::Eventually(
      "every record waiting, discarded or within the bound", 60s,
      [&](std::ostream& seen) {
        status = vexosyslog::serviceStatus(config_.settingsFile, config_);
        const Json::Value& d = status["delivery"];
        seen << d.toStyledString() << status["losses"].toStyledString();
        return d["possibly_lost"].asInt64() > 0 &&
               d["waiting"].asInt64() + d["discarded"].asInt64() + d["possibly_lost"].asInt64() ==
                   kRecords;
      },
      100ms));
  const Json::Value& d = status["delivery"];
  const long long bound = d["possibly_lost"].asInt64();
  RecordProperty("possibly_lost", static_cast<int>(bound));
  EXPECT_EQ(d["forwarded"].asInt64(), 0) << d.toStyledString();
  EXPECT_FALSE(d["no_space_since"].isNull());
  EXPECT_EQ(status["losses"]["no_space_lost_up_to"].asInt64(), bound);
  EXPECT_EQ(status["state"], "retrying");
  EXPECT_NE(status["reason"].asString().find("No space left on device"), std::string::npos)
      << status["reason"].asString();
  const std::string text = vexosyslog::statusText(status);
  EXPECT_NE(text.find("(No space left on device) since"), std::string::npos) << text;

  // The server back: what the spool kept arrives; with the bound, every record is told.
  ASSERT_TRUE(receiver.Start(port));
  ASSERT_TRUE(vexotest::Eventually(
      "the spool emptied", 60s,
      [&] {
        status = vexosyslog::serviceStatus(config_.settingsFile, config_);
        return status["delivery"]["waiting"].asInt64() == 0 &&
               receiver.Count("nospace").distinct() > 0;
      },
      100ms));
  const size_t arrived = receiver.Count("nospace").distinct();
  EXPECT_GE(arrived + static_cast<size_t>(status["delivery"]["possibly_lost"].asInt64() +
                                          status["delivery"]["discarded"].asInt64()),
            static_cast<size_t>(kRecords));
  EXPECT_LE(status["delivery"]["forwarded"].asInt64(), static_cast<long long>(arrived));
  EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
  umount2(config_.workDir.c_str(), MNT_DETACH);
}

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
  NumberedReceiver receiver(subdir("rx"), kProgram);
  ASSERT_TRUE(receiver.Start());
  const Settings s = forwardTo("127.0.0.1", receiver.port(), false);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  vexotest::NumberedStream sender(config_.inputSocket, kProgram, "steady");
  sender.Start();
  for (int event = 0; event < kEvents; ++event) {
    // Records flow before each event.
    const size_t before = receiver.Count("steady").seen.size();
    ASSERT_TRUE(receiver.WaitForNumbers("steady", before + 1000, 60s));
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
      "steady", accepted.size() - static_cast<size_t>(GetParam().lostBound), 120s));
  // Nothing is still on its way once the last record logged has arrived.
  EXPECT_TRUE(vexotest::Eventually("the last record", 60s, [&] {
    return receiver.Count("steady").seen.count(accepted.back()) == 1;
  }));
  const Tally tally = receiver.Count("steady");
  int lost = 0;
  for (int n : accepted) lost += tally.seen.count(n) == 0 ? 1 : 0;
  RecordProperty("sent", sender.sent());
  RecordProperty("lost", lost);
  RecordProperty("duplicates", static_cast<int>(tally.doubled()));
  EXPECT_LE(lost, GetParam().lostBound);
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
  // Each crash is counted with its bound, which holds what was lost; a restart is none.
  const Json::Value losses = vexosyslog::serviceStatus(config_.settingsFile, config_)["losses"];
  EXPECT_EQ(losses["crashes"].asInt(), GetParam().kill ? kEvents : 0) << losses.toStyledString();
  EXPECT_LE(lost, losses["crash_lost_up_to"].asInt());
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
  NumberedReceiver receiver(subdir("rx"), kProgram);
  ASSERT_TRUE(receiver.Start());
  const Settings s = forwardTo("127.0.0.1", receiver.port(), false);
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  vexotest::NumberedStream sender(config_.inputSocket, kProgram, "watched");
  sender.Start();
  ASSERT_TRUE(receiver.WaitForNumbers("watched", 1000, 60s));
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
  ASSERT_TRUE(receiver.WaitForNumbers("watched", before + 1000, 60s));
  const pid_t instance = vexosyslog::servicePid(config_);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(kill(instance, SIGKILL), 0);
  ASSERT_TRUE(vexotest::Eventually("the instance started again", 30s, [&] {
    const pid_t again = vexosyslog::servicePid(config_);
    return again != 0 && again != instance;
  }));
  before = receiver.Count("watched").seen.size();
  ASSERT_TRUE(receiver.WaitForNumbers("watched", before + 1000, 60s));
  sender.Stop();
  EXPECT_EQ(sender.refused(), 0) << "of " << sender.sent();
  const std::vector<int> accepted = sender.accepted();
  EXPECT_TRUE(receiver.WaitForNumbers("watched", accepted.size() - kFloodLossBound, 120s));
  EXPECT_TRUE(vexotest::Eventually("the last record", 60s, [&] {
    return receiver.Count("watched").seen.count(accepted.back()) == 1;
  }));
  RecordProperty("sent", sender.sent());
  RecordProperty("lost", static_cast<int>(accepted.size() - receiver.Count("watched").seen.size()));
}

// The watch of the supervisor `supervisor`, as its state file names it (0: none named).
pid_t watchOf(const ServiceConfig& config, pid_t supervisor) {
  std::ifstream in(config.stateDir + "/supervisor");
  std::string line;
  pid_t watch = 0, of = 0;
  while (std::getline(in, line)) {
    if (line.rfind("watch=", 0) == 0) watch = atoi(line.c_str() + 6);
    if (line.rfind("supervisor=", 0) == 0) of = atoi(line.c_str() + 11);
  }
  return of == supervisor ? watch : 0;
}

// kill -9 of the supervisor's watch, then of the supervisor: the supervisor starts another
// watch, which starts it again, and its instance (killed too) is started again, so that no
// record is refused and every one logged after arrives: supervision is never left half-dead.
TEST_F(Queue, KilledWatchIsReplacedSoTheSupervisorIsStillStartedAgain) {
  NumberedReceiver receiver(subdir("rx"), kProgram);
  ASSERT_TRUE(receiver.Start());
  const Settings s = forwardTo("127.0.0.1", receiver.port(), false);
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  const pid_t supervisor =
      vexosyslog::serviceStatus(config_.settingsFile, config_)["instance"]["supervisor_pid"]
          .asInt();
  ASSERT_GT(supervisor, 0);
  const pid_t watch = watchOf(config_, supervisor);
  ASSERT_GT(watch, 0);
  ASSERT_EQ(kill(watch, SIGKILL), 0);
  pid_t next = 0;
  ASSERT_TRUE(vexotest::Eventually("another watch", 30s, [&] {
    next = watchOf(config_, supervisor);
    return next > 0 && next != watch && kill(next, 0) == 0;
  }));
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  ASSERT_TRUE(vexotest::Eventually("a new supervisor with an instance of its own", 30s, [&] {
    const Json::Value i = vexosyslog::serviceStatus(config_.settingsFile, config_)["instance"];
    return i["supervised"].asBool() && i["supervisor_pid"].asInt() != supervisor &&
           i["running"].asBool() && !i["since"].isNull();
  }));
  const pid_t instance = vexosyslog::servicePid(config_);
  ASSERT_NE(instance, 0);
  ASSERT_EQ(kill(instance, SIGKILL), 0);
  ASSERT_TRUE(vexotest::Eventually("the instance started again", 30s, [&] {
    const pid_t again = vexosyslog::servicePid(config_);
    return again != 0 && again != instance;
  }));
  constexpr int kAfter = 100;
  ASSERT_TRUE(NumberedSender(config_.inputSocket, kProgram).Send("after", 0, kAfter));
  EXPECT_TRUE(receiver.WaitForNumbers("after", kAfter, 60s));
  EXPECT_TRUE(vexotest::SeqCheck(receiver.Count("after"), 0, kAfter));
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
  NumberedReceiver receiver(subdir("rx"), kProgram);
  int port = 0;
  ASSERT_TRUE(serverOnItsOwnAddress(receiver, &port));
  const Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  NumberedSender sender(config_.inputSocket, kProgram);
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
  EXPECT_TRUE(receiver.WaitForNumbers("kept", kRecords - kSpooledLossBound, 120s));
  const Tally tally = receiver.Count("kept");
  RecordProperty("lost", kRecords - static_cast<int>(tally.distinct()));
  EXPECT_TRUE(vexotest::SeqCheck(tally, 0, kRecords, kSpooledLossBound, tally.doubled()));
}

// A new server while records wait for the old one, which is away: the spool hands them to the
// new server, and the status says how many went, from where to where, and when.
TEST_F(Queue, NewServerGetsWhatWaitedAndTheStatusSaysSo) {
  constexpr int kRecords = 300;
  config_.statsIntervalSeconds = 1;
  NumberedReceiver away(subdir("rx-away"), kProgram), live(subdir("rx-live"), kProgram);
  away.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(away.Start());
  const int awayPort = away.port();
  away.Stop();
  ASSERT_TRUE(live.Start());
  const Settings before = forwardTo(away.address(), awayPort, false);
  ASSERT_EQ(vexosyslog::serviceCommand(before, SYSLOG_SERVICE_START, config_), 0);
  NumberedSender sender(config_.inputSocket, kProgram);
  ASSERT_TRUE(sender.Send("waited", 0, kRecords));
  ASSERT_TRUE(spooled(config_, kRecords));
  const Settings after = forwardTo("127.0.0.1", live.port(), false);
  ASSERT_TRUE(vexotest::StoreSettings(after, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceCommand(after, SYSLOG_SERVICE_RESTART, config_), 0);
  EXPECT_TRUE(live.WaitForNumbers("waited", kRecords, 60s));
  const Json::Value status = vexosyslog::serviceStatus(config_.settingsFile, config_);
  const Json::Value& handed = status["handed_over"];
  EXPECT_EQ(handed["records"].asInt(), kRecords) << status.toStyledString();
  EXPECT_EQ(handed["from"].asString(),
            away.address() + " port " + std::to_string(awayPort) + " (tcp)");
  EXPECT_EQ(handed["to"].asString(), "127.0.0.1 port " + std::to_string(live.port()) + " (tcp)");
  EXPECT_NE(vexosyslog::statusText(status).find("records that waited for " + away.address()),
            std::string::npos)
      << vexosyslog::statusText(status);

  // Told only while the instance runs to that server: not after the server changed again
  // (nothing waited then), nor once forwarding stopped.
  NumberedReceiver next(subdir("rx-next"), kProgram);
  ASSERT_TRUE(next.Start());
  ASSERT_TRUE(
      vexotest::Eventually("nothing waits for the live server", 30s, [&](std::ostream& seen) {
        const Json::Value now = vexosyslog::serviceStatus(config_.settingsFile, config_);
        seen << now["delivery"].toStyledString();
        return now["delivery"]["waiting"].isInt() && now["delivery"]["waiting"].asInt() == 0;
      }));
  const Settings again = forwardTo("127.0.0.1", next.port(), false);
  ASSERT_TRUE(vexotest::StoreSettings(again, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceCommand(again, SYSLOG_SERVICE_RESTART, config_), 0);
  const Json::Value moved = vexosyslog::serviceStatus(config_.settingsFile, config_);
  EXPECT_TRUE(moved["handed_over"].isNull()) << moved.toStyledString();
  EXPECT_EQ(vexosyslog::statusText(moved).find("records that waited for"), std::string::npos)
      << vexosyslog::statusText(moved);
  ASSERT_EQ(vexosyslog::serviceCommand(again, SYSLOG_SERVICE_STOP, config_), 0);
  const Json::Value stopped = vexosyslog::serviceStatus(config_.settingsFile, config_);
  EXPECT_TRUE(stopped["handed_over"].isNull()) << stopped.toStyledString();
}

}  // namespace
