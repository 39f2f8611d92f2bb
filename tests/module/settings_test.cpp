// The "get" and "set" handlers of the built module against the recording fake store: what
// "set" stores and the service command it gives on the stored file, the encodings both ways, the
// application table, every error code with its log text, and what was or was not called. (Requests
// with "ssl" true touch the sandbox root's CA file: settings_ca_test.cpp.)
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_store.h"
#include "host/vexosyslogsetting.h"
#include "log_lines.h"
#include "module_loader.h"
#include "syslog_capture.h"
#include "vexo/root.h"

namespace {

using vexotest::FakeStore;
using vexotest::FakeStoreCalls;
using vexotest::J;
using Strings = std::vector<std::string>;

const char kApi[] = "VEXO.Core.SyslogClient";
// The text the fake records for a load, path included. Comparing with it proves both that the load
// happened and that it read this file.
const std::string kLoad = "SettingLoad(" VEXO_ROOT "/etc/vexosyslog/client.conf)";
const std::string kSettingsFile = VEXO_ROOT "/etc/vexosyslog/client.conf";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.loaded()) << dlerror();
    get_ = module_.handler(kApi, "get");
    set_ = module_.handler(kApi, "set");
    // Both handlers are asserted here so that the tests can call them without a null test of their
    // own.
    ASSERT_NE(get_, nullptr);
    ASSERT_NE(set_, nullptr);
    vexotest::ResetFakeStore();
    vexotest::ClearLog();
  }
  // Runs after each test of this fixture, so a settings object left alive on an early error return
  // is caught in whichever test took that path.
  void TearDown() override { EXPECT_EQ(vexotest::FakeStoreLiveObjects(), 0); }

  // With no argument the request holds an empty object, which is how a plain "get" is made.
  VEXO::Outcome get(const Json::Value& params = Json::Value(Json::objectValue)) {
    return vexotest::CallHandler(get_, params);
  }
  VEXO::Outcome set(const std::string& params) { return vexotest::CallHandler(set_, J(params)); }

  vexotest::ModuleHandle module_;
  APIHandlerFunc get_ = nullptr;
  APIHandlerFunc set_ = nullptr;
};

// The base for expected answers: tests copy it and switch single keys to true. The members must
// stay complete, because answers are compared as whole objects and a key that is off has to be
// present as false.
const Json::Value kAllFalse = J(
    R"({"fabric": false, "gateway": false, "parcel": false, "webdesk": false,
        "lanshare": false, "diskwire": false, "cardimport": false, "vault": false,
        "offsite": false, "rmc": false})");

// ---- get ----

TEST_F(Settings, GetAnswersTheStoredSettingsInTheApiWords) {
  // A reference, not a copy: the values set through it are what the handler will read back from
  // the store.
  auto& s = FakeStore();
  s.service = 1;
  s.server = "logs.example.com";
  s.port = 6514;
  s.transMode = 0;
  s.ssl = 1;
  s.format = 1;
  s.severity = "err,warning";
  // Stored in the opposite order to the table. The call record below keeps that order, while the
  // answer is an object, in which order has no meaning.
  s.facilities = {"Vault", "Fabric"};
  VEXO::Outcome out = get();
  ASSERT_EQ(out.kind, VEXO::Outcome::Success);
  Json::Value expected = J(R"({"enable": true, "server": "logs.example.com", "port": 6514,
      "protocol": "tcp", "ssl": true, "format": "ietf", "level_filter": "err,warning"})");
  expected["app_filter"] = kAllFalse;
  expected["app_filter"]["fabric"] = true;
  expected["app_filter"]["vault"] = true;
  EXPECT_EQ(out.data, expected);
  // Fixes the sequence as well as the values: the load comes first, then one read for each
  // setting. A second read or a changed order fails here.
  EXPECT_EQ(FakeStoreCalls(),
            (Strings{kLoad, "ServiceGet()=1", "ServerGet()=logs.example.com", "PortGet()=6514",
                     "TransModeGet()=0", "SSLGet()=1", "FormatGet()=1",
                     "SeverityStrGet()=err,warning", "FacilityFilterGet()=Vault,Fabric"}));
  EXPECT_TRUE(vexotest::CapturedLog().empty());
  EXPECT_EQ(vexotest::FakeStoreConstructed(), 1);
}

