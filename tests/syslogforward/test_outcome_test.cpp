// The status's last test is the last test that reached the sender: through the staged host
// program and the installed module on the sandbox root, each row's test follows one that ended
// at another step. A step the sender runs is the row's own outcome (step, reason, target,
// time); a test the module refuses before anything is sent (its parameters, the address check,
// the server check's name lookup) is answered to its client only, and the earlier test's
// outcome stays as it was. Name lookups go to a private resolver.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "child.h"
#include "private_resolver.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "service.h"
#include "status.h"
#include "vexo/root.h"

namespace {

const char kSettingsFile[] = VEXO_ROOT "/etc/vexosyslog/client.conf";
const char kClientKeys[] = VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys";

vexotest::PrivateResolver& resolver() {
  static vexotest::PrivateResolver instance;
  return instance;
}

// What a row's test leaves as the status's last test.
enum class Kept { Own, Earlier };

struct Row {
  const char* label;
  // In these texts UDPPORT stands for the UDP receiver's port, TCPPORT for the TCP
  // receiver's, PORT for a closed port on the address LOOPBACK.
  std::string params;
  Kept kept;
  const char* step;    // the row's own outcome, when it is kept
  std::string reason;  // how the reason starts
  std::string target;  // the row's own target
  int code;            // the reply's error code
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

class TestRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resolver().ready()) GTEST_SKIP() << resolver().error();
    ASSERT_TRUE(resolver().MakeServerAnswer(vexotest::PrivateResolver::kNxDomain));
  }
  // Runs "test" with `params` through `vexo-webapi call`; the parsed reply.
  Json::Value test(const std::string& params) {
    std::string out, err;
    vexotest::Run({VEXO_WEBAPI_PROGRAM, "call", "VEXO.Core.SyslogClient", "1", "test", params},
                  dir_.path(), &out, &err);
    Json::Value reply;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(out);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &reply, &errors)) << out << err;
    return reply;
  }
  Json::Value lastTest() {
    return vexosyslog::serviceStatus(kSettingsFile, vexosyslog::ServiceConfig())["last_test"];
  }
  static std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), by);
    return text;
  }

  vexotest::ScratchDir dir_;
};

class TestOutcome : public TestRequests, public ::testing::WithParamInterface<Row> {};

