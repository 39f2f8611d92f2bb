// The "test" handler and its check in the built module, against the recording fake store:
// the order of store calls and the encodings, the server check by "server_type" (names
// looked up on a private hosts file), and both 5005 answers with their log. The check's
// outcome table is in checks_test.cpp.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_store.h"
#include "log_lines.h"
#include "module_loader.h"
#include "private_resolver.h"
#include "syslog_capture.h"
#include "vexo/root.h"
#include "vexo/vlibc_net.h"

namespace {

using vexotest::FakeStore;
using vexotest::FakeStoreCalls;
using vexotest::J;
using Strings = std::vector<std::string>;

const char kApi[] = "VEXO.Core.SyslogClient";
const std::string kCertPath = "CertPathSet(" VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys)";
const char kSendFailed[] = "Fail to send test log to remote server.";

// One namespace per test process, made before any lookup thread exists.
vexotest::PrivateResolver& resolver() {
  static vexotest::PrivateResolver instance;
  return instance;
}

class TestMethod : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver();
    ASSERT_TRUE(module_.loaded()) << dlerror();
    test_ = module_.handler(kApi, "test");
    ASSERT_NE(test_, nullptr);
    vexotest::ResetFakeStore();
    vexotest::ClearLog();
  }
  void TearDown() override { EXPECT_EQ(vexotest::FakeStoreLiveObjects(), 0); }

  VEXO::Outcome test(const std::string& params) { return vexotest::CallHandler(test_, J(params)); }
  // The store calls of a test that got past the server check.
  static Strings sent(const std::string& server, int port, int mode, int ssl, int format) {
    return {"ServerSet(" + server + ")",
            "PortSet(" + std::to_string(port) + ")",
            "TransModeSet(" + std::to_string(mode) + ")",
            "SSLSet(" + std::to_string(ssl) + ")",
            "FormatSet(" + std::to_string(format) + ")",
            kCertPath,
            "SendTestLogMsg()"};
  }

  vexotest::ModuleHandle module_;
  APIHandlerFunc test_ = nullptr;
};

void expectSuccess(const VEXO::Outcome& o) {
  EXPECT_EQ(o.kind, VEXO::Outcome::Success);
  EXPECT_TRUE(o.data.isNull());
}
void expect5005(const VEXO::Outcome& o) {
  EXPECT_EQ(o.kind, VEXO::Outcome::Error);
  EXPECT_EQ(o.code, 5005);
  EXPECT_TRUE(o.data.isNull());
}

TEST_F(TestMethod, SetsTheRequestOnAFreshObjectInOrderAndSends) {
  expectSuccess(test(R"({"enable": true, "server": "10.0.0.9", "port": 6514,
                         "protocol": "tcp", "ssl": true, "format": "ietf",
                         "server_type": "ip"})"));
  EXPECT_EQ(FakeStoreCalls(), sent("10.0.0.9", 6514, 0, 1, 1));
  EXPECT_EQ(vexotest::FakeStoreConstructed(), 1);
  EXPECT_TRUE(vexotest::CapturedLog().empty());
}

TEST_F(TestMethod, ConversionsOfEachParameter) {
  struct Case {
    const char* label;
    const char* params;
    Strings calls;
  } cases[] = {
      {"defaults when only the type is given", R"({"server_type": "ip"})", sent("", 0, 1, 0, 0)},
      {"udp is mode 1", R"({"server_type": "ip", "protocol": "udp"})", sent("", 0, 1, 0, 0)},
      {"only exact tcp is mode 0", R"({"server_type": "ip", "protocol": "TCP"})",
       sent("", 0, 1, 0, 0)},
      {"bsd is format 0", R"({"server_type": "ip", "format": "bsd"})", sent("", 0, 1, 0, 0)},
      {"only exact ietf is format 1", R"({"server_type": "ip", "format": "Ietf"})",
       sent("", 0, 1, 0, 0)},
      {"ssl false", R"({"server_type": "ip", "ssl": false})", sent("", 0, 1, 0, 0)},
      {"port out of range passed unchanged", R"({"server_type": "ip", "port": 70000})",
       sent("", 70000, 1, 0, 0)},
      {"negative port passed unchanged", R"({"server_type": "ip", "port": -1})",
       sent("", -1, 1, 0, 0)},
      {"ip server text unchecked", R"({"server_type": "ip", "server": "not an address"})",
       sent("not an address", 0, 1, 0, 0)},
      {"enable and level_filter are not read",
       R"({"server_type": "ip", "enable": false, "level_filter": "err"})", sent("", 0, 1, 0, 0)},
  };
  for (const Case& c : cases) {
    vexotest::ResetFakeStore();
    expectSuccess(test(c.params));
    EXPECT_EQ(FakeStoreCalls(), c.calls) << c.label;
  }
}

TEST_F(TestMethod, SendFailureAnswers5005AndLogsOnce) {
  FakeStore().sendResult = -1;
  expect5005(test(R"({"server": "192.0.2.1", "server_type": "ip"})"));
  EXPECT_EQ(FakeStoreCalls(), sent("192.0.2.1", 0, 1, 0, 0));
  EXPECT_EQ(vexotest::ModuleLogTexts(), Strings{kSendFailed});
  ASSERT_EQ(vexotest::CapturedLog().size(), 1u);
  EXPECT_EQ(vexotest::CapturedLog()[0].priority, 3);
}

