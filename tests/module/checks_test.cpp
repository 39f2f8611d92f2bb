// The request checks of "set" and "test", through the module's check table: one table of
// cases, each with what each check answers, in the order in which faults are looked for.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fake_store.h"
#include "module_loader.h"

namespace {

using vexotest::J;

// A refusal (error 120 with {"name", "reason"}), or acceptance when name is nullptr.
struct Verdict {
  // A null name is the whole mark of acceptance: expectVerdict branches on it alone and then
  // leaves the reason unread. For a refusal both fields must be set, because both are copied into
  // the expected JSON.
  const char* name;
  const char* reason;
};
constexpr Verdict kAccepted{nullptr, nullptr};

// One request judged by both checks. The two verdicts are kept apart because "test" does not judge
// level_filter: with protocol "UDP" and level_filter 3, "set" reports the type of level_filter,
// while "test" goes on to the lists and reports the condition on protocol.
struct CheckCase {
  // Ends up as the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* label;
  const char* params;
  Verdict set;
  Verdict test;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

// Rows with several faults pin the order of judging: a missing enable first, then types, then the
// lists of allowed words. With protocol "x", format "y" and port 1.5, the answer is the type of
// port although both words are outside their lists. With the port fault gone, protocol is reported
// before format. A new row needs the verdict of both checks.
const CheckCase kCases[] = {
    // The outcome tables, row by row.
    {"EnableMissing", R"({"server": "a"})", {"enable", "required"}, {"enable", "required"}},
    {"EnableNotBoolean", R"({"enable": 1})", {"enable", "type"}, {"enable", "type"}},
    {"EnableString", R"({"enable": "yes"})", {"enable", "type"}, {"enable", "type"}},
    {"ServerNotString", R"({"enable": true, "server": 5})", {"server", "type"}, {"server", "type"}},
    {"PortNotInteger", R"({"enable": true, "port": "514"})", {"port", "type"}, {"port", "type"}},
    {"ProtocolNotString",
     R"({"enable": true, "protocol": 0})",
     {"protocol", "type"},
     {"protocol", "type"}},
    {"SslNotBoolean", R"({"enable": true, "ssl": "true"})", {"ssl", "type"}, {"ssl", "type"}},
    {"FormatNotString",
     R"({"enable": true, "format": []})",
     {"format", "type"},
     {"format", "type"}},
    {"LevelFilterNotString",
     R"({"enable": true, "level_filter": {}})",
     {"level_filter", "type"},
     kAccepted},
    {"ProtocolOutsideList",
     R"({"enable": true, "protocol": "sctp"})",
     {"protocol", "condition"},
     {"protocol", "condition"}},
    {"FormatOutsideList",
     R"({"enable": true, "format": "json"})",
     {"format", "condition"},
     {"format", "condition"}},
    {"EverythingRight",
     R"({"enable": true, "server": "h", "port": 514, "protocol": "tcp", "ssl": true,
         "format": "ietf", "level_filter": "err", "server_type": "fqdn"})",
     kAccepted, kAccepted},
    // Which fault wins.
    {"MissingEnableBeforeEveryOtherFault",
     R"({"server": 1, "port": "x", "protocol": "sctp"})",
     {"enable", "required"},
     {"enable", "required"}},
    {"MissingEnableWithEverythingElseRight",
     R"({"server": "a", "port": 514, "protocol": "udp", "ssl": false, "format": "bsd",
         "server_type": "ip"})",
     {"enable", "required"},
     {"enable", "required"}},
    {"NullEnableIsAType", R"({"enable": null})", {"enable", "type"}, {"enable", "type"}},
    {"NullOptionalIsAType",
     R"({"enable": true, "server": null})",
     {"server", "type"},
     {"server", "type"}},
    {"FaultsJudgedWhenDisabling",
     R"({"enable": false, "ssl": 1})",
     {"ssl", "type"},
     {"ssl", "type"}},
    {"TypeFaultBeforeListFault",
     R"({"enable": true, "protocol": "x", "port": 1.5})",
     {"port", "type"},
     {"port", "type"}},
    {"PortTypeBeforeBothLists",
     R"({"enable": true, "protocol": "x", "format": "y", "port": 1.5})",
     {"port", "type"},
     {"port", "type"}},
    {"ProtocolListBeforeFormatList",
     R"({"enable": true, "format": "x", "protocol": "x"})",
     {"protocol", "condition"},
     {"protocol", "condition"}},
    {"LaterTypeFaultBeforeEarlierListFault",
     R"({"enable": true, "protocol": "UDP", "level_filter": 3})",
     {"level_filter", "type"},
     {"protocol", "condition"}},
    {"FormatListIsExactCase",
     R"({"enable": true, "format": "IETF"})",
     {"format", "condition"},
     {"format", "condition"}},
    {"ProtocolListIsExactCase",
     R"({"enable": true, "protocol": "TCP"})",
     {"protocol", "condition"},
     {"protocol", "condition"}},
    // What is accepted.
    {"OnlyEnableTrue", R"({"enable": true})", kAccepted, kAccepted},
    {"OnlyEnableFalse", R"({"enable": false})", kAccepted, kAccepted},
    {"NoTiesBetweenParameters", R"({"enable": true, "ssl": true, "protocol": "tcp"})", kAccepted,
     kAccepted},
    {"AnyIntegerPort", R"({"enable": true, "port": -70000})", kAccepted, kAccepted},
    {"BigPort", R"({"enable": true, "port": 2147483647})", kAccepted, kAccepted},
    {"EmptyStrings", R"({"enable": true, "server": "", "level_filter": ""})", kAccepted, kAccepted},
    {"FormatWithoutProtocol", R"({"enable": true, "format": "ietf"})", kAccepted, kAccepted},
    {"ProtocolWithoutFormat", R"({"enable": true, "protocol": "udp"})", kAccepted, kAccepted},
    {"AppFilterNeverJudged", R"({"enable": true, "app_filter": "everything"})", kAccepted,
     kAccepted},
    {"AppFilterArray", R"({"enable": true, "app_filter": [true]})", kAccepted, kAccepted},
    {"ServerTypeNeverJudged", R"({"enable": true, "server_type": [1]})", kAccepted, kAccepted},
};

