// "set" and "get" end to end: the staged host program calls the installed module, which
// uses the real store and starts the real forwarding instance on the sandbox root's paths.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <sstream>

#include "child.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "service.h"
#include "status.h"
#include "vexo/root.h"

namespace {

const char kSettingsFile[] = VEXO_SETTINGS_FILE;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    hadSettings_ = vexotest::Exists(kSettingsFile);
    if (hadSettings_) saved_ = vexotest::ReadFile(kSettingsFile);
  }
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    unlink(kSettingsFile);
    if (hadSettings_) vexotest::WriteFile(kSettingsFile, saved_);
  }
  // Runs `vexo-webapi call` and returns the parsed reply; what it logged in `log`.
  Json::Value call(const std::string& method, const std::string& params = "{}",
                   std::string* log = nullptr) {
    std::string out, err;
    vexotest::Run({VEXO_WEBAPI_PROGRAM, "--log-stderr", "call", "VEXO.Core.SyslogClient", "1",
                   method, params},
                  dir_.path(), &out, &err);
    if (log != nullptr) *log = err;
    Json::Value reply;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(out);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &reply, &errors)) << out << err;
    return reply;
  }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;  // the sandbox root's paths
  // The queue starts empty: what earlier instances on the sandbox root kept (their own
  // "exiting" records among them) would reach this test's receiver.
  vexotest::SetAside spool_{config_.workDir};
  bool hadSettings_ = false;
  std::string saved_;
};

TEST_F(EndToEnd, EnableStartsAgainRestartsDisableStopsAndGetAnswersTheSet) {
  std::string rxDir = dir_ / "rx";
  mkdir(rxDir.c_str(), 0700);
  vexotest::RsyslogReceiver receiver(rxDir, vexotest::ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  const std::string port = std::to_string(receiver.port());
  Json::Value reply = call("set", R"({"enable": true, "server": "127.0.0.1", "port": )" + port +
                                      R"(, "protocol": "udp", "format": "ietf",
                                      "level_filter": "err,info", "app_filter": {"vault": true}})");
  EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
  pid_t first = vexosyslog::servicePid(config_);
  EXPECT_NE(first, 0);

  Json::Value got = call("get")["data"];
  EXPECT_EQ(got["enable"], true);
  EXPECT_EQ(got["server"], "127.0.0.1");
  EXPECT_EQ(got["port"], receiver.port());
  EXPECT_EQ(got["protocol"], "udp");
  EXPECT_EQ(got["format"], "ietf");
  EXPECT_EQ(got["ssl"], false);
  EXPECT_EQ(got["level_filter"], "err,info");
  EXPECT_EQ(got["app_filter"]["vault"], true);
  EXPECT_EQ(got["app_filter"]["fabric"], false);
  EXPECT_EQ(got["app_filter"].size(), 10u);

  // The running instance forwards by those settings: severities err and info only, and of
  // the device applications only Vault; other programs pass by severity alone.
  {
    vexotest::LogSocket log(config_.inputSocket);
    const int kUser = 1 << 3;
    ASSERT_TRUE(log.Send(kUser | 3, "Fabric", "unselected application"));
    ASSERT_TRUE(log.Send(kUser | 4, "sshd", "warning not selected"));
    ASSERT_TRUE(log.Send(kUser | 3, "Vault", "selected application"));
    ASSERT_TRUE(log.Send(kUser | 6, "sshd", "system record"));
  }
  ASSERT_TRUE(receiver.WaitForRecords(2, 20000)) << receiver.Diagnostics();
  EXPECT_FALSE(receiver.WaitForRecords(3, 500));
  std::vector<vexotest::ReceivedRecord> records = receiver.Records();
  std::string received;
  for (const vexotest::ReceivedRecord& r : records) received += r.raw + "\n";
  ASSERT_EQ(records.size(), 2u) << received;
  EXPECT_EQ(records[0].program, "Vault");
  EXPECT_EQ(records[0].protocolVersion, "1");  // IETF
  EXPECT_EQ(records[1].program, "sshd");
  EXPECT_EQ(records[1].severity, "info");

  reply = call("set", R"({"enable": true, "server": "127.0.0.1", "port": )" + port + "}");
  EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
  pid_t second = vexosyslog::servicePid(config_);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(vexotest::ProcessAlive(first));

  // The same "set" again renders what runs: it answers as before and starts no instance.
  reply = call("set", R"({"enable": true, "server": "127.0.0.1", "port": )" + port + "}");
  EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
  EXPECT_EQ(vexosyslog::servicePid(config_), second);
  const Json::Value status = vexosyslog::serviceStatus(kSettingsFile, config_);
  EXPECT_EQ(status["last_command"]["command"], "restart") << status.toStyledString();
  EXPECT_EQ(status["last_command"]["reason"], "forwarding to 127.0.0.1 port " + port + " (udp)");
  EXPECT_EQ(status["instance"]["target_matches"], true) << status.toStyledString();

  reply = call("set", R"({"enable": false})");
  EXPECT_TRUE(reply["success"].asBool()) << reply.toStyledString();
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  EXPECT_FALSE(vexotest::ProcessAlive(second));
  got = call("get")["data"];
  EXPECT_EQ(got["enable"], false);
  EXPECT_EQ(got["server"], "127.0.0.1");  // disabling keeps the other settings
}

