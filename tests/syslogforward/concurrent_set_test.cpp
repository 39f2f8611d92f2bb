// One outcome per "set": rounds of "set" requests at the same moment through the staged host
// over HTTP (with a boot of the device, or the supervisor restarting a killed instance, in
// some rounds), each to another UDP server, after which the running instance forwards to exactly
// the server that the stored file names, and the status says the stored and the running target are
// the same.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "device_rig.h"
#include "eventually.h"
#include "host/vexosyslogsetting.h"
#include "http_client.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/root.h"

namespace {

using namespace std::chrono_literals;

const char kSettingsFile[] = VEXO_ROOT "/etc/vexosyslog/client.conf";
const char kCtl[] = VEXO_SYSLOGCTL_PROGRAM;
constexpr int kUserErr = (1 << 3) | 3;
constexpr int kReceivers = 3;
constexpr int kRounds = 12;

using Receivers = std::vector<std::unique_ptr<vexotest::RsyslogReceiver>>;

// The receivers that hold a record with the text `msg`.
std::vector<int> holdersOf(const Receivers& receivers, const std::string& msg) {
  std::vector<int> holders;
  for (size_t r = 0; r < receivers.size(); ++r) {
    for (const vexotest::ReceivedRecord& record : receivers[r]->Records()) {
      if (record.msg.find(msg) != std::string::npos) {
        holders.push_back(static_cast<int>(r));
        break;
      }
    }
  }
  return holders;
}

class ConcurrentSet : public ::testing::Test {
 protected:
  void SetUp() override {
    hadSettings_ = vexotest::Exists(kSettingsFile);
    if (hadSettings_) saved_ = vexotest::ReadFile(kSettingsFile);
    ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
    vexotest::HostOptions options;
    // A "set" waits for the ones before it: three restarts and a boot, under load.
    options.timeout = 120s;
    host_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(host_->Start());
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Log();
    }
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::supervisorPid(config_), 0);
    unlink(kSettingsFile);
    if (hadSettings_) vexotest::WriteFile(kSettingsFile, saved_);
  }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;  // the sandbox root's paths
  // Records that earlier instances on the sandbox root kept must not reach these receivers.
  vexotest::SetAside spool_{config_.workDir};
  std::unique_ptr<vexotest::Host> host_;
  bool hadSettings_ = false;
  std::string saved_;
};

TEST_F(ConcurrentSet, EveryRoundForwardsToTheStoredServerOnly) {
  Receivers receivers;
  std::map<int, int> receiverOfPort;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(std::make_unique<vexotest::RsyslogReceiver>(
        dir_.MakeDir("rx" + std::to_string(r)), vexotest::ReceiverTransport::Udp));
    ASSERT_TRUE(receivers.back()->Start()) << receivers.back()->error();
    receiverOfPort[receivers.back()->port()] = r;
  }
  std::map<std::string, int> expectedHolder;  // each round's record, and where it must arrive

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Json::Value> replies(kReceivers);
    // In some rounds the running instance dies (as by the OOM killer) just before: the sets
    // meet its supervisor's restart of it.
    const pid_t running = vexosyslog::servicePid(config_);
    if (round % 5 == 2 && running != 0) {
      ASSERT_EQ(kill(running, SIGKILL), 0);
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < kReceivers; ++c) {
      // Every fourth round one client switches forwarding off.
      const std::string params =
          round % 4 == 3 && c == 0
              ? std::string(R"({"enable": false})")
              : R"({"enable": true, "server": "127.0.0.1", "port": )" +
                    std::to_string(receivers[(round + c) % kReceivers]->port()) +
                    R"(, "protocol": "udp"})";
      clients.emplace_back([this, &replies, c, params] { replies[c] = host_->Set(params); });
    }
    // In some rounds the device's boot runs at the same moment, as a restart of the host
    // unit would have it.
    int bootCode = 0;
    std::string bootOut, bootErr;
    if (round % 3 == 1)
      bootCode = vexotest::Run({kCtl, "boot"}, dir_.path(), &bootOut, &bootErr, 120);
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(bootCode, 0) << bootOut << bootErr;
    for (const Json::Value& reply : replies) {
      ASSERT_EQ(reply["success"], true) << reply.toStyledString();
    }

    const Json::Value stored = host_->Get()["data"];
    const Json::Value status = host_->Status();
    if (!stored["enable"].asBool()) {
      EXPECT_EQ(vexosyslog::servicePid(config_), 0);
      EXPECT_EQ(status["state"], "off") << status.toStyledString();
      continue;
    }
    ASSERT_EQ(receiverOfPort.count(stored["port"].asInt()), 1u) << stored.toStyledString();
    ASSERT_NE(vexosyslog::servicePid(config_), 0);
    // The status compares the two targets and finds them the same.
    EXPECT_EQ(status["instance"]["target"]["port"].asInt(), stored["port"].asInt())
        << status.toStyledString();
    EXPECT_EQ(status["instance"]["target"]["server"].asString(), stored["server"].asString());
    EXPECT_EQ(status["instance"]["target"].toStyledString(), status["target"].toStyledString());
    EXPECT_EQ(status["reason"].asString().find("stored"), std::string::npos)
        << status["reason"].asString();

    // "after round 1." is no part of "after round 10.".
    const std::string msg = "after round " + std::to_string(round) + ".";
    {
      vexotest::LogSocket log(config_.inputSocket);
      ASSERT_TRUE(log.Send(kUserErr, "vexotest", msg));
    }
    const int expected = receiverOfPort[stored["port"].asInt()];
    expectedHolder[msg] = expected;
    EXPECT_TRUE(vexotest::Eventually("the record at a receiver", 30s,
                                     [&] { return !holdersOf(receivers, msg).empty(); }));
    EXPECT_EQ(holdersOf(receivers, msg), std::vector<int>{expected}) << stored.toStyledString();
  }

  // By now a record sent to a wrong server would long have arrived there too.
  for (size_t r = 0; r < receivers.size(); ++r) {
    for (const vexotest::ReceivedRecord& record : receivers[r]->Records()) {
      for (const auto& expected : expectedHolder) {
        if (record.msg.find(expected.first) == std::string::npos) continue;
        EXPECT_EQ(expected.second, static_cast<int>(r)) << record.msg;
      }
    }
  }
}

// Two "set"s at once, one switching forwarding off and one switching it on with a new port:
// every round ends as one of their two orders, so the new port is always stored (the
// handler's load, edit and save are serialised by the store).
TEST_F(ConcurrentSet, OffAndOnAtOnceNeverLoseTheNewPort) {
  constexpr int kRaces = 40;
  int lost = 0;
  for (int round = 0; round < kRaces; ++round) {
    {
      VexoSyslogSetting base;  // switched off, the default port
      ASSERT_EQ(base.SettingSave(kSettingsFile), 0);
    }
    Json::Value replies[2];
    std::thread off([&] { replies[0] = host_->Set(R"({"enable": false})"); });
    std::thread on([&] {
      replies[1] = host_->Set(
          R"({"enable": true, "server": "127.0.0.1", "port": 30001, "protocol": "udp"})");
    });
    off.join();
    on.join();
    for (const Json::Value& reply : replies) {
      ASSERT_EQ(reply["success"], true) << reply.toStyledString();
    }
    const Json::Value stored = host_->Get()["data"];
    if (stored["port"].asInt() != 30001 || stored["server"].asString() != "127.0.0.1") ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << kRaces << " rounds";
}

}  // namespace
