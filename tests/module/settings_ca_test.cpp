// "set" with TLS against the fake store and the sandbox root's installed CA file: the CA
// tests and their order, and every JSON type in every parameter of "get" and "set"
// answered without a throw.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_store.h"
#include "log_lines.h"
#include "module_loader.h"
#include "scratch_dir.h"
#include "syslog_capture.h"
#include "vexo/root.h"

namespace {

using vexotest::FakeStore;
using vexotest::FakeStoreCalls;
using vexotest::J;
using Strings = std::vector<std::string>;

const char kApi[] = "VEXO.Core.SyslogClient";
// Joined by the preprocessor, so VEXO_ROOT has to be a string literal. kCAFile is built from this
// string and must stay below it, since globals of one source file are initialised in order of
// definition.
const std::string kCADir = VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys";
const std::string kCAFile = kCADir + "/ca.crt";
const std::string kLoad = "SettingLoad(" VEXO_ROOT "/etc/vexosyslog/client.conf)";
// The opening line of a certificate with a stub of a body and no end line. GoodFileStored shows
// that this much passes the handler's certificate test.
const std::string kHeader = "-----BEGIN CERTIFICATE-----\nMIIB\n";

// Puts the installed CA file in a test's state and restores what was there.
class SettingsCA : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.loaded()) << dlerror();
    set_ = module_.handler(kApi, "set");
    get_ = module_.handler(kApi, "get");
    check_ = module_.check(kApi, "set");
    ASSERT_NE(set_, nullptr);
    std::filesystem::create_directories(kCADir);
    // Kept apart from the content because an empty file and a missing one both leave saved_ empty,
    // and TearDown has to tell them apart.
    hadFile_ = vexotest::Exists(kCAFile);
    if (hadFile_) saved_ = vexotest::ReadFile(kCAFile);
    // Gives the test a known start without a CA file; removing a file that does not exist is no
    // error here.
    std::filesystem::remove(kCAFile);
    vexotest::ResetFakeStore();
    vexotest::ClearLog();
  }
  void TearDown() override {
    std::filesystem::remove(kCAFile);
    if (hadFile_) vexotest::WriteFile(kCAFile, saved_);
    // Counts the settings objects still alive in the fake. Zero means the handlers released what
    // they made, on the error paths too.
    EXPECT_EQ(vexotest::FakeStoreLiveObjects(), 0);
  }
  // Goes straight to the handler without running the check first, so the answers seen through it
  // are the handler's own.
  VEXO::Outcome set(const std::string& params) { return vexotest::CallHandler(set_, J(params)); }

  vexotest::ModuleHandle module_;
  APIHandlerFunc set_ = nullptr;
  APIHandlerFunc get_ = nullptr;
  APICheckFunc check_ = nullptr;
  bool hadFile_ = false;
  std::string saved_;
};

struct CACase {
  const char* label;
  const char* params;
  // Read as a C string, so the content cannot hold a zero byte. An empty string stands for an
  // existing file of no length, which is a different case from nullptr.
  const char* file;  // the installed CA file's content, or nullptr for none
  int loadResult;
  int code;  // 0: success
  Strings log;
  // False shows that the refusal came before the store was touched; true with an error code shows
  // that the failure lay in the store itself.
  bool storeCalled;
  const char* after;  // the CA file afterwards (nullptr: none)
};
void PrintTo(const CACase& c, std::ostream* os) { *os << c.label; }

// The parameter interface is mixed in here and not in SettingsCA, so that the plain fixture still
// serves tests without parameters.
class SetCA : public SettingsCA, public ::testing::WithParamInterface<CACase> {};

TEST_P(SetCA, TestsTheInstalledFileWhenTlsIsAsked) {
  const CACase& c = GetParam();
  // SetUp has removed the file, so a case with nullptr runs without one. The file and the scripted
  // load result must both be in place before the handler is called.
  if (c.file != nullptr) vexotest::WriteFile(kCAFile, c.file);
  FakeStore().loadResult = c.loadResult;
  VEXO::Outcome out = set(c.params);
  if (c.code == 0) {
    EXPECT_EQ(out.kind, VEXO::Outcome::Success);
  } else {
    EXPECT_EQ(out.kind, VEXO::Outcome::Error);
    EXPECT_EQ(out.code, c.code);
    EXPECT_TRUE(out.data.isNull());
  }
  // Compared as a full list, so an empty one asserts silence: a missing file and a file that is no
  // certificate are refused without a log line, while an empty file logs a read failure.
  EXPECT_EQ(vexotest::ModuleLogTexts(), c.log);
  EXPECT_EQ(!FakeStoreCalls().empty(), c.storeCalled);
  if (c.after == nullptr) {
    EXPECT_FALSE(vexotest::Exists(kCAFile));
  } else {
    EXPECT_EQ(vexotest::ReadFile(kCAFile), c.after);
  }
}

