// The request check of "set", through the module's check table: its whole outcome table,
// in the order in which faults are looked for, as one table of cases.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "module_handle.h"

namespace {

using vexotest::J;

// Each row pairs a request with the single refusal it must get, or with none. checks_test.cpp has
// a struct of the same name with other fields; the unnamed namespaces keep the two apart if both
// files are linked into one program.
struct CheckCase {
  const char* label;
  // JSON text that the test body parses with J, so a syntax slip shows up as an exception in that
  // one case.
  const char* params;
  const char* name;    // nullptr: accepted
  // Read only when name is set; accepted rows leave it nullptr.
  const char* reason;
};
// Makes GoogleTest print the label of a failing case instead of the bytes of its pointers.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

// The check is looked up in SetUp, so a missing row of the check table fails there and the body
// can call check_ without testing it.
class SetCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    // Must come before the lookup, which calls a function found through the module's handle.
    ASSERT_TRUE(module_.loaded()) << dlerror();
    check_ = module_.check("VEXO.Core.SyslogClient", "set");
    ASSERT_NE(check_, nullptr);
  }
  vexotest::ModuleHandle module_;
  // Points into the module held by module_, and is good only while that stays open.
  APICheckFunc check_ = nullptr;
};

TEST_P(SetCheck, RefusesTheFirstFaultOrAccepts) {
  const CheckCase& c = GetParam();
  VEXO::Outcome outcome;
  // CallCheck uses a new request and response each time, so the outcome holds only what this one
  // call left.
  bool passed = vexotest::CallCheck(check_, J(c.params), &outcome);
  if (c.name == nullptr) {
    EXPECT_TRUE(passed);
    // Passing alone is not enough: an accepting check must also leave the response unanswered,
    // since the handler is still to answer.
    EXPECT_EQ(outcome.kind, VEXO::Outcome::None);
    return;
  }
  EXPECT_FALSE(passed);
  // Stops here on any other kind, because code and data are compared as those of an error.
  ASSERT_EQ(outcome.kind, VEXO::Outcome::Error);
  EXPECT_EQ(outcome.code, 120);
  Json::Value reason(Json::objectValue);
  reason["name"] = c.name;
  reason["reason"] = c.reason;
  // Equality of the whole object also catches members beyond "name" and "reason".
  EXPECT_EQ(outcome.data, reason);
}

// Types of all judged parameters come before the allowed lists: {"protocol": "x", "port": 1.5}
// gives port/type although the protocol is wrong too. Between the lists, protocol comes before
// format, whatever the order in the request. The check does not bound the port, so -70000 is
// accepted here; the handler is what answers 5009 to a port out of range. Labels become test names
// and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Module, SetCheck,
    ::testing::Values(
        // The outcome table, row by row.
        CheckCase{"EnableMissing", R"({"server": "a"})", "enable", "required"},
        CheckCase{"EnableNotBoolean", R"({"enable": 1})", "enable", "type"},
        CheckCase{"ServerNotString", R"({"enable": true, "server": 5})", "server", "type"},
        CheckCase{"PortNotInteger", R"({"enable": true, "port": "514"})", "port", "type"},
        CheckCase{"ProtocolNotString", R"({"enable": true, "protocol": 0})", "protocol", "type"},
        CheckCase{"SslNotBoolean", R"({"enable": true, "ssl": "true"})", "ssl", "type"},
        CheckCase{"FormatNotString", R"({"enable": true, "format": []})", "format", "type"},
        CheckCase{"LevelFilterNotString", R"({"enable": true, "level_filter": {}})",
                  "level_filter", "type"},
        CheckCase{"ProtocolOutsideList", R"({"enable": true, "protocol": "sctp"})", "protocol",
                  "condition"},
        CheckCase{"FormatOutsideList", R"({"enable": true, "format": "json"})", "format",
                  "condition"},
        CheckCase{"EverythingRight",
                  R"({"enable": true, "server": "h", "port": 514, "protocol": "tcp",
                      "ssl": true, "format": "ietf", "level_filter": "err"})",
                  nullptr, nullptr},
        // Which fault wins.
        CheckCase{"MissingEnableBeforeEveryOtherFault",
                  R"({"server": 1, "port": "x", "protocol": "sctp"})", "enable", "required"},
        CheckCase{"NullEnableIsAType", R"({"enable": null})", "enable", "type"},
        CheckCase{"FaultsJudgedWhenDisabling", R"({"enable": false, "ssl": 1})", "ssl", "type"},
        CheckCase{"TypeFaultBeforeListFault", R"({"enable": true, "protocol": "x", "port": 1.5})",
                  "port", "type"},
        CheckCase{"ProtocolListBeforeFormatList",
                  R"({"enable": true, "format": "x", "protocol": "x"})", "protocol", "condition"},
        CheckCase{"LaterTypeFaultBeforeEarlierListFault",
                  R"({"enable": true, "protocol": "UDP", "level_filter": 3})", "level_filter",
                  "type"},
        CheckCase{"ListIsExactCase", R"({"enable": true, "format": "IETF"})", "format",
                  "condition"},
        CheckCase{"NullOptionalIsAType", R"({"enable": true, "server": null})", "server", "type"},
        // What is accepted.
        CheckCase{"OnlyEnableTrue", R"({"enable": true})", nullptr, nullptr},
        CheckCase{"OnlyEnableFalse", R"({"enable": false})", nullptr, nullptr},
        CheckCase{"NoTiesBetweenParameters", R"({"enable": true, "ssl": true, "protocol": "tcp"})",
                  nullptr, nullptr},
        CheckCase{"AnyIntegerPort", R"({"enable": true, "port": -70000})", nullptr, nullptr},
        CheckCase{"BigPort", R"({"enable": true, "port": 2147483647})", nullptr, nullptr},
        CheckCase{"EmptyStrings", R"({"enable": true, "server": "", "level_filter": ""})", nullptr,
                  nullptr},
        CheckCase{"FormatWithoutProtocol", R"({"enable": true, "format": "ietf"})", nullptr,
                  nullptr},
        CheckCase{"ProtocolWithoutFormat", R"({"enable": true, "protocol": "udp"})", nullptr,
                  nullptr},
        CheckCase{"AppFilterNeverJudged", R"({"enable": true, "app_filter": "everything"})",
                  nullptr, nullptr},
        CheckCase{"AppFilterArray", R"({"enable": true, "app_filter": [true]})", nullptr,
                  nullptr}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.label; });

}  // namespace