class Checks : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no table is looked up in a
    // module that did not open. The text of dlerror is read at once, before another dl call can
    // replace it.
    ASSERT_TRUE(module_.loaded()) << dlerror();
    // The checks never call the store, refused or not: the recording fake shows it.
    vexotest::ResetFakeStore();
  }

  // Runs the check of `method` on the case's parameters and compares with `expected`.
  void expectVerdict(const char* method, const Verdict& expected) {
    // The lookup matches API, method and version 1, and gives nullptr when no row fits. The
    // assertion below then ends the test before a null pointer is called.
    APICheckFunc check = module_.check("VEXO.Core.SyslogClient", method);
    ASSERT_NE(check, nullptr);
    VEXO::Outcome outcome;
    bool passed = vexotest::CallCheck(check, J(GetParam().params), &outcome);
    // Placed before the branch so that it holds for accepted and refused requests alike.
    EXPECT_TRUE(vexotest::FakeStoreCalls().empty());
    if (expected.name == nullptr) {
      EXPECT_TRUE(passed);
      EXPECT_EQ(outcome.kind, VEXO::Outcome::None);  // the response is left untouched
      return;
    }
    EXPECT_FALSE(passed);
    // Fatal, because the code and data compared below mean something only when the outcome is an
    // error.
    ASSERT_EQ(outcome.kind, VEXO::Outcome::Error);
    EXPECT_EQ(outcome.code, 120);
    Json::Value reason(Json::objectValue);
    reason["name"] = expected.name;
    reason["reason"] = expected.reason;
    // The whole object is compared, so an extra member fails as surely as a wrong one.
    // EnableMissing, for example, must give exactly name "enable" and reason "required".
    EXPECT_EQ(outcome.data, reason);
  }

  // Opened when the fixture is built and closed when it is destroyed, which keeps the function
  // pointer taken in expectVerdict valid for the length of the test.
  vexotest::ModuleHandle module_;
};

TEST_P(Checks, SetRefusesTheFirstFaultOrAccepts) { expectVerdict("set", GetParam().set); }

TEST_P(Checks, TestRefusesTheFirstFaultOrAccepts) { expectVerdict("test", GetParam().test); }

// Both tests above run over the whole table, so one row yields two tests, one for each method,
// that share the label.
INSTANTIATE_TEST_SUITE_P(Module, Checks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
