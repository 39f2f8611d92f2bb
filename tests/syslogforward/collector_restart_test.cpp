// A collector that restarts, or is killed and started again, while records stream to it over
// TCP or TLS: numbered records throughout, one sequence check with the number allowed missing
// and doubled (rsyslog's testbench allows 500 missing when its TCP receiver restarts). TCP
// cannot tell which records the connection that broke still held: the figures are measured
// and stated in docs/forwarding.md, "When a collector restarts".
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "numbered_records.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "scratch_service_test.h"
#include "service.h"
#include "status.h"
#include "test_certs.h"

namespace {

using vexotest::NumberedReceiver;
using vexotest::ReceiverTransport;
using namespace std::chrono_literals;

constexpr char kProgram[] = "vexorestart";

// Numbered records "stream N", one a millisecond at most (the 1,000 a second), from a
// thread of its own until stopped; the numbers the socket took.
class PacedSender {
 public:
  explicit PacedSender(std::string socketPath) : sender_(std::move(socketPath), kProgram, 14) {}
  ~PacedSender() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sender_.Send("stream", next_, 1)) {
          std::lock_guard<std::mutex> lock(mutex_);
          accepted_.push_back(next_);
        } else {
          ++refused_;
        }
        ++next_;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return next_; }
  int refused() const { return refused_; }
  std::vector<int> accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

 private:
  vexotest::NumberedSender sender_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0}, refused_{0};
  mutable std::mutex mutex_;
  std::vector<int> accepted_;
};

struct RestartCase {
  const char* label;
  ReceiverTransport transport;
  bool killed;  // kill -9 of the collector, else its own stop (SIGTERM)
  // What may be missing and doubled, as measured (docs/forwarding.md) with room to spare.
  size_t missing, doubled;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.label; }

class CollectorRestart : public vexotest::ScratchServiceTest,
                         public ::testing::WithParamInterface<RestartCase> {};

// Records stream to the collector; it goes away (stopped or killed) and comes back on its
// port a second later; every record logged arrives but at most the stated number, none is
// refused, and records flow again after it.
TEST_P(CollectorRestart, LosesAtMostTheStatedNumber) {
  const RestartCase& c = GetParam();
  const std::string address = vexotest::ProcessLoopbackAddress();
  vexotest::ReceiverTls tls;
  if (c.transport == ReceiverTransport::Tls) {
    // An address is checked by the certificate's chain (docs/tls.md).
    vexotest::ServerPki pki;
    ASSERT_TRUE(vexotest::MakeServerPki(dir_.MakeDir("pki"), address, &pki));
    tls = {pki.caFile, pki.certFile, pki.keyFile};
    std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
    std::filesystem::copy_file(tls.caFile, config_.caFile);
  }
  NumberedReceiver collector(subdir("rx"), kProgram, c.transport, tls);
  collector.SetAddress(address);
  ASSERT_TRUE(collector.Start()) << collector.error();
  const int port = collector.port();
  VexoSyslogSetting::Impl s;
  s.service = 1;
  s.server = address;
  s.port = port;
  s.transMode = 0;
  s.ssl = c.transport == ReceiverTransport::Tls ? 1 : 0;
  s.format = 1;
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);

  PacedSender sender(config_.inputSocket);
  sender.Start();
  ASSERT_TRUE(collector.WaitForNumbers("stream", 500, 60s));
  if (c.killed) {
    ASSERT_EQ(kill(collector.pid(), SIGKILL), 0);
  }
  ASSERT_TRUE(collector.Stop());
  // Away for a while: the instance notices and spools.
  const int sentWhileAway = sender.sent();
  ASSERT_TRUE(vexotest::Eventually("records logged while the collector is away", 30s,
                                   [&] { return sender.sent() > sentWhileAway + 500; }));
  ASSERT_TRUE(collector.Start(port)) << collector.error();
  const size_t before = collector.Count("stream").distinct();
  ASSERT_TRUE(collector.WaitForNumbers("stream", before + 500, 60s));
  sender.Stop();
  const std::vector<int> accepted = sender.accepted();
  EXPECT_EQ(sender.refused(), 0);
  ASSERT_FALSE(accepted.empty());
  // Nothing is on its way once the last record logged arrived.
  EXPECT_TRUE(vexotest::Eventually("the last record", 120s, [&] {
    return collector.Count("stream").seen.count(accepted.back()) > 0;
  }));
  const vexotest::Numbers tally = collector.Count("stream");
  RecordProperty("sent", static_cast<int>(accepted.size()));
  RecordProperty("missing", static_cast<int>(accepted.size() - tally.distinct()));
  RecordProperty("doubled", static_cast<int>(tally.doubled()));
  EXPECT_TRUE(
      vexotest::SeqCheck(tally, 0, static_cast<int>(accepted.size()), c.missing, c.doubled));
}

INSTANTIATE_TEST_SUITE_P(
    Collector, CollectorRestart,
    ::testing::Values(RestartCase{"TcpRestarted", ReceiverTransport::Tcp, false, 200, 5},
                      RestartCase{"TcpKilled", ReceiverTransport::Tcp, true, 200, 5},
                      RestartCase{"TlsRestarted", ReceiverTransport::Tls, false, 500, 5},
                      RestartCase{"TlsKilled", ReceiverTransport::Tls, true, 500, 5}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.label; });

}  // namespace
