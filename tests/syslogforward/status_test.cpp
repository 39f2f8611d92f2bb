// The forwarding service's status report and supervision against real instances of a
// test's own: records counted once they arrived, retrying while the server is away, a failed
// start and a failed restart with their reasons, a killed instance started again, a dying
// one backed off, the last test outcome, and the certificates.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "child.h"
#include "eventually.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "service_internal.h"
#include "status.h"
#include "syslog_capture.h"
#include "test_outcome.h"
#include "test_outcome_file.h"
#include "vexo/state_file.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::LogSocket;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using vexotest::ScratchDir;
using Settings = VexoSyslogSetting::Impl;

// A syslog priority is facility times 8 plus severity: user (1) and err (3) give 11.
constexpr int kUserErr = (1 << 3) | 3;

using namespace std::chrono_literals;

// Most tests store settings, start a real instance with set(), send records through its input
// socket and poll the report with waitFor(), since rsyslog's figures arrive only at intervals.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    // One second for each keeps retries and new figures well within the 60 s that waitFor()
    // allows.
    config_.resumeIntervalSeconds = 1;
    config_.statsIntervalSeconds = 1;
    settingsFile_ = dir_ / "client.conf";
    // SendTestLogMsg() leaves its outcome in this file, and the status report reads "last_test"
    // from it. It is set again for each test because each has its own scratch directory.
    vexotest::SetTestOutcomeFile(vexosyslog::statePath(config_, vexosyslog::kLastTest));
    vexotest::ClearLog();
  }
  // This runs before dir_ is destroyed, so the instance ends while its files still exist. Stopping
  // must also return 0 when nothing runs, as after a refused start.
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
    EXPECT_EQ(vexosyslog::supervisorPid(config_), 0);
  }
  // Stores `s` as the settings file, as "set" does.
  void store(const Settings& s) { ASSERT_TRUE(vexotest::StoreSettings(s, settingsFile_)); }
  static Settings to(const std::string& server, int port, bool tcp) {
    Settings s;
    s.service = 1;
    s.server = server;
    s.port = port;
    // Transport mode 0 is TCP and 1 is UDP; TLS is mode 0 with `ssl` set as well.
    s.transMode = tcp ? 0 : 1;
    return s;
  }
  // Stores `s` and starts the instance from it, as "set" does.
  int set(const Settings& s, SYSLOG_SERVICE_ENABLE_CMD command = SYSLOG_SERVICE_START) {
    // The file is written before the command because the report takes its "target" from the stored
    // settings, not from the running instance.
    store(s);
    return vexosyslog::serviceCommand(s, command, config_);
  }
  Json::Value status() { return vexosyslog::serviceStatus(settingsFile_, config_); }
  // Polls the status until `done` holds (bounded, 60 s); the last status.
  Json::Value waitFor(const std::function<bool(const Json::Value&)>& done) {
    // Each look overwrites `s`, so after a timeout the caller gets the last report seen. The check
    // is an EXPECT because ASSERT cannot be used in a function that returns a value; the test
    // therefore goes on after a timeout.
    Json::Value s;
    EXPECT_TRUE(vexotest::Eventually(
        "the status to get there", 60s,
        [&](std::ostream& seen) {
          s = status();
          seen << s.toStyledString();
          return done(s);
        },
        20ms));
    return s;
  }

  ScratchDir dir_;
  ServiceConfig config_;
  std::string settingsFile_;
};

TEST_F(Status, ForwardingCountsTheRecordsThatArrived) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(set(to("127.0.0.1", receiver.port(), true)), 0);
  // The socket is opened after the start, since the instance is what listens on it.
  LogSocket log(config_.inputSocket);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log.Send(kUserErr, "vexotest", "counted"));
  ASSERT_TRUE(receiver.WaitForRecords(5, 20000));
  // Arrival at the receiver is not enough: rsyslog's figures follow up to an interval later. Until
  // the first ones "forwarded" is null, hence the type check.
  Json::Value s = waitFor([](const Json::Value& s) {
    return s["delivery"]["forwarded"].isIntegral() && s["delivery"]["forwarded"].asInt() >= 5 &&
           s["delivery"]["queue_memory"].asInt() == 0;
  });
  EXPECT_EQ(s["state"], "forwarding") << s.toStyledString();
  EXPECT_EQ(s["reason"], "");
  EXPECT_EQ(s["enable"], true);
  EXPECT_EQ(s["target"]["server"], "127.0.0.1");
  EXPECT_EQ(s["target"]["port"], receiver.port());
  EXPECT_EQ(s["target"]["protocol"], "tcp");
  EXPECT_EQ(s["instance"]["running"], true);
  EXPECT_EQ(s["instance"]["pid"], vexosyslog::servicePid(config_));
  EXPECT_TRUE(s["instance"]["since"].isString());
  EXPECT_EQ(s["instance"]["supervised"], true);
  EXPECT_EQ(s["instance"]["restarts"], 0);
  // After a successful start the stored and the running target agree; they part only when a later
  // command fails.
  EXPECT_EQ(s["instance"]["target"], s["target"]);
  EXPECT_EQ(s["delivery"]["failed"], 0);
  EXPECT_EQ(s["delivery"]["discarded"], 0);
  EXPECT_EQ(s["last_command"]["command"], "start");
  EXPECT_EQ(s["last_command"]["ok"], true);
}