// "set" stores any server text; one that is neither a host name nor an IP address (address
// forms a resolver would read or look up included) starts no forwarding.
TEST_F(EndToEnd, FailedStartAnswers5002AndGetShowsTheNewSettings) {
  for (const char* server : {"not a host", "256.0.0.1", "1.2.3.4.5", "0x7f.0.0.1"}) {
    Json::Value reply =
        call("set", std::string(R"({"enable": true, "server": ")") + server + R"(", "port": 514})");
    EXPECT_FALSE(reply["success"].asBool()) << server;
    EXPECT_EQ(reply["error"]["code"], 5002) << server << reply.toStyledString();
    EXPECT_EQ(vexosyslog::servicePid(config_), 0) << server;
    Json::Value got = call("get")["data"];
    EXPECT_EQ(got["enable"], true) << server;
    EXPECT_EQ(got["server"], server);
    // Off again, so that the next server's "set" is a start (5002), not a restart (5004).
    EXPECT_TRUE(call("set", R"({"enable": false})")["success"].asBool()) << server;
  }
}

// An unknown severity word fails the start (5002) or the restart (5004, the running instance
// left as it was); the log line and the status report name the word.
TEST_F(EndToEnd, UnknownSeverityWordAnswers5002Or5004NamingTheWord) {
  const std::string target = R"("server": "127.0.0.1", "port": 9, "protocol": "udp")";
  std::string log;
  Json::Value reply =
      call("set", R"({"enable": true, )" + target + R"(, "level_filter": "err,Bogus"})", &log);
  EXPECT_EQ(reply["error"]["code"], 5002) << reply.toStyledString();
  EXPECT_NE(
      log.find("vexosyslog: cannot start forwarding: severity filter: unknown word \"Bogus\""),
      std::string::npos)
      << log;
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  EXPECT_EQ(call("get")["data"]["level_filter"], "err,Bogus");
  std::string out, err;
  vexotest::Run({VEXO_SYSLOGCTL_PROGRAM, "status", "--json"}, dir_.path(), &out, &err);
  EXPECT_NE(out.find("unknown word \\\"Bogus\\\""), std::string::npos) << out;

  reply = call("set", R"({"enable": true, )" + target + R"(, "level_filter": "warn,ERROR"})");
  ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
  const pid_t running = vexosyslog::servicePid(config_);
  ASSERT_NE(running, 0);
  reply =
      call("set", R"({"enable": true, )" + target + R"(, "level_filter": "info, verbose"})", &log);
  EXPECT_EQ(reply["error"]["code"], 5004) << reply.toStyledString();
  EXPECT_NE(log.find("severity filter: unknown word \"verbose\""), std::string::npos) << log;
  EXPECT_EQ(vexosyslog::servicePid(config_), running);
  vexotest::Run({VEXO_SYSLOGCTL_PROGRAM, "status", "--json"}, dir_.path(), &out, &err);
  EXPECT_NE(out.find("unknown word \\\"verbose\\\""), std::string::npos) << out;
}

}  // namespace
