// The whole forwarding configuration as one document on a scratch service: "get" shows every
// destination with an etag of what is stored; "apply" makes of it what each state says (a
// table), changes and restarts nothing when nothing changes, refuses a stale etag and every
// malformed request with nothing stored, and a dry run says what would change and stores
// nothing.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "config_api.h"
#include "destinations.h"
#include "destinations_api.h"
#include "host/vexosyslogsetting.h"
#include "json_text.h"
#include "scratch_dir.h"
#include "scratch_service.h"

namespace {

using vexosyslog::Destination;
using vexosyslog::DestinationsReply;

using vexotest::JsonOf;

// A file's version: inode and modification time (a save replaces the file).
std::pair<ino_t, long> versionOf(const std::string& path) {
  // The empty braces zero the struct. The second member, a time in nanoseconds, has no order of
  // its own, so versions can be compared for equality but not for older or newer.
  struct stat st {};
  // A file that is not there has the version {0, 0}, so a file absent both before and after counts
  // as unchanged.
  if (stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, st.st_mtim.tv_nsec};
}

// Every test, and every row of the tables below, gets a fixture object of its own with its own
// scratch directory, so no test builds on what another stored. The tests call the API's functions
// in this process, without the host, and all of them go through the one config_ that SetUp fills
// in.
class ConfigApi : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    // A fatal failure here skips the test's body, but TearDown still runs. The tests rely on what
    // is stored at this point: destination 1 off with the defaults, destination 2 at
    // logs.example.com port 6514 over TCP, and destination 3 as its backup, a bsd destination over
    // UDP.
    ASSERT_TRUE(vexotest::StoreTwoAndItsBackup(config_));
  }
  // Runs before the members are destroyed, so the instance is stopped while its scratch directory
  // still exists. Many tests never start an instance: serviceStop must return 0 for them too.
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }

  // Takes the request as JSON text and returns the reply as it is, refusals included, so that each
  // test checks the code itself.
  DestinationsReply apply(const std::string& params) {
    return vexosyslog::configApply(JsonOf(params), config_);
  }
  // The stored document's destinations by id.
  std::map<int, Json::Value> stored() {
    DestinationsReply got = vexosyslog::configGet(config_);
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a map.
    EXPECT_EQ(got.code, 0);
    std::map<int, Json::Value> byId;
    // The callers index this map with operator[], so an id that is not stored reads as a null
    // value and fails the comparison instead of throwing.
    for (const Json::Value& d : got.data["destinations"]) byId[d["id"].asInt()] = d;
    return byId;
  }

  // Declared before config_, and so destroyed after it; config_ is default-made first and gets its
  // scratch paths only in SetUp.
  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;
};

TEST_F(ConfigApi, GetShowsEveryDestinationWithTheEtagOfWhatIsStored) {
  DestinationsReply got = vexosyslog::configGet(config_);
  ASSERT_EQ(got.code, 0);
  const Json::Value& list = got.data["destinations"];
  // Destination 1 is listed although it is switched off and is kept in another file than the other
  // two.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["enable"], false);
  EXPECT_EQ(list[0]["port"], 514);
  EXPECT_EQ(list[1]["server"], "logs.example.com");
  EXPECT_EQ(list[2]["backup_of"], 2);
  EXPECT_EQ(list[2]["app_filter"].size(), 10u);
  const std::string etag = got.data["etag"].asString();
  EXPECT_EQ(etag.size(), 64u);
  // Reading twice gives the same etag: it depends on what is stored, not on the moment of the
  // request.
  EXPECT_EQ(vexosyslog::configGet(config_).data["etag"], etag);
  // Destination 1 changed by the syslog client's own store: another etag.
  VexoSyslogSetting setting;
  // Loads, edits and saves the settings file without going through configApply. The etag therefore
  // has to be worked out from the files as they are, the settings file among them, and not from
  // what the last apply left.
  ASSERT_EQ(setting.SettingLoad(config_.settingsFile), 0);
  setting.PortSet(1514);
  ASSERT_EQ(setting.SettingSave(config_.settingsFile), 0);
  EXPECT_NE(vexosyslog::configGet(config_).data["etag"], etag);
}