TEST_F(TestMethod, ZeroOrMoreFromTheStoreIsSuccess) {
  FakeStore().sendResult = 7;
  expectSuccess(test(R"({"server_type": "ip"})"));
  EXPECT_TRUE(vexotest::CapturedLog().empty());
}

// Server types that are refused before any store call: 5005 with nothing logged.
TEST_F(TestMethod, UnacceptableServerAnswers5005WithoutStoreOrLog) {
  const char* const cases[] = {
      R"({"server": "10.0.0.1"})",
      R"({"server": "10.0.0.1", "server_type": ""})",
      R"({"server": "10.0.0.1", "server_type": "IP"})",
      R"({"server": "localhost", "server_type": "Name"})",
      R"({"server": "localhost", "server_type": "FQDN"})",
      R"({"server": "10.0.0.1", "server_type": "ipv4"})",
      R"({"server": "10.0.0.1", "server_type": " ip"})",
  };
  for (const char* params : cases) {
    vexotest::ResetFakeStore();
    vexotest::ClearLog();
    expect5005(test(params));
    EXPECT_TRUE(FakeStoreCalls().empty()) << params;
    EXPECT_TRUE(vexotest::CapturedLog().empty()) << params;
  }
}

// Every JSON type in "server_type": only the string "ip" passes; none makes the handler throw.
TEST_F(TestMethod, EveryJsonTypeInServerType) {
  const char* const refused[] = {"null",     "true", "false", "0",        "1",  "-3",
                                 "1.5",      "\"\"", "[]",    "[\"ip\"]", "{}", "{\"ip\": true}",
                                 "\"name \""};
  for (const char* value : refused) {
    vexotest::ResetFakeStore();
    std::string params = std::string(R"({"server": "10.0.0.1", "server_type": )") + value + "}";
    expect5005(test(params));
    EXPECT_TRUE(FakeStoreCalls().empty()) << value;
  }
  expectSuccess(test(R"({"server": "10.0.0.1", "server_type": "ip"})"));
}

// The check refuses these before the handler runs; called directly, the handler answers as
// the check would instead of letting the JSON library throw.
TEST_F(TestMethod, UnconvertibleParametersAreRefusedLikeTheCheck) {
  struct Case {
    const char* params;
    const char* name;
  } cases[] = {{R"({"server_type": "ip", "server": []})", "server"},
               {R"({"server_type": "ip", "port": "514"})", "port"},
               {R"({"server_type": "ip", "port": 1e12})", "port"},
               {R"({"server_type": "ip", "protocol": {}})", "protocol"},
               {R"({"server_type": "ip", "ssl": "yes"})", "ssl"},
               {R"({"server_type": "ip", "format": [1]})", "format"}};
  for (const Case& c : cases) {
    vexotest::ResetFakeStore();
    VEXO::Outcome o = test(c.params);
    EXPECT_EQ(o.kind, VEXO::Outcome::Error) << c.params;
    EXPECT_EQ(o.code, 120) << c.params;
    EXPECT_EQ(o.data, J(std::string(R"({"name": ")") + c.name + R"(", "reason": "type"})"));
    EXPECT_TRUE(FakeStoreCalls().empty()) << c.params;
  }
}

TEST_F(TestMethod, NamesMustResolve) {
  if (!resolver().ready()) GTEST_SKIP() << resolver().error();
  struct Case {
    const char* type;
    const char* server;
    bool accepted;
  } cases[] = {
      {"name", "localhost", true},
      {"fqdn", "localhost", true},
      {"name", "multi.vexo.test", true},
      {"fqdn", "multi.vexo.test", true},
      {"name", "no-such-host.invalid", false},
      {"fqdn", "no-such-host.invalid", false},
      {"name", "", false},
      {"fqdn", "", false},
      // No host names, whatever a resolver would make of them.
      {"name", "0x7f.0.0.1", false},
      {"fqdn", "256.0.0.1", false},  // in the hosts file, all the same
      {"name", "1.2.3.4.5", false},
      {"name", "127.0.0.1", true},  // an address resolves to itself
  };
  for (const Case& c : cases) {
    vexotest::ResetFakeStore();
    vexotest::ClearLog();
    std::string params =
        std::string(R"({"server_type": ")") + c.type + R"(", "server": ")" + c.server + R"("})";
    VEXO::Outcome o = test(params);
    if (c.accepted) {
      expectSuccess(o);
      EXPECT_EQ(FakeStoreCalls(), sent(c.server, 0, 1, 0, 0)) << params;
    } else {
      expect5005(o);
      EXPECT_TRUE(FakeStoreCalls().empty()) << params;
    }
    EXPECT_TRUE(vexotest::CapturedLog().empty()) << params;
  }
}

// A name server that never answers: the check refuses within the lookup's bound (set to
// one second here; five by default) and nothing is sent.
TEST_F(TestMethod, SilentResolverRefusesWithinTheLookupBound) {
  if (!resolver().ready()) GTEST_SKIP() << resolver().error();
  ASSERT_TRUE(resolver().MakeServerSilent());
  VEXONetLookupTimeoutSet(1000);
  auto start = std::chrono::steady_clock::now();
  expect5005(test(R"({"server_type": "fqdn", "server": "silent.vexo.test"})"));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  VEXONetLookupTimeoutSet(0);
  EXPECT_LT(elapsed, 3000);
  EXPECT_TRUE(FakeStoreCalls().empty());
  EXPECT_TRUE(vexotest::CapturedLog().empty());
}

}  // namespace
