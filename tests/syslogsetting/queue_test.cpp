// The forwarding queue under load and after a crash, and where rsyslog's own messages go:
// real rsyslogd instances on loopback, fed by a fast sender, counted by a light receiver.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::ReceivedRecord;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using vexotest::ScratchDir;
using Settings = VexoSyslogSetting::Impl;

void pauseMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Writes numbered records "<11>... PROGRAM: TAG N" to an input socket, many datagrams per
// system call; blocks while the socket is full, as the C library's syslog does.
class FastSender {
 public:
  explicit FastSender(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  FastSender(const FastSender&) = delete;
  FastSender& operator=(const FastSender&) = delete;
  ~FastSender() { close(fd_); }
  bool Send(const std::string& tag, int first, int count) {
    if (!connected_) return false;
    constexpr int kBatch = 64;
    std::vector<std::string> texts(kBatch);
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    for (int n = first; n < first + count;) {
      int k = 0;
      for (; k < kBatch && n < first + count; ++k, ++n) {
        texts[k] = "<11>Dec 24 00:00:00 vexoqueue: " + tag + " " + std::to_string(n);
        iov[k] = {&texts[k][0], texts[k].size()};
        messages[k] = {};
        messages[k].msg_hdr.msg_iov = &iov[k];
        messages[k].msg_hdr.msg_iovlen = 1;
      }
      for (int done = 0; done < k;) {
        int sent = sendmmsg(fd_, messages + done, k - done, 0);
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
  int fd_;
  bool connected_ = false;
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

// Counts "TAG N" in `text`, one record per line.
void tallyLines(const std::string& text, const std::string& tag, Tally* tally) {
  const std::string key = tag + " ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    size_t at = text.find(key, start);
    if (at != std::string::npos && at < end) {
      ++tally->seen[atoi(text.c_str() + at + key.size())];
    } else if (end > start) {
      tally->others.push_back(text.substr(start, end - start));
    }
    start = end + 1;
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
    conf += "template(name=\"text\" type=\"string\" string=\"%msg%\\n\")\n";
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
        {"/usr/sbin/rsyslogd", "-n", "-f", dir_ + "/receiver.conf", "-i", dir_ + "/rx.pid"},
        dir_));
    for (int i = 0; i < 1000; ++i) {
      if (child_->Exited()) return false;
      port_ = port != 0 ? (accepts(port) ? port : 0) : atoi(vexotest::ReadFile(portFile).c_str());
      if (port_ > 0) return true;
      pauseMs(10);
    }
    return false;
  }
  void Stop() {
    if (child_ == nullptr) return;
    child_->Signal(SIGTERM);
    if (child_->Wait(10) < 0) child_->Signal(SIGKILL);
    child_->Wait(5);
    child_.reset();
  }
  // The tally of everything received so far.
  Tally Count(const std::string& tag) {
    std::ifstream in(dir_ + "/received.txt", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t complete = chunk.rfind('\n');
    if (complete != std::string::npos) {
      tallyLines(chunk.substr(0, complete + 1), tag, &tally_);
      read_ += complete + 1;
    }
    return tally_;
  }
  // Polls until `count` distinct numbers arrived, at most `seconds`.
  bool WaitForNumbers(const std::string& tag, size_t count, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Count(tag).seen.size() >= count) return true;
      pauseMs(50);
    }
    return Count(tag).seen.size() >= count;
  }

 private:
  std::string dir_;
  bool tls_;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<vexotest::Child> child_;
  size_t read_ = 0;
  Tally tally_;
};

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

  ScratchDir dir_;
  ServiceConfig config_;
};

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
  ASSERT_EQ(vexosyslog::serviceStart(forwardTo("localhost", receiver.port(), GetParam().tls),
                                     config_),
            0);
  FastSender sender(config_.inputSocket);
  for (int burst = 0; burst < kBursts; ++burst) {
    ASSERT_TRUE(sender.Send("burst", burst * kBurst, kBurst));
    const size_t expected = static_cast<size_t>((burst + 1) * kBurst);
    EXPECT_TRUE(receiver.WaitForNumbers("burst", expected, 120))
        << "burst " << burst << ": " << receiver.Count("burst").seen.size() << " of "
        << expected << " arrived";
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

// Distinct numbers of "queued N" records in the instance's queue files.
size_t numbersOnDisk(const std::string& workDir) {
  Tally tally;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(workDir, error)) {
    if (entry.path().filename().string().rfind("vexoforward.0", 0) != 0) continue;
    std::string text = vexotest::ReadFile(entry.path());
    for (size_t at = text.find("queued "); at != std::string::npos;
         at = text.find("queued ", at + 7)) {
      ++tally.seen[atoi(text.c_str() + at + 7)];
    }
  }
  return tally.seen.size();
}

// The documented bound (docs/forwarding.md): once the instance has caught up with what was
// sent while the server is away, a kill loses at most this many of those records.
constexpr int kCrashLossBound = 1300;

TEST_F(Queue, KilledInstanceKeepsWhatItQueuedWhileTheServerWasAway) {
  constexpr int kRecords = 30000;
  TextReceiver receiver(subdir("rx"), false);
  // It comes back on the same port: on an address of this process's own.
  receiver.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(receiver.Start());
  const int port = receiver.port();
  receiver.Stop();  // the server is away from now on
  Settings s = forwardTo(receiver.address(), port, false);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  {
    FastSender sender(config_.inputSocket);
    ASSERT_TRUE(sender.Send("queued", 0, kRecords));
  }
  // The instance moves all but a few records out of memory into its queue files.
  size_t onDisk = 0;
  for (int i = 0; i < 1200 && onDisk + 200 < kRecords; ++i) {
    pauseMs(100);
    onDisk = numbersOnDisk(config_.workDir);
  }
  ASSERT_GE(onDisk + 200, static_cast<size_t>(kRecords));
  pid_t killed = vexosyslog::servicePid(config_);
  ASSERT_NE(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  for (int i = 0; i < 1000 && vexotest::ProcessAlive(killed); ++i) pauseMs(10);
  ASSERT_FALSE(vexotest::ProcessAlive(killed));

  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  ASSERT_TRUE(receiver.Start(port));
  EXPECT_TRUE(receiver.WaitForNumbers("queued", kRecords - kCrashLossBound, 120))
      << receiver.Count("queued").seen.size() << " of " << kRecords << " arrived";
  Tally tally = receiver.Count("queued");
  // What was lost, and what came twice (the last batch handed to the action before the
  // kill), for the test's output.
  RecordProperty("lost", kRecords - static_cast<int>(tally.seen.size()));
  RecordProperty("duplicates", static_cast<int>(tally.duplicates()));
  EXPECT_LE(tally.duplicates(), static_cast<size_t>(kCrashLossBound));
  EXPECT_TRUE(tally.others.empty()) << tally.others.front();
}

}  // namespace