// One row is one apply on what SetUp stored, with what must hold afterwards. The request must
// succeed; requests that are refused belong in the other table.
struct StateCase {
  const char* name;
  const char* params;
  // In ascending order, because the test collects them from a std::map.
  std::vector<int> ids;  // what is stored afterwards
  const char* check;     // "ID.FIELD=JSON" that holds afterwards, or ""
  const char* diff;      // the first change: "ID ACTION FIELDS..." ("" for none)
};
// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// StateCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ConfigStates : public ConfigApi, public ::testing::WithParamInterface<StateCase> {};

// Checks one row in four ways: the ids left, one field of one destination, the first entry of the
// reply's diff, and that "changed" and "etag" agree with the diff and with a fresh get.
TEST_P(ConfigStates, MakeWhatTheStateSays) {
  const StateCase& c = GetParam();
  DestinationsReply r = apply(c.params);
  ASSERT_EQ(r.code, 0) << r.data.toStyledString();
  std::map<int, Json::Value> after = stored();
  std::vector<int> ids;
  for (const auto& entry : after) ids.push_back(entry.first);
  EXPECT_EQ(ids, c.ids);
  const std::string check = c.check;
  if (!check.empty()) {
    // stoi stops at the first character that is no digit, so "2.server=..." gives 2.
    const int id = std::stoi(check);
    // The field lies between the first dot and the first equals sign. In
    // 2.server="logs.example.com" these are at positions 1 and 8, so six characters from position
    // 2 give "server"; the dots in the value come later and do no harm.
    const std::string field =
        check.substr(check.find('.') + 1, check.find('=') - check.find('.') - 1);
    // The part after the equals sign is parsed as JSON, so a row must quote a string, while 514
    // without quotes is compared as a number.
    EXPECT_EQ(after[id][field], JsonOf(check.substr(check.find('=') + 1))) << check;
  }
  std::string first;
  // Only the first entry is compared. The "overridden" row removes destinations 2 and 3 and adds
  // 4, yet its text is just "2 removed"; the list of ids covers the rest.
  if (!r.data["diff"].empty()) {
    const Json::Value& d = r.data["diff"][0];
    first = std::to_string(d["id"].asInt()) + " " + d["action"].asString();
    // An entry without field names adds nothing here, which is why added and removed destinations
    // read "5 added" or "3 removed" with no field after them.
    for (const Json::Value& f : d["fields"]) first += " " + f.asString();
  }
  EXPECT_EQ(first, c.diff);
  // "changed" must be true exactly when the diff has an entry, so a client may go by either.
  EXPECT_EQ(r.data["changed"], !r.data["diff"].empty());
  // The reply's etag is already that of the new state, so a client can send it as if_match in its
  // next apply without another get.
  EXPECT_EQ(r.data["etag"], vexosyslog::configGet(config_).data["etag"]);
}