TEST_P(TestOutcome, LastTestIsTheLastThatReachedTheSender) {
  Row row = GetParam();
  vexotest::RsyslogReceiver receiver(dir_.MakeDir("rx"), vexotest::ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  vexotest::RsyslogReceiver tcp(dir_.MakeDir("tcp"), vexotest::ReceiverTransport::Tcp);
  ASSERT_TRUE(tcp.Start()) << tcp.error();
  vexotest::RsyslogReceiver closed(dir_.MakeDir("closed"), vexotest::ReceiverTransport::Tcp);
  closed.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(closed.Start()) << closed.error();
  const int closedPort = closed.port();
  ASSERT_TRUE(closed.Stop());
  // No CA is installed: a TLS test ends at its setup.
  vexotest::SetAside keys(kClientKeys);
  for (std::string* text : {&row.params, &row.target, &row.reason}) {
    *text = replaced(*text, "UDPPORT", std::to_string(receiver.port()));
    *text = replaced(*text, "TCPPORT", std::to_string(tcp.port()));
    *text = replaced(*text, "PORT", std::to_string(closedPort));
    *text = replaced(*text, "LOOPBACK", closed.address());
  }

  // The test before: one that ended at another step.
  const bool afterRefused =
      row.kept == Kept::Earlier || std::string(row.step) != "connection refused";
  Json::Value before =
      afterRefused
          ? test(R"({"enable": true, "server": ")" + closed.address() + R"(", "port": )" +
                 std::to_string(closedPort) + R"(, "protocol": "tcp", "server_type": "ip"})")
          : test(R"({"enable": true, "server": "127.0.0.1", "port": )" +
                 std::to_string(receiver.port()) + R"(, "server_type": "ip"})");
  ASSERT_EQ(before["success"], !afterRefused) << before.toStyledString();
  const Json::Value earlier = lastTest();
  ASSERT_EQ(earlier["step"], afterRefused ? "connection refused" : "sent");

  const long long started = time(nullptr);
  Json::Value reply = test(row.params);
  if (row.code == 0) {
    EXPECT_EQ(reply["success"], true) << reply.toStyledString();
  } else {
    EXPECT_EQ(reply["error"]["code"], row.code) << reply.toStyledString();
  }
  const Json::Value last = lastTest();
  if (row.kept == Kept::Earlier) {
    // The earlier test's outcome, unchanged: its step, reason, target and time.
    EXPECT_EQ(last, earlier) << last.toStyledString();
    EXPECT_EQ(last["target"], closed.address() + " port " + std::to_string(closedPort) + " (tcp)");
    EXPECT_NE(last["target"], row.target);
    EXPECT_LE(last["time_seconds"].asInt64(), started);
    return;
  }
  EXPECT_EQ(last["step"], row.step) << last.toStyledString();
  EXPECT_EQ(last["ok"], row.code == 0);
  EXPECT_EQ(last["reason"].asString().rfind(row.reason, 0), 0u) << last["reason"].asString();
  EXPECT_EQ(last["target"], row.target);
  ASSERT_TRUE(last["time_seconds"].isIntegral()) << last.toStyledString();
  EXPECT_GE(last["time_seconds"].asInt64(), started);
}

// The server check and the sender share one lookup of the name: the name server answers
// one address query for the whole test.
TEST_F(TestRequests, NameIsLookedUpOncePerTest) {
  vexotest::RsyslogReceiver receiver(dir_.MakeDir("rx"), vexotest::ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_TRUE(resolver().MakeServerAnswerAddress("127.0.0.1"));
  Json::Value reply = test(R"({"enable": true, "server": "once.vexo.test", "port": )" +
                           std::to_string(receiver.port()) + R"(, "server_type": "name"})");
  EXPECT_EQ(reply["success"], true) << reply.toStyledString();
  EXPECT_EQ(resolver().AddressQueries(), 1);
  EXPECT_EQ(lastTest()["step"], "sent");
  EXPECT_TRUE(receiver.WaitForRecords(1, 20000));
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, TestOutcome,
    ::testing::Values(
        Row{"sent",
            R"({"enable": true, "server": "127.0.0.1", "port": UDPPORT, "server_type": "ip"})",
            Kept::Own, "sent", "", "127.0.0.1 port UDPPORT (udp)", 0},
        Row{"refused_parameter",
            R"({"enable": true, "server": "127.0.0.1", "port": "514", "server_type": "ip"})",
            Kept::Earlier, nullptr, "", "127.0.0.1 port 0 (udp)", 120},
        Row{"missing_enable", R"({"server": "127.0.0.1", "port": 514, "protocol": "tcp"})",
            Kept::Earlier, nullptr, "", "127.0.0.1 port 514 (tcp)", 120},
        Row{"unknown_server_type",
            R"({"enable": true, "server": "127.0.0.1", "port": 514, "server_type": "url"})",
            Kept::Earlier, nullptr, "", "127.0.0.1 port 514 (udp)", 5005},
        Row{"server_check_name_lookup",
            R"({"enable": true, "server": "nx.vexo.test", "port": 514, "server_type": "name"})",
            Kept::Earlier, nullptr, "", "nx.vexo.test port 514 (udp)", 5005},
        // A name sent as an address: the sender looks it up itself.
        Row{"sender_name_lookup",
            R"({"enable": true, "server": "nx.vexo.test", "port": 514, "server_type": "ip"})",
            Kept::Own, "name lookup", "name lookup failed: the name has no address",
            "nx.vexo.test port 514 (udp)", 5005},
        Row{"malformed_server",
            R"({"enable": true, "server": "bad name", "port": 514, "server_type": "ip"})",
            Kept::Own, "invalid server", "invalid server: ", "(invalid server) (udp)", 5005},
        Row{"invalid_port",
            R"({"enable": true, "server": "127.0.0.1", "port": 0, "server_type": "ip"})", Kept::Own,
            "invalid port", "invalid port: outside 1 to 65535", "127.0.0.1 port 0 (udp)", 5005},
        Row{"connection_refused",
            R"({"enable": true, "server": "LOOPBACK", "port": PORT, "protocol": "tcp", "server_type": "ip"})",
            Kept::Own, "connection refused", "connection refused", "LOOPBACK port PORT (tcp)",
            5005},
        Row{"tls_setup",
            R"({"enable": true, "server": "127.0.0.1", "port": TCPPORT, "protocol": "tcp", "ssl": true, "server_type": "ip"})",
            Kept::Own, "TLS setup", "TLS setup failed: no CA directory at ",
            "127.0.0.1 port TCPPORT (tls)", 5005}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

}  // namespace
