// A collector that stays connected but reads slowly, beside a fast one: its records wait in
// its own queue (memory, then disk) and hold up neither the other destination nor the
// programs that log; once it reads again it gets every record. Real rsyslogd instances on
// loopback, numbered records counted at each receiver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "destination_status.h"
#include "destinations.h"
#include "eventually.h"
#include "numbered_records.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "scratch_service_test.h"
#include "service.h"
#include "status.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::Destination;
using vexosyslog::ServiceConfig;
using vexotest::NumberedReceiver;
using vexotest::ReceiverTransport;
using vexotest::ScratchDir;
using namespace std::chrono_literals;

constexpr char kProgram[] = "vexoslow";

// A TCP collector of BSD records (one a line) that reads a few hundred bytes a tenth of a
// second (about ten records a second) through a small receive buffer until it is told to
// read at full speed; it tallies the "TAG N" records of kProgram as they arrive.
class SlowCollector {
 public:
  SlowCollector() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  SlowCollector(const SlowCollector&) = delete;
  SlowCollector& operator=(const SlowCollector&) = delete;
  ~SlowCollector() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : readers_) t.join();
    for (int fd : streams_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }
  void ReadAtFullSpeed() { fast_ = true; }
  vexotest::Numbers Count(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tallies_.find(tag);
    return found == tallies_.end() ? vexotest::Numbers() : found->second;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      streams_.push_back(fd);
      readers_.emplace_back([this, fd] { readLoop(fd); });
    }
  }
  void readLoop(int fd) {
    timeval tick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::string pending;
    char buffer[65536];
    while (!stopping_) {
      const ssize_t n = recv(fd, buffer, fast_ ? sizeof buffer : 400, 0);
      if (n == 0) return;
      if (n > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        tally(&pending);
      }
      if (!fast_) std::this_thread::sleep_for(100ms);
    }
  }
  // Counts the whole lines of `pending` and keeps its unfinished end.
  void tally(std::string* pending) {
    const std::string marker = std::string(kProgram) + ": ";
    size_t start = 0, end;
    std::lock_guard<std::mutex> lock(mutex_);
    while ((end = pending->find('\n', start)) != std::string::npos) {
      const std::string line = pending->substr(start, end - start);
      start = end + 1;
      const size_t at = line.find(marker);
      const size_t blank = at == std::string::npos ? at : line.rfind(' ');
      if (blank == std::string::npos || blank < at + marker.size()) {
        tallies_[""].others.push_back(line);
        continue;
      }
      const std::string tag = line.substr(at + marker.size(), blank - at - marker.size());
      tallies_[tag].seen[atoi(line.c_str() + blank + 1)]++;
    }
    pending->erase(0, start);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false}, fast_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> readers_;
  std::vector<int> streams_;
  std::map<std::string, vexotest::Numbers> tallies_;
};

// A program that logs one record at a time with the C library's blocking send, each one
// timed: the longest a send took is what a program logging waits.
class TimedLogger {
 public:
  TimedLogger(std::string socketPath, std::string tag)
      : path_(std::move(socketPath)), tag_(std::move(tag)) {}
  ~TimedLogger() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
      while (!stop_) {
        const std::string record = "<14>Dec 24 00:00:00 " + std::string(kProgram) + ": " + tag_ +
                                   " " + std::to_string(sent_);
        const auto before = std::chrono::steady_clock::now();
        const ssize_t n = sendto(fd, record.data(), record.size(), 0,
                                 reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const auto took = std::chrono::steady_clock::now() - before;
        if (n < 0) ++refused_;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        if (ms > longest_) longest_ = ms;
        ++sent_;
        std::this_thread::sleep_for(10ms);
      }
      close(fd);
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_; }
  int refused() const { return refused_; }
  long long longestMs() const { return longest_; }

 private:
  std::string path_, tag_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, refused_{0};
  std::atomic<long long> longest_{0};
};

using SlowCollectorTest = vexotest::ScratchServiceTest;