// Nothing says yet whether records leave: "starting", never "forwarding".
TEST_F(Status, StartingBeforeTheFirstFiguresSaysThereAreNoneYet) {
  config_.statsIntervalSeconds = 3600;
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(set(to("127.0.0.1", receiver.port(), false)), 0);
  Json::Value s = status();
  EXPECT_EQ(s["state"], "starting");
  EXPECT_EQ(s["reason"],
            "no delivery figures from the forwarding service yet (it reports every 3600 s)");
  EXPECT_TRUE(s["delivery"]["forwarded"].isNull());
  EXPECT_EQ(s["delivery"]["interval_seconds"], 3600);
}

// Numbers of the "queued N" records that arrived.
std::set<int> queuedNumbers(const RsyslogReceiver& receiver) {
  // A set counts a record that was delivered twice only once. With the numbers 0 to 49 sent, a
  // size of 50 means that none was lost.
  std::set<int> numbers;
  for (const vexotest::ReceivedRecord& r : receiver.Records()) {
    size_t at = r.msg.find("queued ");
    // 7 is the length of "queued ", and atoi stops at the first character that is no digit.
    if (at != std::string::npos) numbers.insert(atoi(r.msg.c_str() + at + 7));
  }
  return numbers;
}

TEST_F(Status, RetryingWhileTheServerIsAwayThenForwardingWithEveryRecord) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  // It comes back on the same port: an address of this process's own keeps the port free.
  receiver.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  const int port = receiver.port();
  // The receiver ran only to obtain a port. Now nothing listens there, so the instance starts
  // against a server that refuses it.
  ASSERT_TRUE(receiver.Stop());
  ASSERT_EQ(set(to(receiver.address(), port, true)), 0);
  LogSocket log(config_.inputSocket);
  int sent = 0;
  for (; sent < 20; ++sent)
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "queued " + std::to_string(sent)));
  // Waiting records may sit in memory or have been moved to disk, so only the sum tells how many
  // there are.
  auto queued = [](const Json::Value& s) {
    return s["delivery"]["queue_memory"].asInt() + s["delivery"]["queue_disk"].asInt();
  };
  Json::Value s =
      waitFor([&](const Json::Value& s) { return s["state"] == "retrying" && queued(s) >= 20; });
  EXPECT_NE(s["reason"].asString().find("the server does not take records"), std::string::npos)
      << s["reason"].asString();
  // `before` is at least 20, and 30 more records are sent, so the queue must grow to at least 50
  // while the server is still away.
  const int before = queued(s);
  for (; sent < 50; ++sent)
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "queued " + std::to_string(sent)));
  waitFor(
      [&](const Json::Value& s) { return s["state"] == "retrying" && queued(s) >= before + 30; });

  // The running instance keeps its target, so the receiver has to return on the very same port.
  ASSERT_TRUE(receiver.Start(port)) << receiver.error();
  // All three must hold in one look: the state has turned, nothing is left in either queue, and
  // each of the 50 numbers has arrived.
  s = waitFor([&](const Json::Value& s) {
    return s["state"] == "forwarding" && queued(s) == 0 && queuedNumbers(receiver).size() == 50;
  });
  EXPECT_EQ(s["reason"], "");
  EXPECT_GE(s["delivery"]["forwarded"].asInt(), 50);
  EXPECT_EQ(s["delivery"]["discarded"], 0);
}

TEST_F(Status, FailedStartSaysWhy) {
  Settings s = to("localhost", 6514, true);
  // The file is missing because nothing in this test creates keys/, so the start is refused with
  // the path in its reason.
  s.ssl = 1;  // and no CA file installed
  EXPECT_LT(set(s), 0);
  // The local variable hides the member function of the same name, hence `this->`.
  Json::Value status = this->status();
  const std::string why = "cannot start forwarding: TLS chosen but no CA file at " + config_.caFile;
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["reason"], why);
  EXPECT_EQ(status["instance"]["running"], false);
  EXPECT_EQ(status["last_command"]["command"], "start");
  EXPECT_EQ(status["last_command"]["ok"], false);
  EXPECT_EQ(status["last_command"]["reason"], why);
  EXPECT_TRUE(status["delivery"]["forwarded"].isNull());
}