TEST_F(Settings, GetEncodesTheIntegerSettings) {
  struct Row {
    int service, transMode, ssl, format, port;
    bool enable;
    const char* protocol;
    bool sslOut;
    const char* formatOut;
  };
  // The odd numbers show how values outside the usual ones are read. The switch and ssl count as
  // on for anything but 0, so -1 and 9 are true. Only 0 is "tcp", so 2 and -3 become "udp"; only 1
  // is "ietf", so 2 and -1 become "bsd". The port passes unchanged, even -1 and 70000.
  const Row rows[] = {
      {0, 0, 0, 0, 0, false, "tcp", false, "bsd"},
      {1, 1, 1, 1, 65535, true, "udp", true, "ietf"},
      {-1, 2, -1, 2, -1, true, "udp", true, "bsd"},
      {7, -3, 9, -1, 70000, true, "udp", true, "bsd"},
  };
  for (const Row& row : rows) {
    // Without this the settings and calls of the row before would carry over.
    vexotest::ResetFakeStore();
    auto& s = FakeStore();
    s.service = row.service;
    s.transMode = row.transMode;
    s.ssl = row.ssl;
    s.format = row.format;
    s.port = row.port;
    s.server = "";
    VEXO::Outcome out = get();
    ASSERT_EQ(out.kind, VEXO::Outcome::Success);
    EXPECT_EQ(out.data["enable"], row.enable) << row.service;
    EXPECT_EQ(out.data["protocol"], row.protocol) << row.transMode;
    EXPECT_EQ(out.data["ssl"], row.sslOut) << row.ssl;
    EXPECT_EQ(out.data["format"], row.formatOut) << row.format;
    EXPECT_EQ(out.data["port"], row.port);
    EXPECT_EQ(out.data["server"], "");
    // Catches members beyond the eight expected. A missing one shows up in the comparisons above,
    // since reading it through [] gives null.
    EXPECT_EQ(out.data.size(), 8u);
  }
}

struct AppCase {
  const char* label;
  // Names as the store spells them, in stored order. They differ from the API keys by more than
  // case: DeskShareService answers to the key lanshare.
  std::list<std::string> stored;
  Strings trueKeys;
};
void PrintTo(const AppCase& c, std::ostream* os) { *os << c.label; }

class GetAppFilter : public Settings, public ::testing::WithParamInterface<AppCase> {};

TEST_P(GetAppFilter, TranslatesFacilityNamesToKeys) {
  FakeStore().facilities = GetParam().stored;
  VEXO::Outcome out = get();
  ASSERT_EQ(out.kind, VEXO::Outcome::Success);
  Json::Value expected = kAllFalse;
  // A misspelt key here would add an eleventh member to the expected object and fail the
  // comparison, so the table checks itself.
  for (const std::string& key : GetParam().trueKeys) expected[key] = true;
  EXPECT_EQ(out.data["app_filter"], expected);
  EXPECT_TRUE(vexotest::CapturedLog().empty());
}