// The expected diffs follow from what SetUp stored. "replaced" with only the server given puts
// destination 2 from port 6514 and tcp back to 514 and udp, hence "2 changed port transport";
// naming both with their stored values gives no diff. Destination 1 cannot be removed: "deleted"
// and "overridden" leave it in the list, and since it already holds the defaults, deleting it
// changes nothing.
const StateCase kStateCases[] = {
    {"merged changes only the given field",
     R"({"state": "merged", "destinations": [{"id": 2, "port": 7000}]})",
     {1, 2, 3},
     "2.server=\"logs.example.com\"",
     "2 changed port"},
    {"merged adds a new id with the defaults",
     R"({"state": "merged", "destinations": [{"id": 5, "server": "10.0.0.5"}]})",
     {1, 2, 3, 5},
     "5.port=514",
     "5 added"},
    {"replaced takes the defaults for what it omits",
     R"({"state": "replaced", "destinations": [{"id": 2, "server": "logs.example.com"}]})",
     {1, 2, 3},
     "2.transport=\"udp\"",
     "2 changed port transport"},
    {"overridden removes what it does not name",
     R"({"state": "overridden", "destinations": [{"id": 4, "server": "10.0.0.4"}]})",
     {1, 4},
     "4.server=\"10.0.0.4\"",
     "2 removed"},
    {"deleted removes the named",
     R"({"state": "deleted", "destinations": [{"id": 3}]})",
     {1, 2},
     "",
     "3 removed"},
    {"deleted of destination 1 switches it off with the defaults",
     R"({"state": "deleted", "destinations": [{"id": 1}]})",
     {1, 2, 3},
     "1.port=514",
     ""},
    {"deleted of nothing named removes all",
     R"({"state": "deleted", "destinations": []})",
     {1},
     "",
     "2 removed"},
    {"merged sets a destination's time stamp zone",
     R"({"state": "merged", "destinations": [{"id": 3, "time_zone": "utc"}]})",
     {1, 2, 3},
     "3.time_zone=\"utc\"",
     "3 changed time_zone"},
    {"replaced takes the kept facility for what it omits",
     R"({"state": "replaced", "destinations": [{"id": 2, "server": "logs.example.com",
         "port": 6514, "transport": "tcp"}]})",
     {1, 2, 3},
     "2.record_facility=\"kept\"",
     ""},
    {"merged sets a fixed host name",
     R"({"state": "merged", "destinations": [{"id": 2, "host_name": "fixed",
         "host_text": "nas-01.example.net"}]})",
     {1, 2, 3},
     "2.host_text=\"nas-01.example.net\"",
     "2 changed host_name host_text"},
    {"merged of what is stored changes nothing",
     R"({"state": "merged", "destinations": [{"id": 2, "port": 6514, "transport": "tcp"}]})",
     {1, 2, 3},
     "",
     ""},
};
// No name generator is given, so the tests are numbered by their row, and a row put in the middle
// renumbers those after it. The row's own name shows as the parameter in the output.
INSTANTIATE_TEST_SUITE_P(States, ConfigStates, ::testing::ValuesIn(kStateCases));

// A second identical apply changes nothing, saves nothing and leaves the instance that runs.
TEST_F(ConfigApi, IdenticalApplyChangesNothingAndRestartsNothing) {
  // UDP needs no connection, so the instance can run with nothing listening at this port.
  const std::string on =
      R"({"state": "merged", "destinations": [{"id": 2, "enable": true, "server": "127.0.0.1",
          "port": 9, "transport": "udp"}]})";
  DestinationsReply first = apply(on);
  ASSERT_EQ(first.code, 0) << first.data.toStyledString();
  EXPECT_EQ(first.data["restart"], true);
  const pid_t pid = vexosyslog::servicePid(config_);
  // Fatal, because with no instance running the comparisons of the pid below would hold as 0
  // against 0 and prove nothing.
  ASSERT_NE(pid, 0);
  // Both versions are taken after the first apply, which does save. From here on even a rewrite
  // with the same content would show, since a save replaces the file.
  const auto settings = versionOf(config_.settingsFile);
  const auto destinations = versionOf(config_.destinationsFile);
  DestinationsReply again = apply(on);
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.data["changed"], false);
  EXPECT_EQ(again.data["restart"], false);
  EXPECT_EQ(again.data["diff"].size(), 0u);
  // The same pid shows that the instance was left alone, not stopped and started again.
  EXPECT_EQ(vexosyslog::servicePid(config_), pid);
  EXPECT_EQ(versionOf(config_.settingsFile), settings);
  EXPECT_EQ(versionOf(config_.destinationsFile), destinations);
  // A change of a destination that is off renders the same: stored, nothing restarted.
  DestinationsReply off =
      apply(R"({"state": "merged", "destinations": [{"id": 3, "port": 1514}]})");
  ASSERT_EQ(off.code, 0);
  // "changed" speaks of what is stored and "restart" of what the instance runs with, so the one
  // can be true without the other.
  EXPECT_EQ(off.data["changed"], true);
  EXPECT_EQ(off.data["restart"], false);
  EXPECT_EQ(vexosyslog::servicePid(config_), pid);
}

