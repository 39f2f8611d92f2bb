// One outcome per "set": rounds of "set" requests at the same moment through the staged host
// over HTTP (with a boot of the device in some rounds), each to another UDP server, after
// which the running instance forwards to exactly the server that the stored file names, and
// the status says the stored and the running target are the same.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
constexpr int kReceivers = 3;
constexpr int kRounds = 12;

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

void tick() {
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// The receiver that holds a record with the text `msg`: polled, bounded (30 s); -1 when none.
int holderOf(const std::vector<std::unique_ptr<vexotest::RsyslogReceiver>>& receivers,
             const std::string& msg) {
  for (int i = 0; i < 1500; ++i) {
    for (size_t r = 0; r < receivers.size(); ++r) {
      for (const vexotest::ReceivedRecord& record : receivers[r]->Records()) {
        if (record.msg.find(msg) != std::string::npos) return static_cast<int>(r);
      }
    }
    tick();
  }
  return -1;
}

class ConcurrentSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    hadSettings_ = vexotest::Exists(kSettingsFile);
    if (hadSettings_) saved_ = vexotest::ReadFile(kSettingsFile);
    ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
    const std::string portFile = dir_ / "port";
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
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->Signal(SIGTERM));
      EXPECT_EQ(host_->Wait(30), 0) << host_->Err();
    }
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::supervisorPid(config_), 0);
    unlink(kSettingsFile);
    if (hadSettings_) vexotest::WriteFile(kSettingsFile, saved_);
  }

  // One JSON request to the host's entry; the parsed reply. Safe on any thread.
  Json::Value call(const std::string& api, const std::string& method, const std::string& params) {
    vexotest::HttpReply reply;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(headers, curl_slist_free_all);
    const std::string body = R"({"api": ")" + api + R"(", "version": 1, "method": ")" + method +
                             R"(", "params": )" + params + "}";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, vexotest::CollectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    reply.result = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.status != 200) return Json::Value(reply.body.empty() ? "no reply" : reply.body);
    return parse(reply.body);
  }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;  // the sandbox root's paths
  // Records that earlier instances on the sandbox root kept must not reach these receivers.
  vexotest::SetAside spool_{config_.workDir};
  std::unique_ptr<vexotest::Child> host_;
  std::string url_, token_;
  bool hadSettings_ = false;
  std::string saved_;
};

TEST_F(ConcurrentSet, EveryRoundForwardsToTheStoredServerOnly) {
  std::vector<std::unique_ptr<vexotest::RsyslogReceiver>> receivers;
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
    std::vector<std::thread> clients;
    for (int c = 0; c < kReceivers; ++c) {
      // Every fourth round one client switches forwarding off.
      const std::string params =
          round % 4 == 3 && c == 0
              ? std::string(R"({"enable": false})")
              : R"({"enable": true, "server": "127.0.0.1", "port": )" +
                    std::to_string(receivers[(round + c) % kReceivers]->port()) +
                    R"(, "protocol": "udp"})";
      clients.emplace_back([this, &replies, c, params] {
        replies[c] = call("VEXO.Core.SyslogClient", "set", params);
      });
    }
    // In some rounds the device's boot runs at the same moment, as a restart of the host
    // unit would have it.
    int bootCode = 0;
    std::string bootOut, bootErr;
    if (round % 3 == 1) bootCode = vexotest::Run({kCtl, "boot"}, dir_.path(), &bootOut, &bootErr, 120);
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(bootCode, 0) << bootOut << bootErr;
    for (const Json::Value& reply : replies) {
      ASSERT_EQ(reply["success"], true) << reply.toStyledString();
    }

    const Json::Value stored = call("VEXO.Core.SyslogClient", "get", "{}")["data"];
    const Json::Value status = call("VEXO.Core.SyslogForward", "status", "{}")["data"];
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
    EXPECT_EQ(holderOf(receivers, msg), expected) << stored.toStyledString();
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

}  // namespace