// Names are matched exactly, so another case or a blank at either end selects nothing. Unknown,
// empty and repeated names are passed over without an error or a log line, and the answer keeps
// its ten members.
INSTANTIATE_TEST_SUITE_P(
    Settings, GetAppFilter,
    ::testing::Values(
        AppCase{"EmptyListAllFalse", {}, {}},
        AppCase{"AllTenInAnyOrder",
                {"RMC", "OffsiteVault", "Vault", "CardImport", "Diskwire", "DeskShareService",
                 "WebDesk", "ParcelCourier", "Gateway", "Fabric"},
                {"fabric", "gateway", "parcel", "webdesk", "lanshare", "diskwire", "cardimport",
                 "vault", "offsite", "rmc"}},
        AppCase{"EachNameItsKey",
                {"ParcelCourier", "DeskShareService", "OffsiteVault"},
                {"parcel", "lanshare", "offsite"}},
        AppCase{"CaseDiffersMatchesNothing", {"fabric", "VAULT", "rmc"}, {}},
        AppCase{"BlanksAroundMatchNothing", {" Fabric", "Vault ", "\tRMC"}, {}},
        AppCase{"EmptyNameSkipped", {"", "Gateway", ""}, {"gateway"}},
        AppCase{"ListedTwiceSameAsOnce", {"Vault", "Vault"}, {"vault"}},
        AppCase{"UnknownNameSkippedNoEleventhMember", {"Nonesuch", "Fabric"}, {"fabric"}}),
    [](const ::testing::TestParamInfo<AppCase>& info) { return info.param.label; });

TEST_F(Settings, GetLoadFailureAnswers5001AndCallsNoGet) {
  FakeStore().loadResult = -1;
  VEXO::Outcome out = get();
  EXPECT_EQ(out.kind, VEXO::Outcome::Error);
  EXPECT_EQ(out.code, 5001);
  EXPECT_TRUE(out.data.isNull());
  // The load is the sole recorded call: after a failed load no setting is read, so nothing
  // half-filled can reach the answer.
  EXPECT_EQ(FakeStoreCalls(), Strings{kLoad});
  EXPECT_EQ(vexotest::ModuleLogTexts(), Strings{"Fail to load syslog client configuration"});
}

TEST_F(Settings, GetIgnoresWhateverTheRequestCarries) {
  // The answer to an empty request is the yardstick. The store is not reset in between, so a
  // request that changed it would also show up as a difference.
  VEXO::Outcome plain = get();
  const char* requests[] = {
      R"({"enable": "x", "port": [], "app_filter": "all", "server": {"a": 1}})",
      R"({"": null, "level_filter": 1e300, "protocol": false, "ssl": -1})",
  };
  for (const char* params : requests) {
    VEXO::Outcome out = get(J(params));
    EXPECT_EQ(out.kind, plain.kind);
    EXPECT_EQ(out.data, plain.data) << params;
  }
}

// ---- set: what is stored and what the service is told ----

// The stored settings (the last save) in one line; "" when nothing was saved.
std::string storedSettings() {
  // Taken by value before use. The empty test has to come first, because back() on an empty vector
  // is undefined.
  const std::vector<vexotest::FakeStoreScript> saves = vexotest::FakeStoreSaves();
  return saves.empty() ? "" : vexotest::StoredText(saves.back());
}
using Commands = std::vector<vexotest::FakeServiceCommand>;

TEST_F(Settings, SetEnableStoresEveryFieldThenStartsOnTheStoredFile) {
  VEXO::Outcome out = set(
      R"({"enable": true, "server": "logs.example.com", "port": 6514, "protocol": "tcp",
          "ssl": false, "format": "ietf", "level_filter": "err,crit",
          "app_filter": {"vault": true, "fabric": true, "rmc": false}})");
  EXPECT_EQ(out.kind, VEXO::Outcome::Success);
  EXPECT_TRUE(out.data.isNull());
  EXPECT_EQ(vexotest::FakeStoreSavedPaths(), Strings{kSettingsFile});
  // Shows the store's encodings: tcp is 0, ietf is 1, and the facilities come in table order
  // although the request names vault first.
  EXPECT_EQ(storedSettings(),
            "service=1 server=logs.example.com port=6514 trans=0 ssl=0 format=1 "
            "severity=err,crit facilities=Fabric,Vault");
  // One start, given once the file held all of it.
  EXPECT_EQ(vexotest::FakeStoreCommands(), (Commands{{SYSLOG_SERVICE_START, 1}}));
  EXPECT_TRUE(vexotest::CapturedLog().empty());
  EXPECT_EQ(vexotest::FakeStoreConstructed(), 1);
}