TEST_F(Status, OffWithoutSettingsFileAndAfterSwitchingOff) {
  Json::Value s = status();
  EXPECT_EQ(s["state"], "off");
  EXPECT_EQ(s["enable"], false);
  EXPECT_EQ(s["instance"]["running"], false);
  // No command has been given in this directory yet, so there is none to report.
  EXPECT_TRUE(s["last_command"].isNull());

  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(set(to("127.0.0.1", receiver.port(), false)), 0);
  Settings off = to("127.0.0.1", receiver.port(), false);
  off.service = 0;
  // set() also stores the settings with the service switched off. The state is "off" because
  // forwarding is not wanted, not merely because nothing runs.
  ASSERT_EQ(set(off, SYSLOG_SERVICE_STOP), 0);
  s = status();
  EXPECT_EQ(s["state"], "off");
  EXPECT_EQ(s["reason"], "");
  EXPECT_EQ(s["last_command"]["command"], "stop");
  EXPECT_EQ(s["last_command"]["ok"], true);
}

TEST_F(Status, FailedRestartSaysRecordsStillGoToThePreviousTarget) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(set(to("127.0.0.1", receiver.port(), false)), 0);
  const pid_t running = vexosyslog::servicePid(config_);
  {
    LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "before the restart"));
  }
  ASSERT_TRUE(receiver.WaitForRecords(1, 20000));
  // The state must already be "forwarding" here: the check after the failed restart expects it
  // unchanged.
  waitFor([](const Json::Value& s) { return s["state"] == "forwarding"; });
  // The new settings name another server, and the checker refuses their configuration.
  ServiceConfig broken = config_;
  // Only the copy carries the bad value. config_ stays valid for the status calls and for the stop
  // in TearDown.
  broken.queueMaxDiskSpace = "plenty";
  Settings next = to("127.0.0.2", 5514, true);
  // set() would use config_, so storing and commanding are done separately here.
  store(next);
  EXPECT_LT(vexosyslog::serviceCommand(next, SYSLOG_SERVICE_RESTART, broken), 0);
  // The same pid shows that the refusal came before the running instance was touched.
  EXPECT_EQ(vexosyslog::servicePid(config_), running);
  Json::Value s = status();
  EXPECT_EQ(s["state"], "forwarding");
  // "target" follows the stored settings, while "instance" keeps the target that records really go
  // to.
  EXPECT_EQ(s["target"]["server"], "127.0.0.2");
  EXPECT_EQ(s["instance"]["target"]["server"], "127.0.0.1");
  const std::string reason = s["reason"].asString();
  // The checker's own words stand in the middle of the reason and vary, so its beginning and its
  // end are checked separately.
  EXPECT_EQ(reason.rfind("the stored settings did not start (cannot start forwarding: rsyslogd "
                         "refused the configuration: ",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find("; records still go to 127.0.0.1 port " + std::to_string(receiver.port()) +
                        " (udp), the target of the running instance"),
            std::string::npos)
      << reason;
  EXPECT_EQ(s["last_command"]["command"], "restart");
  EXPECT_EQ(s["last_command"]["ok"], false);
}

TEST_F(Status, KilledInstanceRunsAgainAndForwards) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(set(to("127.0.0.1", receiver.port(), true)), 0);
  const pid_t first = vexosyslog::servicePid(config_);
  ASSERT_NE(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Until the death is noticed the report may still show the old pid, so a different one is
  // required. The socket is awaited too, because it is opened next.
  Json::Value s = waitFor([&](const Json::Value& s) {
    return s["instance"]["running"] == true && s["instance"]["pid"] != first &&
           vexotest::Exists(config_.inputSocket);
  });
  // What the killed instance delivered does not count for its successor, which has to forward
  // something itself before the state turns.
  EXPECT_EQ(s["state"], "starting");  // nothing delivered by this instance yet
  EXPECT_EQ(s["instance"]["restarts"], 1);
  EXPECT_EQ(s["instance"]["last_exit"], "killed by signal 9 (Killed)");
  EXPECT_TRUE(s["instance"]["last_exit_time"].isString());
  EXPECT_EQ(s["instance"]["supervised"], true);
  LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUserErr, "vexotest", "after the restart"));
  EXPECT_TRUE(
      vexotest::Eventually("the record sent after the restart", 20s, [&](std::ostream& seen) {
        const std::vector<vexotest::ReceivedRecord> records = receiver.Records();
        seen << records.size() << " records, none of them it";
        for (const vexotest::ReceivedRecord& r : records) {
          if (r.msg.find("after the restart") != std::string::npos) return true;
        }
        return false;
      }));
  s = waitFor([](const Json::Value& s) { return s["state"] == "forwarding"; });
  EXPECT_EQ(s["reason"], "");
}