TEST_F(ConfigApi, StaleEtagIsRefusedWithTheCurrentOneAndStoresNothing) {
  // Plays a client that reads the configuration and is then overtaken: the apply on the next line
  // carries no if_match, so it goes through and makes this etag stale.
  const std::string read = vexosyslog::configGet(config_).data["etag"].asString();
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 2, "port": 7000}]})").code, 0);
  const std::string current = vexosyslog::configGet(config_).data["etag"].asString();
  const auto version = versionOf(config_.destinationsFile);
  // The quote just before the closing bracket of the first raw string belongs to the JSON text: it
  // opens the etag's value, and the quote that starts the next raw string closes it.
  DestinationsReply stale = apply(R"({"state": "merged", "if_match": ")" + read +
                                  R"(", "destinations": [{"id": 2, "port": 8000}]})");
  EXPECT_EQ(stale.code, vexosyslog::kStaleEtag);
  // The refusal carries the current etag, which is what a client needs to try again.
  EXPECT_EQ(stale.data["etag"], current);
  EXPECT_EQ(versionOf(config_.destinationsFile), version);
  // 7000 is from the apply that went through; the 8000 of the refused one must not show.
  EXPECT_EQ(stored()[2]["port"], 7000);
  // The same request but for the etag, so the refusal above can only have come from the stale
  // etag.
  DestinationsReply fresh = apply(R"({"state": "merged", "if_match": ")" + current +
                                  R"(", "destinations": [{"id": 2, "port": 8000}]})");
  EXPECT_EQ(fresh.code, 0);
  EXPECT_EQ(stored()[2]["port"], 8000);
}

TEST_F(ConfigApi, DryRunSaysWhatWouldChangeAndStoresNothing) {
  // Destination 2 lives in this file, so an apply that really stored the request would give it
  // another version.
  const auto version = versionOf(config_.destinationsFile);
  DestinationsReply dry = apply(
      R"({"state": "merged", "dry_run": true, "destinations": [{"id": 2, "enable": true,
          "server": "127.0.0.1", "port": 9, "transport": "udp"}]})");
  ASSERT_EQ(dry.code, 0) << dry.data.toStyledString();
  EXPECT_EQ(dry.data["dry_run"], true);
  EXPECT_EQ(dry.data["changed"], true);
  // In a dry run this says that the change would need a restart; that nothing was started is
  // checked below by the pid.
  EXPECT_EQ(dry.data["restart"], true);
  // The engine's verdict on the configuration that would result, although that configuration is
  // never put to use.
  EXPECT_EQ(dry.data["check"]["passed"], true) << dry.data.toStyledString();
  ASSERT_EQ(dry.data["diff"].size(), 1u);
  EXPECT_EQ(dry.data["diff"][0]["before"]["enable"], false);
  EXPECT_EQ(dry.data["diff"][0]["after"]["enable"], true);
  EXPECT_EQ(versionOf(config_.destinationsFile), version);
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  // The etag in a dry run's reply is not that of what is stored, so it is of no use as if_match
  // for the configuration as it stands.
  EXPECT_NE(dry.data["etag"], vexosyslog::configGet(config_).data["etag"]);
}

// A configuration the engine refuses: the dry run says so in the engine's own words.
TEST_F(ConfigApi, DryRunGivesTheEnginesRefusalInItsWords) {
  // Puts a shell script in the engine's place, for this test only, since config_ belongs to the
  // fixture object. The script needs mode 0755 to be run; it prints one line and ends with status
  // 1 whatever it is asked.
  config_.rsyslogd = dir_ / "refusing-rsyslogd";
  vexotest::WriteFile(config_.rsyslogd, "#!/bin/sh\necho 'invalid character in line 7'\nexit 1\n",
                      0755);
  DestinationsReply dry = apply(
      R"({"state": "merged", "dry_run": true, "destinations": [{"id": 2, "enable": true,
          "server": "127.0.0.1", "port": 9, "transport": "udp"}]})");
  // The dry run itself succeeds with code 0. The engine's refusal is part of the answer, under
  // "check", and not an error of the request.
  ASSERT_EQ(dry.code, 0) << dry.data.toStyledString();
  EXPECT_EQ(dry.data["check"]["passed"], false);
  // The script's output follows a fixed introduction, without the line break that echo put at its
  // end.
  EXPECT_EQ(dry.data["check"]["reason"].asString(),
            "rsyslogd refused the configuration: invalid character in line 7");
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
}

