// A restart of the device on the sandbox root, as the run command does it: the staged host
// is stopped, `vexo-syslogctl stop` ends forwarding (shutdown), `vexo-syslogctl boot` brings
// it back when the stored switch is on, and the host serves again. The status is read
// through the host's HTTP entry (with its token) and with `vexo-syslogctl status --json`.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "child.h"
#include "device_rig.h"
#include "eventually.h"
#include "http_client.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/root.h"

namespace {

const char kSettingsFile[] = VEXO_SETTINGS_FILE;
const char kCtl[] = VEXO_SYSLOGCTL_PROGRAM;
constexpr int kUserErr = (1 << 3) | 3;

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

// Waits (bounded, 30 s) for a record with the text `msg` at `receiver`.
::testing::AssertionResult arrives(const vexotest::RsyslogReceiver& receiver,
                                   const std::string& msg) {
  return vexotest::Eventually(
      "a record \"" + msg + "\"", std::chrono::seconds(30), [&](std::ostream& seen) {
        const std::vector<vexotest::ReceivedRecord> records = receiver.Records();
        seen << records.size() << " records, none with that text";
        for (const vexotest::ReceivedRecord& r : records) {
          if (r.msg.find(msg) != std::string::npos) return true;
        }
        return false;
      });
}

class DeviceRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    hadSettings_ = vexotest::Exists(kSettingsFile);
    if (hadSettings_) saved_ = vexotest::ReadFile(kSettingsFile);
    ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
    startHost();
  }
  void TearDown() override {
    stopHost();
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::supervisorPid(config_), 0);
    unlink(kSettingsFile);
    if (hadSettings_) vexotest::WriteFile(kSettingsFile, saved_);
  }

  void startHost() {
    vexotest::HostOptions options;
    options.timeout = std::chrono::seconds(60);  // a "set" may wait for a start or restart
    options.bound = std::chrono::seconds(30);
    host_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(host_->Start());
  }
  void stopHost() {
    if (!host_) return;
    EXPECT_EQ(host_->Stop(), 0) << host_->Log();
    host_.reset();
  }
  // As the device does when it restarts: shutdown, then start (boot before serving).
  void restartDevice(const std::string& bootSays) {
    stopHost();
    std::string out, err;
    EXPECT_EQ(vexotest::Run({kCtl, "stop"}, dir_.path(), &out, &err), 0) << out << err;
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
    EXPECT_EQ(vexotest::Run({kCtl, "boot"}, dir_.path(), &out, &err), 0) << out << err;
    EXPECT_EQ(out, "vexo-syslogctl: boot: " + bootSays + "\n") << err;
    startHost();
  }

  Json::Value set(const std::string& params) { return host_->Set(params); }
  // The status through the host's HTTP entry.
  Json::Value httpStatus() {
    Json::Value status = host_->Status();
    EXPECT_TRUE(status.isObject()) << "the status through HTTP failed";
    return status;
  }
  // The status as `vexo-syslogctl status --json` prints it; `code` its exit status.
  Json::Value ctlStatus(int* code) {
    std::string out, err;
    *code = vexotest::Run({kCtl, "status", "--json"}, dir_.path(), &out, &err);
    return parse(out);
  }
  // Both readings, which agree but for rsyslog's figures (they change on its own clock).
  Json::Value statusBothWays(int expectedCode) {
    int code = -1;
    Json::Value fromCtl = ctlStatus(&code);
    EXPECT_EQ(code, expectedCode) << fromCtl.toStyledString();
    Json::Value fromHttp = httpStatus();
    EXPECT_EQ(fromHttp["delivery"].getMemberNames(), fromCtl["delivery"].getMemberNames());
    fromHttp.removeMember("delivery");
    Json::Value compared = fromCtl;
    compared.removeMember("delivery");
    EXPECT_EQ(fromHttp, compared) << fromHttp.toStyledString() << fromCtl.toStyledString();
    return fromCtl;
  }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;  // the sandbox root's paths
  std::unique_ptr<vexotest::Host> host_;
  bool hadSettings_ = false;
  std::string saved_;
};