// The three bytes are the UTF-8 byte order mark. They stand in a literal of their own, so no
// following character can be taken as part of the last hex escape.
const std::string kWithBom = "\xEF\xBB\xBF" + kHeader;

// The rows fix the order of the steps. Port 65536 without a CA file answers 5009, so the port
// range is tested before the file. A byte order mark is gone even when the load fails with 5001,
// so the file is rewritten before the store is loaded. Turning the service off with ssl true still
// tests the file, and ssl false leaves even a bad one as it was.
INSTANTIATE_TEST_SUITE_P(
    Settings, SetCA,
    ::testing::Values(
        CACase{
            "NoFile5006", R"({"enable": true, "ssl": true})", nullptr, 0, 5006, {}, false, nullptr},
        CACase{"NoFileWhenDisabling5006",
               R"({"enable": false, "ssl": true})",
               nullptr,
               0,
               5006,
               {},
               false,
               nullptr},
        CACase{"PortBeforeCA",
               R"({"enable": true, "ssl": true, "port": 65536})",
               nullptr,
               0,
               5009,
               {},
               false,
               nullptr},
        CACase{"NotACertificate5007",
               R"({"enable": true, "ssl": true})",
               "hello\n",
               0,
               5007,
               {},
               false,
               "hello\n"},
        CACase{"EmptyFile5007",
               R"({"enable": false, "ssl": true})",
               "",
               0,
               5007,
               {"Read CA file failed"},
               false,
               ""},
        CACase{"GoodFileStored",
               R"({"enable": true, "ssl": true})",
               kHeader.c_str(),
               0,
               0,
               {},
               true,
               kHeader.c_str()},
        CACase{"BomStripped",
               R"({"enable": true, "ssl": true})",
               kWithBom.c_str(),
               0,
               0,
               {},
               true,
               kHeader.c_str()},
        CACase{"BomStrippedEvenWhenLoadFails",
               R"({"enable": true, "ssl": true})",
               kWithBom.c_str(),
               -1,
               5001,
               {"Fail to get syslog client setting"},
               true,
               kHeader.c_str()},
        CACase{"TlsOffIgnoresTheFile",
               R"({"enable": true, "ssl": false})",
               "not a cert",
               0,
               0,
               {},
               true,
               "not a cert"},
        CACase{"TlsOffWithoutFile", R"({"enable": true})", nullptr, 0, 0, {}, true, nullptr}),
    [](const ::testing::TestParamInfo<CACase>& info) { return info.param.label; });

TEST_F(SettingsCA, TlsOnIsStoredAsOne) {
  vexotest::WriteFile(kCAFile, kHeader);
  EXPECT_EQ(set(R"({"enable": true, "ssl": true})").kind, VEXO::Outcome::Success);
  Strings calls = FakeStoreCalls();
  // Guards the index below. Position 8 is the ninth recorded call, so a store call added or moved
  // ahead of SSLSet breaks this test even if the stored value is right.
  ASSERT_GE(calls.size(), 9u);
  EXPECT_EQ(calls[8], "SSLSet(1)");
}

// Every JSON type in every parameter: called directly (as if no check ran) and through the
// check as the host dispatches. No call may throw; each answers exactly once.
struct TypeCase {
  const char* param;
  const char* value;
  // Covers the direct call alone. On the checked path the test asks just that something is
  // answered, since the check may refuse a value that the handler would convert.
  int direct;  // the handler's answer when called directly: 0 success, else the code
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.param << "=" << c.value; }

class EveryJsonType : public SettingsCA, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(EveryJsonType, NeverThrows) {
  // Needed for the ssl cases: a value that converts to true would otherwise end in 5006 for the
  // missing file and hide the conversion under test.
  vexotest::WriteFile(kCAFile, kHeader);
  const TypeCase& c = GetParam();
  Json::Value params = J(R"({"enable": true})");
  // For the parameter enable this replaces the true set above; for the others it adds a second
  // member.
  params[c.param] = J(c.value);