// Destination 1 is stored through the syslog client's settings: what its "get" reads.
TEST_F(ConfigApi, DestinationOneIsTheSyslogClientsSettings) {
  // One field of the API can become several settings: "tls" is stored as transport mode 0 with SSL
  // 1, and "ietf" as format 1. No CA is installed here, yet tls is accepted because the
  // destination stays off; the refusal row for a missing CA switches its destination on as well.
  DestinationsReply r = apply(
      R"({"state": "merged", "destinations": [{"id": 1, "server": "192.0.2.1", "port": 5514,
          "transport": "tls", "format": "ietf", "level_filter": "err"}]})");
  ASSERT_EQ(r.code, 0) << r.data.toStyledString();
  VexoSyslogSetting setting;
  ASSERT_EQ(setting.SettingLoad(config_.settingsFile), 0);
  EXPECT_EQ(setting.ServerGet(), "192.0.2.1");
  EXPECT_EQ(setting.PortGet(), 5514);
  EXPECT_EQ(setting.TransModeGet(), 0);
  EXPECT_EQ(setting.SSLGet(), 1);
  EXPECT_EQ(setting.FormatGet(), 1);
  EXPECT_EQ(setting.SeverityStrGet(), "err");
  // The request leaves out "enable", and merged keeps what is not given, so forwarding stays off.
  EXPECT_EQ(setting.ServiceGet(), 0);
}

// Destination 1's wire options have no key in the syslog client's settings: the destinations
// file keeps them, the settings file stays as it was, and the further destinations with it.
TEST_F(ConfigApi, DestinationOnesWireOptionsLeaveTheSettingsFileAlone) {
  // Gives destination 1 a port other than the default before the settings file is read for
  // comparison, so that the later checks also show that this port survives.
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 1, "port": 1514}]})").code, 0);
  const std::string settings = vexotest::ReadFile(config_.settingsFile);
  DestinationsReply r = apply(
      R"({"state": "merged", "destinations": [{"id": 1, "time_zone": "utc",
          "record_facility": "local2", "host_name": "fixed", "host_text": "nas-01"}]})");
  ASSERT_EQ(r.code, 0) << r.data.toStyledString();
  // The whole text is compared, so even a reordered or added key in the settings file would fail.
  EXPECT_EQ(vexotest::ReadFile(config_.settingsFile), settings);
  std::map<int, Json::Value> after = stored();
  EXPECT_EQ(after[1]["time_zone"], "utc");
  EXPECT_EQ(after[1]["record_facility"], "local2");
  EXPECT_EQ(after[1]["host_text"], "nas-01");
  EXPECT_EQ(after[1]["port"], 1514);
  // Destinations 2 and 3 share the file that now also holds destination 1's options, so writing
  // those options must carry the other blocks over.
  EXPECT_EQ(after[2]["server"], "logs.example.com");
  EXPECT_EQ(after[3]["backup_of"], 2);
  // A save of a further destination through the destinations API keeps them.
  ASSERT_EQ(
      vexosyslog::destinationsSet(JsonOf(R"({"destination": {"id": 2, "port": 6600}})"), config_)
          .code,
      0);
  // The reverse direction: saving destination 2 writes the same file and must not drop destination
  // 1's options from it.
  EXPECT_EQ(stored()[1]["record_facility"], "local2");
  // One option alone changes too.
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 1, "host_name": "short"}]})").code,
            0);
  EXPECT_EQ(stored()[1]["host_name"], "short");
  // Back to the defaults: the settings file still as it was.
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 1, "time_zone": "local",
                      "record_facility": "kept"}]})")
                .code,
            0);
  EXPECT_EQ(stored()[1]["time_zone"], "local");
  EXPECT_EQ(vexotest::ReadFile(config_.settingsFile), settings);
}