TEST_F(Settings, SetEnableWhenAlreadyOnStoresTheDefaultsOfWhatIsAbsentThenRestarts) {
  // Old values are planted so that the test can see them go. Enabling replaces the settings as a
  // whole and does not merge: a parameter left out is stored as its default, so the old server,
  // severity and facility vanish.
  FakeStore().service = 1;
  FakeStore().server = "old.example";
  FakeStore().severity = "err";
  FakeStore().facilities = {"Vault"};
  EXPECT_EQ(set(R"({"enable": true})").kind, VEXO::Outcome::Success);
  EXPECT_EQ(storedSettings(),
            "service=1 server= port=0 trans=1 ssl=0 format=0 severity= facilities=");
  // The switch that was stored before decides the command: already on gives a restart, off gives a
  // start.
  EXPECT_EQ(vexotest::FakeStoreCommands(), (Commands{{SYSLOG_SERVICE_RESTART, 1}}));
}

TEST_F(Settings, SetDisableChangesOnlyTheSwitchAndStops) {
  // Both old states are tried because the command does not depend on them here: turning off gives
  // a stop even when the service was already off.
  for (int stored : {0, 1}) {
    SCOPED_TRACE("stored switch " + std::to_string(stored));
    vexotest::ResetFakeStore();
    FakeStore().service = stored;
    FakeStore().server = "kept.example";
    FakeStore().port = 1514;
    FakeStore().severity = "crit";
    FakeStore().facilities = {"Gateway"};
    EXPECT_EQ(set(R"({"enable": false, "server": "ignored", "port": 99, "protocol": "tcp",
                      "format": "ietf", "level_filter": "err", "app_filter": {"vault": true}})")
                  .kind,
              VEXO::Outcome::Success);
    // The request's values are dropped, not stored: the port stays 1514 and not 99, the protocol
    // stays 1 although "tcp" was sent, and the facility stays Gateway.
    EXPECT_EQ(storedSettings(),
              "service=0 server=kept.example port=1514 trans=1 ssl=0 format=0 severity=crit "
              "facilities=Gateway");
    EXPECT_EQ(vexotest::FakeStoreCommands(), (Commands{{SYSLOG_SERVICE_STOP, 1}}));
    EXPECT_EQ(vexotest::FakeStoreSavedPaths(), Strings{kSettingsFile});
  }
}

// ---- set: encodings ----

struct EncodingCase {
  const char* label;
  // Must be empty or begin with a comma, since the test pastes it straight after the enable member
  // and then closes the object.
  const char* params;  // members beside "enable": true
  const char* stored;  // the fields saved after "service=1 "
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.label; }

class SetEncoding : public Settings, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SetEncoding, StoresTheFieldsInTheStoreWords) {
  // For PortZeroPasses this gives {"enable": true, "port": 0, "ssl": false}.
  VEXO::Outcome out = set(std::string(R"({"enable": true)") + GetParam().params + "}");
  EXPECT_EQ(out.kind, VEXO::Outcome::Success);
  EXPECT_EQ(storedSettings(), std::string("service=1 ") + GetParam().stored);
}

// The handler itself does not refuse an unknown word: "TCP" and "IETF " fall back to the defaults
// 1 and 0. Refusing them is the work of the request check, which these tests bypass. Server and
// level_filter are stored character for character, with their blanks, quotes and unknown words.
INSTANTIATE_TEST_SUITE_P(
    Settings, SetEncoding,
    ::testing::Values(
        EncodingCase{"NothingGivenStoresDefaults", "",
                     "server= port=0 trans=1 ssl=0 format=0 severity= facilities="},
        EncodingCase{"UdpAndBsd", R"(, "protocol": "udp", "format": "bsd", "port": 514)",
                     "server= port=514 trans=1 ssl=0 format=0 severity= facilities="},
        EncodingCase{"OnlyExactTcpAndIetfCount", R"(, "protocol": "TCP", "format": "IETF ")",
                     "server= port=0 trans=1 ssl=0 format=0 severity= facilities="},
        EncodingCase{"ServerAndFilterUnchanged",
                     R"(, "server": " x=\"y\" ", "level_filter": "emerg, bogus", "port": 65535)",
                     "server= x=\"y\"  port=65535 trans=1 ssl=0 format=0 severity=emerg, bogus "
                     "facilities="},
        EncodingCase{"PortZeroPasses", R"(, "port": 0, "ssl": false)",
                     "server= port=0 trans=1 ssl=0 format=0 severity= facilities="}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return info.param.label; });