  VEXO::Outcome direct;
  ASSERT_NO_THROW(direct = vexotest::CallHandler(set_, params));
  if (c.direct == 0) {
    EXPECT_EQ(direct.kind, VEXO::Outcome::Success);
  } else {
    EXPECT_EQ(direct.kind, VEXO::Outcome::Error);
    EXPECT_EQ(direct.code, c.direct);
    if (c.direct == 120) {
      // Names the top-level parameter even when the fault lies deeper: a vault member of the wrong
      // type is reported as app_filter. The empty call list shows that types are settled before
      // the store is used.
      EXPECT_EQ(direct.data, J(std::string(R"({"name": ")") + c.param + R"(", "reason": "type"})"));
      EXPECT_TRUE(FakeStoreCalls().empty());
    }
  }

  // Drops the calls and settings of the direct run, so that the second pass starts from a fresh
  // store.
  vexotest::ResetFakeStore();
  VEXO::Outcome checked;
  bool passed = false;
  // A refusal leaves the check's own answer in `checked`; otherwise the handler's answer
  // overwrites it. Either way the kind must differ from None at the end.
  ASSERT_NO_THROW(passed = vexotest::CallCheck(check_, params, &checked));
  if (passed) {
    ASSERT_NO_THROW(checked = vexotest::CallHandler(set_, params));
  }
  EXPECT_NE(checked.kind, VEXO::Outcome::None);

  VEXO::Outcome got;
  ASSERT_NO_THROW(got = vexotest::CallHandler(get_, params));
  EXPECT_EQ(got.kind, VEXO::Outcome::Success);
}

// What the JSON library converts without throwing is converted as it converts; the rest is
// refused the way the check refuses a wrong type.
std::vector<TypeCase> typeCases() {
  const char* values[] = {"null",    "true", "false", "0",          "1",
                          "-1",      "2.5",  "1e20",  "4294967295", "\"\"",
                          "\"tcp\"", "[]",   "[1]",   "{}",         "{\"fabric\": 1}"};
  enum Kind { Bool, Int, String, AppFilter };
  struct Param {
    const char* name;
    Kind kind;
  };
  const Param params[] = {{"enable", Bool},
                          {"server", String},
                          {"port", Int},
                          {"protocol", String},
                          {"ssl", Bool},
                          {"format", String},
                          {"level_filter", String},
                          {"app_filter", AppFilter}};
  std::vector<TypeCase> cases;
  for (const Param& p : params) {
    for (const char* v : values) {
      // The first character is enough to tell the JSON type apart, provided the texts in the table
      // have no leading blank.
      std::string value = v;
      bool container = value[0] == '[' || value[0] == '{';
      bool text = value[0] == '"';
      int direct = 0;
      switch (p.kind) {
        case Bool:
          direct = container || text ? 120 : 0;
          break;
        case String:
          direct = container ? 120 : 0;
          break;
        case Int:
          // Whole numbers that fit an int get through: 2.5 has a fraction, while 1e20 and
          // 4294967295 exceed 2147483647. null, true and false convert to 0 or 1 and succeed. -1
          // is a good int, so it passes the type test and fails the range test with 5009.
          if (container || text || value == "2.5" || value == "1e20" || value == "4294967295") {
            direct = 120;
          } else if (value == "-1") {
            direct = 5009;
          }
          break;
        case AppFilter:
          direct = value == "null" || value[0] == '{' ? 0 : 120;
          break;
      }
      // The case keeps bare pointers. They outlive this function because they point at string
      // literals, not at the local `value`.
      cases.push_back({p.name, v, direct});
    }
  }
  // A member of "app_filter" of each type.
  const char* members[] = {R"({"vault": "yes"})", R"({"vault": [true]})", R"({"vault": {}})",
                           R"({"vault": 1e300})", R"({"vault": null, "x": {}})"};
  // Matched by index with the texts above. A string, array or object under vault is refused; 1e300
  // converts to true and null to false. In the last text the object under "x" does no harm,
  // because unknown names are not judged.
  const int memberAnswers[] = {120, 120, 120, 0, 0};
  for (size_t i = 0; i < sizeof(members) / sizeof(members[0]); ++i) {
    cases.push_back({"app_filter", members[i], memberAnswers[i]});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryJsonType, ::testing::ValuesIn(typeCases()),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                           // The index keeps names unique, since a parameter occurs once per
                           // value, and the values hold characters that test names may not
                           // contain. Port with null, after two parameters of 15 values, becomes
                           // port_30.
                           return std::string(info.param.param) + "_" + std::to_string(info.index);
                         });

}  // namespace