// Destination 1 over RELP: the syslog client's settings keep TCP (its "get" answers as
// always) and the destinations file's block says relp=1; over TLS the settings keep TLS too.
// Switching from TCP to RELP and back leaves the settings file alone.
TEST_F(ConfigApi, DestinationOneOverRelpKeepsTheSyslogClientsTcp) {
  // Stores tcp first, so that the text read next is the one that the change to relp, and later the
  // change back, must leave as it is.
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 1, "server": "192.0.2.1",
                      "transport": "tcp"}]})")
                .code,
            0);
  const std::string settings = vexotest::ReadFile(config_.settingsFile);
  DestinationsReply r =
      apply(R"({"state": "merged", "destinations": [{"id": 1, "transport": "relp"}]})");
  ASSERT_EQ(r.code, 0) << r.data.toStyledString();
  EXPECT_EQ(vexotest::ReadFile(config_.settingsFile), settings);
  // The two lines must follow each other directly, which ties relp=1 to destination 1 and not to
  // some other block of the file.
  EXPECT_NE(vexotest::ReadFile(config_.destinationsFile).find("destination=1\nrelp=1\n"),
            std::string::npos);
  EXPECT_EQ(stored()[1]["transport"], "relp");
  // The destinations API has to combine the two files in the same way as configGet, or it would
  // report tcp here from the settings alone.
  const DestinationsReply list = vexosyslog::destinationsList(config_);
  EXPECT_EQ(list.data["destinations"][0]["transport"], "relp");

  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 1, "transport": "tcp"}]})").code,
            0);
  EXPECT_EQ(vexotest::ReadFile(config_.settingsFile), settings);
  // Back on tcp, destination 1 has nothing left that the settings file cannot hold, so its block
  // is gone altogether and not kept with relp switched off.
  EXPECT_EQ(vexotest::ReadFile(config_.destinationsFile).find("destination=1\n"),
            std::string::npos);
  EXPECT_EQ(stored()[1]["transport"], "tcp");

  // Over TLS (with the server's CA installed): the settings say TLS, the block RELP.
  vexotest::WriteFile(config_.caFile, "a CA file\n");
  ASSERT_EQ(
      apply(R"({"state": "merged", "destinations": [{"id": 1, "transport": "relp-tls"}]})").code,
      0);
  VexoSyslogSetting setting;
  ASSERT_EQ(setting.SettingLoad(config_.settingsFile), 0);
  // The same pair of values as for plain tls: by the settings alone relp-tls cannot be told from
  // tls, and only the destinations file makes the difference.
  EXPECT_EQ(setting.TransModeGet(), 0);
  EXPECT_EQ(setting.SSLGet(), 1);
  EXPECT_EQ(stored()[1]["transport"], "relp-tls");
}

