// The forwarding service's commands under pressure: concurrent starts, a host whose
// children are reaped elsewhere, what killed commands left, and the name a TLS server must
// carry.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "service_internal.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::ScratchDir;
using Settings = VexoSyslogSetting::Impl;

class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    vexotest::ClearLog();
  }
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  }
  static Settings udpTo(int port) {
    Settings s;
    s.service = 1;
    s.server = "127.0.0.1";
    s.port = port;
    return s;
  }
  // The installed configuration without the line that names its target for the supervisor.
  std::string installedConfig() const {
    std::string text = vexotest::ReadFile(config_.confFile);
    if (text.rfind("# instance target: ", 0) == 0) text.erase(0, text.find('\n') + 1);
    return text;
  }

  ScratchDir dir_;
  ServiceConfig config_;
};

TEST_F(ServiceCommand, ConcurrentStartsLeaveOneInstanceOfOneRequestsSettings) {
  constexpr int kRequests = 6;
  std::vector<std::string> rendered(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    std::string reason;
    ASSERT_TRUE(vexosyslog::renderForwardConfig(udpTo(20000 + i), config_, &rendered[i], &reason));
  }
  std::vector<int> results(kRequests, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      results[i] = vexosyslog::serviceCommand(udpTo(20000 + i), SYSLOG_SERVICE_RESTART, config_);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i], 0) << "request " << i;
  EXPECT_NE(vexosyslog::servicePid(config_), 0);
  // The installed configuration is exactly one request's, and no candidate is left over.
  std::string installed = installedConfig();
  int matches = 0;
  for (const std::string& text : rendered) matches += text == installed ? 1 : 0;
  EXPECT_EQ(matches, 1);
  EXPECT_FALSE(std::filesystem::exists(config_.confFile + ".new"));
}

// A candidate configuration left by a killed command, and the state files' temporaries of
// writers that are gone, go at the next command, whether it starts (even one refused before
// anything is generated), stops or boots with forwarding off. A live writer's stays.
TEST_F(ServiceCommand, NextCommandRemovesWhatKilledCommandsLeft) {
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string goneTemporary =
      config_.stateDir + "/last-command.tmp." + std::to_string(gone) + "." + std::to_string(gone);
  const std::string liveTemporary =
      config_.stateDir + "/supervisor.tmp." + std::to_string(getpid()) + ".1";
  // The candidate's own temporary, of a writer killed while it wrote the candidate.
  const std::string goneCandidate =
      config_.confFile + ".new.tmp." + std::to_string(gone) + ".Xy12Zw";
  Settings refused = udpTo(20200);
  refused.server = "256.0.0.1";  // no host name: refused before anything is generated
  const std::string noSettings = dir_ / "no-client.conf";  // missing: forwarding is off
  struct Case {
    const char* label;
    std::function<int()> run;
    int result;
  } cases[] = {
      {"refused start",
       [&] { return vexosyslog::serviceCommand(refused, SYSLOG_SERVICE_START, config_); }, -1},
      {"stop", [&] { return vexosyslog::serviceCommand(refused, SYSLOG_SERVICE_STOP, config_); },
       0},
      {"boot, off",
       [&] {
         std::string outcome;
         return vexosyslog::serviceBoot(noSettings, config_, &outcome);
       },
       0},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(dir_ / "etc");
    std::filesystem::create_directories(config_.stateDir);
    vexotest::WriteFile(config_.confFile + ".new", "# half a configuration");
    vexotest::WriteFile(goneTemporary, "command=sto");
    vexotest::WriteFile(liveTemporary, "pid=");
    vexotest::WriteFile(goneCandidate, "# half a");
    EXPECT_EQ(c.run(), c.result) << c.label;
    EXPECT_FALSE(vexotest::Exists(goneCandidate)) << c.label;
    EXPECT_FALSE(vexotest::Exists(config_.confFile + ".new")) << c.label;
    EXPECT_FALSE(vexotest::Exists(goneTemporary)) << c.label;
    EXPECT_TRUE(vexotest::Exists(liveTemporary)) << c.label;
  }
  unlink(liveTemporary.c_str());
}

// With SIGCHLD ignored the kernel reaps the checker itself: its verdict is unknown, so the
// configuration does not count as checked.
TEST_F(ServiceCommand, AnUnknownCheckerVerdictIsARefusal) {
  config_.rsyslogd = "/bin/true";
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  int result = vexosyslog::serviceStart(udpTo(20100), config_);
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_LT(result, 0);
  std::vector<std::string> log = vexotest::CapturedLogTexts();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().rfind(
                "vexosyslog: cannot start forwarding: rsyslogd refused the configuration", 0),
            0u)
      << log.front();
  EXPECT_FALSE(std::filesystem::exists(config_.confFile));
}

TEST_F(ServiceCommand, PermittedPeerIsTheNameWithoutItsFinalDot) {
  Settings s = udpTo(6514);
  s.server = "logs.example.com.";
  s.transMode = 0;
  s.ssl = 1;
  std::string text, reason;
  ASSERT_TRUE(vexosyslog::renderForwardConfig(s, config_, &text, &reason)) << reason;
  EXPECT_NE(text.find("StreamDriverPermittedPeers=\"logs.example.com\""), std::string::npos)
      << text;
  EXPECT_EQ(vexosyslog::peerName("logs.example.com."), "logs.example.com");
  EXPECT_EQ(vexosyslog::peerName("logs.example.com"), "logs.example.com");
}

// The command line the service starts the supervisor with reads back as the same
// configuration, and an option the supervisor does not know is named.
TEST(SupervisorCommandLine, ReadsBackWhatTheServiceWrites) {
  vexosyslog::ServiceConfig written;
  written.rsyslogd = "/opt/rsyslogd";
  written.confFile = "/tmp/a b/forward.conf";
  written.pidFile = "/tmp/x.pid";
  written.stateDir = "/tmp/state";
  written.inputSocket = "/tmp/in.sock";
  written.drainWaitMs = 11;
  written.stopWaitMs = 22;
  written.restartDelayMs = 33;
  written.restartDelayMaxMs = 44;
  written.stableMs = 55;
  std::vector<std::string> args = vexosyslog::supervisorCommandLine(written);
  EXPECT_EQ(args.front(), written.supervisor);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  vexosyslog::ServiceConfig read;
  std::string unknown;
  ASSERT_TRUE(vexosyslog::readSupervisorCommandLine(static_cast<int>(argv.size()), argv.data(),
                                                    &read, &unknown));
  EXPECT_EQ(read.rsyslogd, written.rsyslogd);
  EXPECT_EQ(read.confFile, written.confFile);
  EXPECT_EQ(read.pidFile, written.pidFile);
  EXPECT_EQ(read.stateDir, written.stateDir);
  EXPECT_EQ(read.inputSocket, written.inputSocket);
  EXPECT_EQ(read.drainWaitMs, 11);
  EXPECT_EQ(read.stopWaitMs, 22);
  EXPECT_EQ(read.restartDelayMs, 33);
  EXPECT_EQ(read.restartDelayMaxMs, 44);
  EXPECT_EQ(read.stableMs, 55);

  std::string program = "vexo-syslog-supervisor", option = "--socks", value = "x";
  char* bad[] = {program.data(), option.data(), value.data()};
  EXPECT_FALSE(vexosyslog::readSupervisorCommandLine(3, bad, &read, &unknown));
  EXPECT_EQ(unknown, "--socks");
}

}  // namespace
