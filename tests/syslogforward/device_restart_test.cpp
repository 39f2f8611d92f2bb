// A restart of the device on the sandbox root, as the run command does it: the staged host
// is stopped, `vexo-syslogctl stop` ends forwarding (shutdown), `vexo-syslogctl boot` brings
// it back when the stored switch is on, and the host serves again. The status is read
// through the host's HTTP entry (with its token) and with `vexo-syslogctl status --json`.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "child.h"
#include "http_reply.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/root.h"

namespace {

const char kSettingsFile[] = VEXO_ROOT "/etc/vexosyslog/client.conf";
const char kTokenFile[] = VEXO_ROOT "/etc/vexo-webapi/token";
const char kHost[] = VEXO_ROOT "/usr/vexo/bin/vexo-webapi";
const char kCtl[] = VEXO_ROOT "/usr/vexo/bin/vexo-syslogctl";
constexpr int kUserErr = (1 << 3) | 3;

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

// Polls (bounded, 30 s) for a record with the text `msg` at `receiver`.
bool arrives(const vexotest::RsyslogReceiver& receiver, const std::string& msg) {
  for (int i = 0; i < 1500; ++i) {
    for (const vexotest::ReceivedRecord& r : receiver.Records()) {
      if (r.msg.find(msg) != std::string::npos) return true;
    }
    struct timespec tick = {0, 20 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  return false;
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
    const std::string portFile = dir_ / "port";
    unlink(portFile.c_str());
    host_ = std::make_unique<vexotest::Child>(
        std::vector<std::string>{kHost, "serve", "--listen", "127.0.0.1:0", "--port-file",
                                 portFile, "--log-stderr"},
        dir_.path());
    std::string port = vexotest::WaitForFile(portFile, 30);
    ASSERT_FALSE(port.empty()) << host_->Err();
    port.pop_back();
    url_ = "http://127.0.0.1:" + port + "/webapi/entry";
    token_ = vexotest::ReadFile(kTokenFile);
    if (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }
  void stopHost() {
    if (!host_) return;
    EXPECT_TRUE(host_->Signal(SIGTERM));
    EXPECT_EQ(host_->Wait(30), 0) << host_->Err();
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

  // One request to the host's entry, with `token` ("" for none): a form, or a JSON body.
  vexotest::HttpReply post(const std::string& body, const std::string& token, bool json = false) {
    vexotest::HttpReply reply;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* headers = nullptr;
    if (!token.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    }
    if (json) headers = curl_slist_append(headers, "Content-Type: application/json");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(headers, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, vexotest::CollectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    reply.result = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }
  Json::Value set(const std::string& params) {
    vexotest::HttpReply r = post(
        R"({"api": "VEXO.Core.SyslogClient", "version": 1, "method": "set", "params": )" +
            params + "}",
        token_, true);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  // The status through the host's HTTP entry.
  Json::Value httpStatus() {
    vexotest::HttpReply r = post("api=VEXO.Core.SyslogForward&version=1&method=status", token_);
    EXPECT_EQ(r.status, 200) << r.body;
    Json::Value reply = parse(r.body);
    EXPECT_EQ(reply["success"], true) << r.body;
    return reply["data"];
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
  std::unique_ptr<vexotest::Child> host_;
  std::string url_, token_;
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

  Json::Value s = statusBothWays(0);
  EXPECT_EQ(s["state"], "forwarding") << s.toStyledString();
  EXPECT_EQ(s["enable"], true);
  EXPECT_EQ(s["target"]["port"], receiver.port());
  EXPECT_EQ(s["instance"]["pid"], after);
  EXPECT_EQ(s["instance"]["supervised"], true);
  EXPECT_EQ(s["last_command"]["command"], "boot");
  EXPECT_EQ(s["last_command"]["ok"], true);

  // Nothing here is a secret, but the method needs the host's token like every other.
  vexotest::HttpReply refused = post("api=VEXO.Core.SyslogForward&version=1&method=status", "");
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