struct AppFilterCase {
  const char* label;
  const char* appFilter;  // the "app_filter" member's JSON text, or "" for none
  // Joined with commas by the test itself, so it reflects the sequence inside the saved list.
  const char* list;       // the facilities stored, in order
};
void PrintTo(const AppFilterCase& c, std::ostream* os) { *os << c.label; }

class SetAppFilter : public Settings, public ::testing::WithParamInterface<AppFilterCase> {};

TEST_P(SetAppFilter, BuildsTheFacilityListInRowOrder) {
  std::string params = R"({"enable": true)";
  // An empty text leaves the member out altogether, which is another request than one with an
  // explicit null; both must store an empty list.
  if (*GetParam().appFilter != '\0')
    params += std::string(R"(, "app_filter": )") + GetParam().appFilter;
  EXPECT_EQ(set(params + "}").kind, VEXO::Outcome::Success);
  const std::vector<vexotest::FakeStoreScript> saves = vexotest::FakeStoreSaves();
  // Fatal, because the first save is indexed next. It also rules out a second save within one
  // request.
  ASSERT_EQ(saves.size(), 1u);
  std::string list;
  // The comma goes in front of each name but the first, so the list has no trailing comma to allow
  // for.
  for (const std::string& facility : saves[0].facilities)
    list += (list.empty() ? "" : ",") + facility;
  EXPECT_EQ(list, GetParam().list);
}

// A member selects its facility when it converts to true: 2, -1 and 0.5 do, while false, null, 0
// and 0.0 do not. Keys are matched exactly, so "VAULT" is an unknown name, and unknown names may
// hold a string or an array without causing a refusal.
INSTANTIATE_TEST_SUITE_P(
    Settings, SetAppFilter,
    ::testing::Values(
        AppFilterCase{"Missing", "", ""}, AppFilterCase{"Null", "null", ""},
        AppFilterCase{"EmptyObject", "{}", ""},
        AppFilterCase{"TableOrderNotRequestOrder", R"({"vault": true, "fabric": true})",
                      "Fabric,Vault"},
        AppFilterCase{"AllTen",
                      R"({"rmc": true, "offsite": true, "vault": true, "cardimport": true,
                          "diskwire": true, "lanshare": true, "webdesk": true, "parcel": true,
                          "gateway": true, "fabric": true})",
                      "Fabric,Gateway,ParcelCourier,WebDesk,DeskShareService,Diskwire,"
                      "CardImport,Vault,OffsiteVault,RMC"},
        AppFilterCase{"FalseNullZeroLeaveOut",
                      R"({"fabric": false, "gateway": null, "parcel": 0, "webdesk": 0.0,
                          "rmc": true})",
                      "RMC"},
        AppFilterCase{"NonZeroNumbersSelect", R"({"parcel": 2, "vault": -1, "rmc": 0.5})",
                      "ParcelCourier,Vault,RMC"},
        AppFilterCase{"OtherNamesIgnoredWhateverTheirType",
                      R"({"Fabric": true, "VAULT": true, "extra": "x", "": [1], "rmc": true})",
                      "RMC"}),
    [](const ::testing::TestParamInfo<AppFilterCase>& info) { return info.param.label; });

// ---- set: failures ----