TEST_F(Status, InstanceThatKeepsDyingIsStartedAgainLaterEachTime) {
  // An engine that passes the check and then dies at once, every time.
  config_.rsyslogd = dir_ / "dying-rsyslogd";
  // rsyslogd's -N1 only checks the configuration. The script answers that with success and exits
  // with 3 on any other call. It needs mode 0755 to be executed.
  vexotest::WriteFile(config_.rsyslogd, "#!/bin/sh\n[ \"$1\" = -N1 ] && exit 0\nexit 3\n", 0755);
  // The supervisor is launched directly here, without the service command, so the test makes its
  // state directory itself.
  std::filesystem::create_directories(config_.stateDir);
  config_.restartDelayMs = 20;
  config_.restartDelayMaxMs = 160;
  vexotest::Child supervisor(vexosyslog::supervisorCommandLine(config_), dir_.path());
  const std::string stateFile = vexosyslog::statePath(config_, vexosyslog::kSupervisorState);
  std::vector<long long> delays;
  EXPECT_TRUE(vexotest::Eventually(
      "six restarts", 10s,
      [&](std::ostream& seen) {
        vexo::KeyValues state = vexo::readKeyValues(stateFile);
        // One delay is noted per look. If "restarts" jumps from 1 to 3 between two looks, the next
        // two looks may both note the same delay, which is why equal neighbours are accepted
        // below.
        if (vexo::numberOf(state, "restarts") > static_cast<long long>(delays.size())) {
          delays.push_back(vexo::numberOf(state, "restart_delay_ms"));
          EXPECT_EQ(state["last_exit"], "exited with status 3");
        }
        seen << delays.size() << " restarts";
        return delays.size() >= 6;
      },
      2ms));
  // Each restart is seen once the delay before it is known (a restart may be missed
  // between two looks, so only the growth is checked).
  ASSERT_GE(delays.size(), 4u);
  for (size_t i = 1; i < delays.size(); ++i) EXPECT_GE(delays[i], delays[i - 1]);
  // Starting from 20 ms, the delay must have reached the configured maximum by the sixth sample
  // and must not exceed it.
  EXPECT_EQ(delays.back(), 160);
  // The supervisor is this test's own child, so it is ended and reaped here; TearDown then expects
  // to find none.
  EXPECT_TRUE(supervisor.Signal(SIGTERM));
  EXPECT_EQ(supervisor.Wait(20), 0);
}

struct TestCase {
  const char* label;
  const char* step;
  bool ok;
};
void PrintTo(const TestCase& c, std::ostream* os) { *os << c.label; }

// Each case sends one test message straight from a settings object, with no instance running, and
// then reads its outcome back through the status report.
class StatusLastTest : public Status, public ::testing::WithParamInterface<TestCase> {};

TEST_P(StatusLastTest, SaysWhereTheTestEnded) {
  const TestCase& c = GetParam();
  std::string pki = dir_.MakeDir("pki");
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "ca", "Test CA"));
  // The server's certificate comes from "ca", but the client is given only "other", so the TLS
  // case fails on trust.
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "other", "Other CA"));
  vexotest::CertProfile profile;
  // The certificate names the address that is contacted, so a wrong name cannot be the cause of
  // the refusal.
  profile.san = {"DNS:localhost", "IP:127.0.0.1"};
  ASSERT_TRUE(vexotest::MakeTestCert(pki, "server", "ca", profile));
  const bool tls = std::string(c.label) == "UntrustedCertificate";
  RsyslogReceiver receiver(dir_.MakeDir("rx"),
                           tls ? ReceiverTransport::Tls : ReceiverTransport::Tcp,
                           {pki + "/ca.crt", pki + "/server.crt", pki + "/server.key"});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  // The port is read before the receiver may be stopped; the refused case needs a number where
  // nothing listens any more.
  int port = receiver.port();
  if (std::string(c.label) == "RefusedPort") {
    ASSERT_TRUE(receiver.Stop());
  }
  std::string caDir = dir_.MakeDir("client_keys");
  // OpenSSL looks up a CA in a directory by a file name made from the hash of its subject, so a
  // plain copy would not be found.
  ASSERT_TRUE(vexotest::LinkCAByHash(pki + "/other.crt", caDir));

  VexoSyslogSetting setting;
  setting.ServerSet("127.0.0.1");
  setting.PortSet(port);
  setting.TransModeSet(0);
  setting.SSLSet(tls ? 1 : 0);
  setting.CertPathSet(caDir);
  EXPECT_EQ(setting.SendTestLogMsg() == 0, c.ok);
  Json::Value t = status()["last_test"];
  EXPECT_EQ(t["ok"], c.ok);
  EXPECT_EQ(t["step"], c.step) << t["reason"].asString();
  EXPECT_EQ(t["target"], "127.0.0.1 port " + std::to_string(port) + (tls ? " (tls)" : " (tcp)"));
  EXPECT_TRUE(t["time"].isString());
  if (!c.ok) {
    // The reason has to begin with the step, so the two cannot contradict each other.
    EXPECT_EQ(t["reason"].asString().rfind(c.step, 0), 0u) << t["reason"].asString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusLastTest,
    ::testing::Values(TestCase{"RefusedPort", "connection refused", false},
                      TestCase{"UntrustedCertificate", "certificate not trusted", false},
                      TestCase{"Sent", "sent", true}),
    [](const ::testing::TestParamInfo<TestCase>& info) { return info.param.label; });