// Stores destination 1 forwarding to `fast` (TCP, IETF) and destination 2 to the slow
// collector at `slowPort` (TCP, BSD: one record a line; `spoolBytes` its bound, 0 the
// default), and starts the instance for them as "set" does.
::testing::AssertionResult startFastAndSlow(const ServiceConfig& config,
                                            const NumberedReceiver& fast, int slowPort,
                                            long long spoolBytes) {
  VexoSyslogSetting::Impl first;
  first.service = 1;
  first.server = fast.address();
  first.port = fast.port();
  first.transMode = 0;
  first.format = 1;
  if (!vexotest::StoreSettings(first, config.settingsFile)) {
    return ::testing::AssertionFailure() << "destination 1 not stored";
  }
  Destination two;
  two.id = 2;
  two.enable = true;
  two.server = "127.0.0.1";
  two.port = slowPort;
  two.transport = vexosyslog::Transport::Tcp;
  two.format = vexosyslog::Format::Bsd;
  two.spoolBytes = spoolBytes;
  if (vexosyslog::saveDestinations(config.destinationsFile, {two}) != 0) {
    return ::testing::AssertionFailure() << "destination 2 not stored";
  }
  if (vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config) != 0) {
    return ::testing::AssertionFailure()
           << "not started: " << ::testing::PrintToString(vexotest::CapturedLogTexts());
  }
  return ::testing::AssertionSuccess();
}