struct RefusalCase {
  const char* name;
  const char* params;
  const char* data;  // the refusal's data
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefusals : public ConfigApi, public ::testing::WithParamInterface<RefusalCase> {};

// Each row must be refused with code 120 and exactly the data given. The etag before and after
// stands for everything stored, so one comparison covers both files.
TEST_P(ConfigRefusals, NameTheDestinationTheFieldAndWhyAndStoreNothing) {
  const RefusalCase& c = GetParam();
  const std::string etag = vexosyslog::configGet(config_).data["etag"].asString();
  DestinationsReply r = apply(c.params);
  EXPECT_EQ(r.code, 120);
  // Compared as parsed JSON, so neither the order of the members nor the line breaks in the table
  // matter, but an extra member in the reply would fail.
  EXPECT_EQ(r.data, JsonOf(c.data)) << r.data.toStyledString();
  EXPECT_EQ(vexosyslog::configGet(config_).data["etag"], etag);
}

// "destination" is null as long as no valid id is known, so id 9 is answered with null and not
// with 9. The limits are tried just outside their ends: 479 and 65508 on destination 3 (udp),
// 1048577 on destination 2 (tcp). 65507 is the most that one IPv4 datagram carries: 65535 less 20
// bytes of IP header and 8 of UDP header. When a primary is deleted, the refusal names the backup
// left behind, 3, and not the 2 in the request.
const RefusalCase kRefusals[] = {
    {"no state", R"({"destinations": []})",
     R"({"destination": null, "name": "state", "reason": "required"})"},
    {"a state of another tool", R"({"state": "present", "destinations": []})",
     R"({"destination": null, "name": "state",
         "reason": "must be merged, replaced, overridden or deleted"})"},
    {"no list", R"({"state": "merged"})",
     R"({"destination": null, "name": "destinations", "reason": "required"})"},
    {"a destination without id", R"({"state": "merged", "destinations": [{"port": 1}]})",
     R"({"destination": null, "name": "id", "reason": "required"})"},
    {"an id past 8", R"({"state": "merged", "destinations": [{"id": 9}]})",
     R"({"destination": null, "name": "id", "reason": "must be 1 to 8"})"},
    {"an id twice", R"({"state": "merged", "destinations": [{"id": 2}, {"id": 2}]})",
     R"({"destination": 2, "name": "id", "reason": "names this destination twice"})"},
    {"an unknown field", R"({"state": "merged", "destinations": [{"id": 2, "host": "x"}]})",
     R"({"destination": 2, "name": "host", "reason": "unknown field"})"},
    {"a port of another type", R"({"state": "merged", "destinations": [{"id": 2, "port": "1"}]})",
     R"({"destination": 2, "name": "port", "reason": "type"})"},
    {"a server that is no name",
     R"({"state": "merged", "destinations": [{"id": 2, "server": "a b"}]})",
     R"({"destination": 2, "name": "server", "reason": "is not a host name or an address"})"},
    {"destination 1 as a backup",
     R"({"state": "merged", "destinations": [{"id": 1, "backup_of": 2}]})",
     R"({"destination": 1, "name": "backup_of", "reason": "destination 1 is no backup of another"})"},
    {"a time zone by its name",
     R"({"state": "merged", "destinations": [{"id": 2, "time_zone": "Europe/Paris"}]})",
     R"({"destination": 2, "name": "time_zone", "reason": "must be local or utc"})"},
    {"a facility that is no local one",
     R"({"state": "merged", "destinations": [{"id": 1, "record_facility": "auth"}]})",
     R"({"destination": 1, "name": "record_facility", "reason":
         "must be kept, local0, local1, local2, local3, local4, local5, local6 or local7"})"},
    {"a host name kind of another tool",
     R"({"state": "merged", "destinations": [{"id": 2, "host_name": "hostname"}]})",
     R"({"destination": 2, "name": "host_name", "reason": "must be device, short, fqdn or fixed"})"},
    {"a fixed host name without its text",
     R"({"state": "merged", "destinations": [{"id": 1, "host_name": "fixed"}]})",
     R"({"destination": 1, "name": "host_text",
         "reason": "must be a host name or an address when host_name is fixed"})"},
    {"a fixed host name that is no name",
     R"({"state": "merged", "destinations": [{"id": 3, "host_name": "fixed",
         "host_text": "nas 01%msg%"}]})",
     R"({"destination": 3, "name": "host_text",
         "reason": "must be a host name or an address when host_name is fixed"})"},
    {"numbers on a bsd destination",
     R"({"state": "merged", "destinations": [{"id": 3, "sequence": true}]})",
     R"j({"destination": 3, "name": "sequence",
         "reason": "needs the ietf format (a bsd record has no structured data)"})j"},
    {"a largest record below what every receiver takes",
     R"({"state": "merged", "destinations": [{"id": 3, "max_record_bytes": 479}]})",
     R"({"destination": 3, "name": "max_record_bytes",
         "reason": "must be null or 480 to 65507 for udp"})"},
    {"a largest record past one datagram",
     R"({"state": "merged", "destinations": [{"id": 3, "max_record_bytes": 65508}]})",
     R"({"destination": 3, "name": "max_record_bytes",
         "reason": "must be null or 480 to 65507 for udp"})"},
    {"a largest record past a stream's",
     R"({"state": "merged", "destinations": [{"id": 2, "max_record_bytes": 1048577}]})",
     R"({"destination": 2, "name": "max_record_bytes",
         "reason": "must be null or 480 to 1048576 for tcp"})"},
    {"a source address that is a name",
     R"({"state": "merged", "destinations": [{"id": 3, "source_address": "nas-01"}]})",
     R"({"destination": 3, "name": "source_address",
         "reason": "must be an IPv4 or IPv6 address of the device"})"},
    {"a source address that is not the device's",
     R"({"state": "merged", "destinations": [{"id": 3, "source_address": "192.0.2.99"}]})",
     R"({"destination": 3, "name": "source_address",
         "reason": "192.0.2.99 is not one of the device's addresses"})"},
    {"a source address for tcp",
     R"({"state": "merged", "destinations": [{"id": 2, "source_address": "127.0.0.1"}]})",
     R"j({"destination": 2, "name": "source_address", "reason":
         "udp only (the forwarding service binds no tcp or tls connection to a source address)"})j"},
    {"a source address of another type",
     R"({"state": "merged", "destinations": [{"id": 3, "source_address": 1}]})",
     R"({"destination": 3, "name": "source_address", "reason": "type"})"},
    {"switched on without a server",
     R"({"state": "merged", "destinations": [{"id": 5, "enable": true}]})",
     R"({"destination": 5, "name": "server", "reason": "required"})"},
    {"a primary removed from under its backup",
     R"({"state": "deleted", "destinations": [{"id": 2}]})",
     R"({"destination": 3, "name": "backup_of", "reason": "names a destination that does not exist"})"},
    {"TLS without the server's CA",
     R"({"state": "merged", "destinations": [{"id": 2, "enable": true, "transport": "tls"}]})",
     R"({"destination": 2, "name": "transport",
         "reason": "needs the server's CA certificate, which is not installed"})"},
};
INSTANTIATE_TEST_SUITE_P(Refusals, ConfigRefusals, ::testing::ValuesIn(kRefusals));