// What the openssl command line says of a certificate: "subject=...", "notAfter=...".
std::string opensslSays(const std::string& cert, const std::string& what, const std::string& dir) {
  std::string out;
  // RFC2253 prints the name as "CN=Status Test CA", without spaces around the equals sign, which
  // is the form the report uses.
  std::vector<std::string> argv = {"/usr/bin/openssl", "x509",    "-noout", what,
                                   "-nameopt",         "RFC2253", "-in",    cert};
  // The digest is named explicitly because the report gives SHA-256, which is not openssl's
  // default for fingerprints.
  if (what == "-fingerprint") argv.push_back("-sha256");
  vexotest::Run(argv, dir, &out, nullptr);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Only the text up to the first equals sign goes: "subject=CN=Status Test CA" becomes "CN=Status
  // Test CA". Without any, npos + 1 is 0 and the whole output is returned.
  return out.substr(out.find('=') + 1);
}

TEST_F(Status, CertificatesOfARealCAAndOfNone) {
  std::string keys = dir_ / "device";
  std::filesystem::create_directories(keys);
  std::filesystem::create_directories(dir_ / "keys");
  ASSERT_TRUE(vexotest::MakeTestCA(keys, "ca", "Status Test CA"));
  Json::Value certs = status()["certificates"];
  // The device CA is there; the client CA and the client certificate are not.
  EXPECT_EQ(certs["client_ca"]["installed"], false);
  EXPECT_EQ(certs["client_cert"]["installed"], false);
  EXPECT_EQ(certs["device_ca"]["installed"], true);
  EXPECT_EQ(certs["device_ca"]["subject"], "CN=Status Test CA");
  // Its fingerprint, to compare with what a server that checks client certificates trusts.
  EXPECT_EQ(certs["device_ca"]["sha256"],
            opensslSays(keys + "/ca.crt", "-fingerprint", dir_.path()));

  std::filesystem::copy_file(keys + "/ca.crt", config_.caFile);
  const Json::Value ca = status()["certificates"]["client_ca"];
  EXPECT_EQ(ca["installed"], true);
  EXPECT_EQ(ca["subject"], "CN=Status Test CA");
  // A test CA signs itself, so issuer and subject are the same.
  EXPECT_EQ(ca["issuer"], "CN=Status Test CA");
  EXPECT_EQ(ca["sha256"], opensslSays(config_.caFile, "-fingerprint", dir_.path()));
  EXPECT_EQ(ca["subject"], opensslSays(config_.caFile, "-subject", dir_.path()));
  // "Dec 25 00:01:02 2026 GMT" against "2026-12-25T00:01:02Z".
  struct tm tm = {};
  const std::string notAfter = opensslSays(config_.caFile, "-enddate", dir_.path());
  // The parsed fields go straight to strftime without passing through mktime, so the machine's
  // time zone has no effect on the comparison.
  ASSERT_NE(strptime(notAfter.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << notAfter;
  char expected[32];
  strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_EQ(ca["not_after"], expected);

  // A file that exists but holds no certificate is reported like a missing one, and the report is
  // still produced.
  vexotest::WriteFile(config_.caFile, "not a certificate\n");
  EXPECT_EQ(status()["certificates"]["client_ca"]["installed"], false);
}

}  // namespace