// Destination 1 fast, destination 2 a collector that reads about ten records a second:
// destination 1 gets a burst of 20,000 records as it comes, a program logging meanwhile
// never waits long on its send, and destination 2 gets every record once it reads again.
TEST_F(SlowCollectorTest, HoldsUpNeitherTheOtherDestinationNorTheProgramsThatLog) {
  NumberedReceiver fast(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  ASSERT_TRUE(fast.Start()) << fast.error();
  SlowCollector slow;
  ASSERT_NE(slow.port(), 0);

  ASSERT_TRUE(startFastAndSlow(config_, fast, slow.port(), 0));

  TimedLogger logger(config_.inputSocket, "logger");
  logger.Start();
  // The 60,000 records at 1,000 a second, scaled to what two cores forward in
  // seconds: far more than the slow collector's queue in memory and the connection hold.
  // Records of about 1 KB, so that the burst is far more than a loopback connection's
  // buffers hold (the kernel grows a sender's to 4 MB).
  constexpr int kBurst = 20000;
  const std::string burst = "burst-" + std::string(1000, 'x');
  // Sent from a thread of its own: a stalled input would hold the sender (the fault this
  // test catches), and a stop of the instance releases it.
  std::atomic<bool> sentAll{false};
  std::thread sender([&] {
    sentAll = vexotest::NumberedSender(config_.inputSocket, kProgram, 14).Send(burst, 0, kBurst);
  });
  const ::testing::AssertionResult fastGotAll = fast.WaitForNumbers(burst, kBurst, 60s);
  logger.Stop();
  if (!fastGotAll) {
    ADD_FAILURE() << vexosyslog::serviceStatus(config_.settingsFile, config_).toStyledString()
                  << vexotest::ReadFile(config_.stateDir + "/rsyslog.log");
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
  }
  sender.join();
  ASSERT_TRUE(fastGotAll);
  ASSERT_TRUE(sentAll);
  const size_t slowSoFar = slow.Count(burst).distinct();
  RecordProperty("slow_collector_received_during_burst", static_cast<int>(slowSoFar));
  RecordProperty("logger_longest_send_ms", static_cast<int>(logger.longestMs()));
  EXPECT_LT(slowSoFar, static_cast<size_t>(kBurst) / 2);  // it was slow indeed
  EXPECT_TRUE(fast.WaitForNumbers("logger", static_cast<size_t>(logger.sent()), 30s));
  EXPECT_EQ(logger.refused(), 0);
  // A send waits only while the input socket's ten datagrams are full: the instance reads it
  // on at its own pace, never held up by the slow collector (which held every send for up to
  // 2 s, the destination queue's enqueue timeout, and some for tens of seconds).
  EXPECT_LT(logger.longestMs(), 1500) << logger.sent() << " sent";
  // The slow collector's records wait for it, none discarded.
  Json::Value waiting;
  EXPECT_TRUE(vexotest::Eventually("destination 2's records waiting for it", 30s, [&] {
    waiting = vexotest::DestinationStatus(config_, 2)["delivery"];
    return waiting["queue_memory"].asInt64() + waiting["queue_disk"].asInt64() > 0;
  })) << waiting.toStyledString();
  EXPECT_EQ(waiting["discarded"], 0) << waiting.toStyledString();
  // What TCP counts as forwarded is only what the kernel took.
  EXPECT_EQ(waiting["forwarded_means"], "handed to the connection");

  slow.ReadAtFullSpeed();
  EXPECT_TRUE(vexotest::Eventually(
      "every record at the slow collector", 120s,
      [&](std::ostream& seen) {
        const size_t n = slow.Count(burst).distinct();
        seen << n << " of " << kBurst;
        return n == static_cast<size_t>(kBurst);
      },
      200ms));
  EXPECT_TRUE(vexotest::SeqCheck(fast.Count(burst), 0, kBurst));
  EXPECT_TRUE(vexotest::SeqCheck(slow.Count(burst), 0, kBurst));
  EXPECT_TRUE(vexotest::SeqCheck(slow.Count("logger"), 0, logger.sent()));
  EXPECT_TRUE(slow.Count("").others.empty()) << slow.Count("").others.front();
}

// The same slow collector with a bound of 1,000,000 bytes on disk, far less than the burst:
// it gets the records up to its bound once it reads again, the rest are discarded at once
// (the fast destination and the program logging still never wait) and every one of them is
// counted for it: what arrived and what it counts as discarded are the whole burst.
TEST_F(SlowCollectorTest, BeyondItsBoundEveryDiscardedRecordIsCounted) {
  NumberedReceiver fast(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  ASSERT_TRUE(fast.Start()) << fast.error();
  SlowCollector slow;
  ASSERT_NE(slow.port(), 0);
  ASSERT_TRUE(startFastAndSlow(config_, fast, slow.port(), 1000000));

  TimedLogger logger(config_.inputSocket, "logger");
  logger.Start();
  constexpr int kBurst = 20000;
  const std::string burst = "burst-" + std::string(1000, 'x');
  std::atomic<bool> sentAll{false};
  std::thread sender([&] {
    sentAll = vexotest::NumberedSender(config_.inputSocket, kProgram, 14).Send(burst, 0, kBurst);
  });
  const ::testing::AssertionResult fastGotAll = fast.WaitForNumbers(burst, kBurst, 60s);
  logger.Stop();
  if (!fastGotAll) {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
  }
  sender.join();
  ASSERT_TRUE(fastGotAll);
  ASSERT_TRUE(sentAll);
  RecordProperty("logger_longest_send_ms", static_cast<int>(logger.longestMs()));
  EXPECT_LT(logger.longestMs(), 1500) << logger.sent() << " sent";
  EXPECT_TRUE(fast.WaitForNumbers("logger", static_cast<size_t>(logger.sent()), 30s));

  slow.ReadAtFullSpeed();
  // Every record of the burst arrived or is counted as discarded, once nothing waits.
  Json::Value delivery;
  size_t arrived = 0;
  EXPECT_TRUE(vexotest::Eventually(
      "destination 2's records arrived or counted", 120s,
      [&](std::ostream& seen) {
        delivery = vexotest::DestinationStatus(config_, 2)["delivery"];
        arrived = slow.Count(burst).distinct() + slow.Count("logger").distinct();
        seen << arrived << " arrived, " << delivery.toStyledString();
        return delivery["waiting"] == 0 && arrived + delivery["discarded"].asUInt64() ==
                                               static_cast<size_t>(kBurst + logger.sent());
      },
      200ms));
  RecordProperty("discarded", delivery["discarded"].asInt());
  EXPECT_GT(delivery["discarded"].asInt64(), kBurst / 2) << delivery.toStyledString();
  EXPECT_EQ(slow.Count(burst).doubled(), 0u);
  // The oldest are kept: the first 500 records (of about 1.1 KB each on disk) arrived.
  const vexotest::Numbers kept = slow.Count(burst);
  int firstMissing = -1;
  for (int n = 0; n < 500 && firstMissing < 0; ++n) {
    if (kept.seen.count(n) == 0) firstMissing = n;
  }
  EXPECT_EQ(firstMissing, -1);
}

// kill -9 right after a burst of 30,000 records, destination 1 live and destination 2's
// server away: the supervisor starts the instance again, which reads on from both
// destinations' queue files; each destination gets every record but at most the bound of a
// crash (the input's queue and batch, its own batch and the records since its queues' last
// bookkeeping), and a record logged after the restart. (A disk queue's file that the killed
// instance wrote on past its bookkeeping is cut back to it before the next instance starts:
// else the next one appends its records after the killed one's unsaved ones and hands on
// those in their place.)
TEST_F(SlowCollectorTest, KillAfterABurstLosesAtMostTheBoundAtEachDestination) {
  NumberedReceiver live(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver away(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  ASSERT_TRUE(live.Start()) << live.error();
  away.SetAddress(vexotest::ProcessLoopbackAddress());  // back on the same port below
  ASSERT_TRUE(away.Start()) << away.error();
  const int awayPort = away.port();
  ASSERT_TRUE(away.Stop());
  VexoSyslogSetting::Impl first;
  first.service = 1;
  first.server = live.address();
  first.port = live.port();
  first.transMode = 0;
  first.format = 1;
  ASSERT_TRUE(vexotest::StoreSettings(first, config_.settingsFile));
  Destination two;
  two.id = 2;
  two.enable = true;
  two.server = away.address();
  two.port = awayPort;
  two.transport = vexosyslog::Transport::Tcp;
  two.format = vexosyslog::Format::Ietf;
  ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {two}), 0);
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0)
      << ::testing::PrintToString(vexotest::CapturedLogTexts());

  constexpr int kBurst = 30000;
  const vexotest::NumberedSender sender(config_.inputSocket, kProgram, 14);
  ASSERT_TRUE(sender.Send("burst", 0, kBurst));
  const pid_t killed = vexosyslog::servicePid(config_);
  ASSERT_NE(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_TRUE(vexotest::Eventually("the instance started again", 30s, [&] {
    const pid_t again = vexosyslog::servicePid(config_);
    return again != 0 && again != killed;
  }));
  ASSERT_TRUE(vexotest::Eventually("the input socket to take a record", 10s,
                                   [&] { return sender.Send("after", 0, 1); }));
  // Records logged after the restart are the next instance's: none of them may go.
  constexpr int kAfter = 300;
  ASSERT_TRUE(sender.Send("after", 1, kAfter - 1));
  ASSERT_TRUE(away.Start(awayPort)) << away.error();
  // The input's queue and batch, a destination's batch, its queues' unsaved ends.
  constexpr size_t kBound = 500 + 128 + 128 + 100 + 100;
  for (const NumberedReceiver* r : {&live, &away}) {
    EXPECT_TRUE(r->WaitForNumbers("after", kAfter, 120s));
    EXPECT_TRUE(vexotest::SeqCheck(r->Count("after"), 0, kAfter));
    EXPECT_TRUE(r->WaitForNumbers("burst", kBurst - kBound, 120s));
    const vexotest::Numbers tally = r->Count("burst");
    RecordProperty(std::string(r == &live ? "live" : "away") + "_lost",
                   static_cast<int>(kBurst - tally.distinct()));
    EXPECT_TRUE(vexotest::SeqCheck(tally, 0, kBurst, kBound, 100));
  }
  // The status counts the crash with its bound, which holds what each destination lost.
  const Json::Value losses = vexosyslog::serviceStatus(config_.settingsFile, config_)["losses"];
  EXPECT_EQ(losses["crashes"], 1) << losses.toStyledString();
  EXPECT_FALSE(losses["crash_since"].isNull());
  RecordProperty("crash_lost_up_to", losses["crash_lost_up_to"].asInt());
  EXPECT_LE(losses["crash_lost_up_to"].asUInt64(), kBound);
  for (const NumberedReceiver* r : {&live, &away}) {
    EXPECT_LE(kBurst - r->Count("burst").distinct(), losses["crash_lost_up_to"].asUInt64());
  }
}

}  // namespace