TEST_F(DeviceRestart, SwitchOnBringsForwardingBackAndTheStatusSaysSo) {
  std::string rxDir = dir_ / "rx";
  mkdir(rxDir.c_str(), 0700);
  vexotest::RsyslogReceiver receiver(rxDir, vexotest::ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  const std::string port = std::to_string(receiver.port());
  Json::Value reply =
      set(R"({"enable": true, "server": "127.0.0.1", "port": )" + port + R"(, "protocol": "tcp"})");
  ASSERT_EQ(reply["success"], true) << reply.toStyledString();
  const pid_t before = vexosyslog::servicePid(config_);
  ASSERT_NE(before, 0);

  restartDevice("forwarding to 127.0.0.1 port " + port + " (tcp)");
  const pid_t after = vexosyslog::servicePid(config_);
  ASSERT_NE(after, 0);
  EXPECT_NE(after, before);
  {
    vexotest::LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "after the restart"));
  }
  EXPECT_TRUE(arrives(receiver, "after the restart")) << receiver.Diagnostics();
  // "forwarding" once rsyslog's figures show that the record went out (every 5 s).
  ASSERT_TRUE(vexotest::Eventually(
      "forwarding in the status", std::chrono::seconds(30), [&](std::ostream& seen) {
        int code = -1;
        Json::Value now = ctlStatus(&code);
        seen << now["state"].asString() << " (" << now["reason"].asString() << ")";
        return now["state"] == "forwarding";
      }));

  Json::Value s = statusBothWays(0);
  EXPECT_EQ(s["state"], "forwarding") << s.toStyledString();
  EXPECT_EQ(s["enable"], true);
  EXPECT_EQ(s["target"]["port"], receiver.port());
  EXPECT_EQ(s["instance"]["pid"], after);
  EXPECT_EQ(s["instance"]["supervised"], true);
  EXPECT_EQ(s["last_command"]["command"], "boot");
  EXPECT_EQ(s["last_command"]["ok"], true);

  // Nothing here is a secret, but the method needs the host's token like every other.
  vexotest::HttpReply refused =
      host_->client().WithToken("").Post("api=VEXO.Core.SyslogForward&version=1&method=status");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.body.find("\"state\""), std::string::npos) << refused.body;
}

TEST_F(DeviceRestart, SwitchOffOrNoSettingsStartsNothing) {
  std::string rxDir = dir_ / "rx";
  mkdir(rxDir.c_str(), 0700);
  vexotest::RsyslogReceiver receiver(rxDir, vexotest::ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  Json::Value reply = set(R"({"enable": true, "server": "127.0.0.1", "port": )" +
                          std::to_string(receiver.port()) + "}");
  ASSERT_EQ(reply["success"], true) << reply.toStyledString();
  reply = set(R"({"enable": false})");
  ASSERT_EQ(reply["success"], true) << reply.toStyledString();

  for (bool settingsFile : {true, false}) {
    SCOPED_TRACE(settingsFile ? "switch stored off" : "no settings file");
    if (!settingsFile) unlink(kSettingsFile);
    restartDevice("forwarding is off");
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
    EXPECT_EQ(vexosyslog::supervisorPid(config_), 0);
    Json::Value s = statusBothWays(0);
    EXPECT_EQ(s["state"], "off") << s.toStyledString();
    EXPECT_EQ(s["reason"], "");
    EXPECT_EQ(s["instance"]["running"], false);
    EXPECT_EQ(s["last_command"]["command"], "boot");
    EXPECT_EQ(s["last_command"]["reason"], "forwarding is off");
    // With nothing running the two readings are the same to the last figure.
    int code = -1;
    EXPECT_EQ(httpStatus(), ctlStatus(&code));
  }
}

}  // namespace