struct FailureCase {
  const char* label;
  const char* params;
  // The switch found in the stored settings. When the request enables, 0 leads to a start and 1 to
  // a restart, and so to a different error code if that command fails.
  int storedSwitch;
  // Results the fake returns for the load, the save and the service command. Zero is success; the
  // failing rows use negative values.
  int loadResult, saveResult, enableResult;
  int code;
  Strings log;
  // False belongs to the port rows and proves that the range is tested before a settings object is
  // even made.
  bool read;          // the stored settings were read (a settings object was made)
  const char* saved;  // what was saved, "" when nothing was
  Commands commands;  // the service commands given
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class SetFailure : public Settings, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetFailure, AnswersItsCodeAndStopsThere) {
  const FailureCase& c = GetParam();
  // The script must be complete before the request, since the handler does its load, save and
  // command within the single call below.
  FakeStore().service = c.storedSwitch;
  FakeStore().loadResult = c.loadResult;
  FakeStore().saveResult = c.saveResult;
  FakeStore().enableResult = c.enableResult;
  VEXO::Outcome out = set(c.params);
  EXPECT_EQ(out.kind, VEXO::Outcome::Error);
  EXPECT_EQ(out.code, c.code);
  EXPECT_TRUE(out.data.isNull());
  EXPECT_EQ(vexotest::ModuleLogTexts(), c.log);
  EXPECT_EQ(vexotest::FakeStoreConstructed(), c.read ? 1 : 0);
  // Together with the commands this shows how far the request got: nothing saved and no command
  // after a failed load or save, but both present when the command fails.
  EXPECT_EQ(storedSettings(), c.saved);
  EXPECT_EQ(vexotest::FakeStoreCommands(), c.commands);
}

// What the file holds after a failed start or restart. The switch reads 1 although the service did
// not come up, because the save comes first and is not undone.
const char kSavedH1[] = "service=1 server=h port=1 trans=1 ssl=0 format=0 severity= facilities=";

// The rows follow the handler's steps: port range 5009, load 5001, save 5001, then the command
// with 5002 for start, 5004 for restart and 5003 for stop. Load and save share a code, so the log
// text is what tells them apart. The range is tested even when disabling, where the port would not
// be stored. StopFails keeps port 514 from the fake's own settings, as its request carries none.
INSTANTIATE_TEST_SUITE_P(
    Settings, SetFailure,
    ::testing::Values(
        FailureCase{
            "Port65536", R"({"enable": true, "port": 65536})", 0, 0, 0, 0, 5009, {}, false, "", {}},
        FailureCase{
            "PortMinusOne", R"({"enable": true, "port": -1})", 0, 0, 0, 0, 5009, {}, false, "", {}},
        FailureCase{"PortTestedWhenDisabling",
                    R"({"enable": false, "port": 2147483647})",
                    1,
                    0,
                    0,
                    0,
                    5009,
                    {},
                    false,
                    "",
                    {}},
        FailureCase{"LoadFails",
                    R"({"enable": true, "server": "h", "port": 1})",
                    0,
                    -1,
                    0,
                    0,
                    5001,
                    {"Fail to get syslog client setting"},
                    true,
                    "",
                    {}},
        FailureCase{"SaveFailsServiceUntouched",
                    R"({"enable": true, "server": "h", "port": 1})",
                    0,
                    0,
                    -2,
                    0,
                    5001,
                    {"Fail to write syslog client setting"},
                    true,
                    "",
                    {}},
        FailureCase{"StartFails",
                    R"({"enable": true, "server": "h", "port": 1})",
                    0,
                    0,
                    0,
                    -1,
                    5002,
                    {"Fail to start syslog client service"},
                    true,
                    kSavedH1,
                    {{SYSLOG_SERVICE_START, 1}}},
        FailureCase{"RestartFails",
                    R"({"enable": true, "server": "h", "port": 1})",
                    1,
                    0,
                    0,
                    -1,
                    5004,
                    {"Fail to restart syslog client service"},
                    true,
                    kSavedH1,
                    {{SYSLOG_SERVICE_RESTART, 1}}},
        FailureCase{"StopFails",
                    R"({"enable": false})",
                    1,
                    0,
                    0,
                    -1,
                    5003,
                    {"Fail to stop syslog client service"},
                    true,
                    "service=0 server= port=514 trans=1 ssl=0 format=0 severity= facilities=",
                    {{SYSLOG_SERVICE_STOP, 1}}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

}  // namespace
