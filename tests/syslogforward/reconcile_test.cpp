// A command killed in the middle of a restart (as when the web API host is killed during a
// "set"): the status names only the target the running instance really uses, and the
// reconcile at the host's next start makes what runs what is stored. Real rsyslogd instances
// and UDP receivers on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "status.h"
#include "syslog_capture.h"

namespace {

using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using Settings = VexoSyslogSetting::Impl;
using namespace std::chrono_literals;

constexpr int kUserErr = 8 + 3;

Settings udpTo(int port) {
  Settings s;
  s.service = 1;
  s.server = "127.0.0.1";
  s.port = port;
  s.transMode = 1;  // UDP
  return s;
}

// Whether the record with `text` arrived at `receiver` (it waits for it, bounded).
bool arrived(const RsyslogReceiver& receiver, const std::string& text,
             std::chrono::milliseconds within) {
  return vexotest::Eventually("\"" + text + "\" at port " + std::to_string(receiver.port()), within,
                              [&] {
                                for (const auto& r : receiver.Records()) {
                                  if (r.msg.find(text) != std::string::npos) return true;
                                }
                                return false;
                              });
}

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    vexotest::ClearLog();
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;
};

// Rounds of a restart to the other of two servers, each killed 0 to 44 ms into the command:
// after each, a record sent reaches the server the status names as the running instance's,
// and never the other; the reconcile then leaves the stored server forwarding.
TEST_F(Reconcile, KilledRestartLeavesATrueStatusAndTheReconcileMendsIt) {
  RsyslogReceiver a(dir_.MakeDir("rx-a"), ReceiverTransport::Udp);
  RsyslogReceiver b(dir_.MakeDir("rx-b"), ReceiverTransport::Udp);
  ASSERT_TRUE(a.Start()) << a.error();
  ASSERT_TRUE(b.Start()) << b.error();
  ASSERT_TRUE(vexotest::StoreSettings(udpTo(a.port()), config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RsyslogReceiver& stored = round % 2 == 0 ? b : a;
    ASSERT_TRUE(vexotest::StoreSettings(udpTo(stored.port()), config_.settingsFile));
    const pid_t command = fork();
    ASSERT_GE(command, 0);
    if (command == 0) {
      _exit(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, config_) == 0 ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));  // into the command
    kill(command, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(command, &status, 0), command);

    // What the status names is what runs.
    const Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
    const Json::Value& target = report["instance"]["target"];
    // An instance that a killed restart was stopping reads no more: what is sent now waits
    // in the socket for the next one.
    if (report["instance"]["running"].asBool() && target.isObject() &&
        !report["instance"]["restarting"].asBool()) {
      const bool atB = target["port"].asInt() == b.port();
      ASSERT_TRUE(atB || target["port"].asInt() == a.port()) << target.toStyledString();
      const std::string text = "before reconcile " + std::to_string(round);
      vexotest::LogSocket log(config_.inputSocket);
      ASSERT_TRUE(log.Send(kUserErr, "vexotest", text));
      EXPECT_TRUE(arrived(atB ? b : a, text, 10s)) << report.toStyledString();
      EXPECT_FALSE(arrived(atB ? a : b, text, 200ms)) << report.toStyledString();
    }

    std::string outcome;
    ASSERT_EQ(vexosyslog::serviceReconcile(config_, &outcome), 0) << outcome;
    // The supervisor names the instance's target once it has taken it as its own.
    Json::Value mended;
    EXPECT_TRUE(vexotest::Eventually("the status to name the running instance's target", 5s, [&] {
      mended = vexosyslog::serviceStatus(config_.settingsFile, config_);
      return mended["instance"]["target"].isObject();
    })) << mended.toStyledString();
    ASSERT_TRUE(mended["instance"]["running"].asBool()) << mended.toStyledString();
    EXPECT_TRUE(mended["instance"]["target_matches"].asBool()) << mended.toStyledString();
    const std::string text = "after reconcile " + std::to_string(round);
    vexotest::LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", text));
    EXPECT_TRUE(arrived(stored, text, 10s)) << outcome;
  }
  // In agreement: a reconcile does nothing, and says so.
  const pid_t pid = vexosyslog::servicePid(config_);
  std::string outcome;
  ASSERT_EQ(vexosyslog::serviceReconcile(config_, &outcome), 0);
  EXPECT_EQ(outcome, "the running instance forwards what is stored");
  EXPECT_EQ(vexosyslog::servicePid(config_), pid);
}

// Switched off in the file while an instance still runs (a "set" whose stop was killed): the
// reconcile stops it; with nothing running and the switch on, it starts one.
TEST_F(Reconcile, StopsWhatRunsWhileOffAndStartsWhatShouldRun) {
  RsyslogReceiver rx(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(rx.Start()) << rx.error();
  Settings s = udpTo(rx.port());
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  std::string outcome;
  ASSERT_EQ(vexosyslog::serviceReconcile(config_, &outcome), 0) << outcome;
  EXPECT_EQ(outcome.rfind("no supervised instance ran; started: ", 0), 0u) << outcome;
  EXPECT_NE(vexosyslog::servicePid(config_), 0);
  s.service = 0;
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceReconcile(config_, &outcome), 0) << outcome;
  EXPECT_EQ(outcome, "forwarding is off: the instance that still ran was stopped");
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  ASSERT_EQ(vexosyslog::serviceReconcile(config_, &outcome), 0);
  EXPECT_EQ(outcome, "forwarding is off, and nothing runs");
}

// A restart whose command was killed after it paused the supervisor and stopped the instance:
// the supervisor gives the restart up after the stop's bound (here 0) and 10 s, and starts
// the instance from the file by itself, with nothing run by anyone else.
TEST_F(Reconcile, PausedSupervisorStartsTheInstanceItselfWhenNoRestartResumesIt) {
  RsyslogReceiver rx(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(rx.Start()) << rx.error();
  config_.stopWaitMs = 0;
  ASSERT_TRUE(vexotest::StoreSettings(udpTo(rx.port()), config_.settingsFile));
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
  const Json::Value before = vexosyslog::serviceStatus(config_.settingsFile, config_);
  const pid_t supervisor = before["instance"]["supervisor_pid"].asInt();
  const pid_t instance = before["instance"]["pid"].asInt();
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(instance, 0);
  // What a restart does before it is killed: the pause, then the instance's stop.
  ASSERT_EQ(kill(supervisor, SIGUSR2), 0);
  ASSERT_TRUE(vexotest::Eventually("the supervisor paused", 10s, [&] {
    return vexosyslog::serviceStatus(config_.settingsFile, config_)["instance"]["restarting"]
        .asBool();
  }));
  ASSERT_EQ(kill(instance, SIGTERM), 0);
  Json::Value after;
  EXPECT_TRUE(vexotest::Eventually(
      "a new instance under the same supervisor", 30s,
      [&](std::ostream& seen) {
        after = vexosyslog::serviceStatus(config_.settingsFile, config_);
        seen << after["instance"].toStyledString();
        const Json::Value& i = after["instance"];
        return i["running"].asBool() && i["pid"].asInt() != instance &&
               i["supervisor_pid"].asInt() == supervisor && !i["restarting"].asBool() &&
               i["target_matches"].asBool();
      },
      100ms));
  vexotest::LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUserErr, "vexotest", "after the pause"));
  EXPECT_TRUE(arrived(rx, "after the pause", 10s));
}

}  // namespace