// An option that holds only with a transport or a format is judged again when that changes.
TEST_F(ConfigApi, WireOptionsAreJudgedAgainWhenTheirTransportOrFormatChanges) {
  // 100000 lies between the two limits, 65507 for udp and 1048576 for tcp, so it is valid only as
  // long as destination 2 stays on a stream transport.
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 2, "format": "ietf",
                      "sequence": true, "max_record_bytes": 100000}]})")
                .code,
            0);
  EXPECT_EQ(stored()[2]["sequence"], true);
  EXPECT_EQ(stored()[2]["max_record_bytes"], 100000);
  // Each row changes one field and leaves the option that depends on it as stored, so the refusal
  // names the option and not the field in the request. The delimiter j is needed where the text
  // itself holds a bracket followed by a quote, which would end a plain raw string.
  const struct {
    const char* params;
    const char* data;
  } kChanges[] = {
      {R"({"state": "merged", "destinations": [{"id": 2, "format": "bsd"}]})",
       R"j({"destination": 2, "name": "sequence",
           "reason": "needs the ietf format (a bsd record has no structured data)"})j"},
      {R"({"state": "merged", "destinations": [{"id": 2, "transport": "udp"}]})",
       R"({"destination": 2, "name": "max_record_bytes",
           "reason": "must be null or 480 to 65507 for udp"})"},
  };
  // A refused apply stores nothing, so the second row meets the same state as the first and their
  // order does not matter.
  for (const auto& change : kChanges) {
    DestinationsReply r = apply(change.params);
    EXPECT_EQ(r.code, 120) << change.params;
    EXPECT_EQ(r.data, JsonOf(change.data)) << r.data.toStyledString();
  }
  // Both changed together with the options they need changed too.
  ASSERT_EQ(apply(R"({"state": "merged", "destinations": [{"id": 2, "format": "bsd",
                      "transport": "udp", "sequence": false, "max_record_bytes": 1472,
                      "source_address": "127.0.0.1"}]})")
                .code,
            0);
  // The request is judged by the state it leads to, not field by field: udp would not go with the
  // stored 100000, but it does with the 1472 given beside it.
  EXPECT_EQ(stored()[2]["max_record_bytes"], 1472);
  // Accepted only because the same request moves the destination to udp; the table above has the
  // same address refused for it over tcp.
  EXPECT_EQ(stored()[2]["source_address"], "127.0.0.1");
  EXPECT_EQ(stored()[2]["sequence"], false);
}

}  // namespace
