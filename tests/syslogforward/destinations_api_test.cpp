// The further destinations' web API on a scratch service: "list" shows destination 1 from the
// syslog client's settings and the stored ones in id order; "set" adds at the lowest free id
// and changes only the fields it is given; "remove" refuses a destination that is another's
// primary; "test" sends to a stored destination; every refusal names the destination, the
// field and why (a table).
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "destinations.h"
#include "destinations_api.h"
#include "json_text.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "status.h"
#include "test_outcome_file.h"

namespace {

using vexosyslog::Destination;
using vexosyslog::DestinationsReply;

using vexotest::JsonOf;

// A whole new destination, switched off (so that applying it starts nothing), with `extra`
// fields added or replaced.
std::string newDestination(const std::string& extra = "") {
  // `extra` is appended after the defaults, and the reader keeps the last of two equal keys. With
  // `"port": "514"` the object holds port 5515 first and then the text "514", which is the one the
  // API sees.
  return R"({"destination": {"enable": false, "server": "127.0.0.1", "port": 5515,
    "transport": "tcp", "format": "ietf", "level_filter": "err", "app_filter": {"vault": true},
    "backup_of": null)" +
         (extra.empty() ? "" : ", " + extra) + "}}";
}

class DestinationsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    vexotest::SetTestOutcomeFile(dir_ / "last-test");
    ASSERT_TRUE(vexotest::StoreTwoAndItsBackup(config_));
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }
  std::vector<Destination> stored() {
    std::vector<Destination> d;
    EXPECT_EQ(vexosyslog::loadDestinations(config_.destinationsFile, &d), 0);
    return d;
  }

  // Declared before `config_`, whose paths SetUp derives from it.
  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;
};

TEST_F(DestinationsApi, ListShowsDestinationOneFirstThenTheStoredInIdOrder) {
  VexoSyslogSetting::Impl first;
  first.server = "first.example.com";
  first.port = 6000;
  // The settings hold the transport in two fields where the list has one word: `transMode` 0
  // together with `ssl` 1 must come out as "tls".
  first.transMode = 0;
  first.ssl = 1;
  ASSERT_TRUE(vexotest::StoreSettings(first, config_.settingsFile));
  DestinationsReply reply = vexosyslog::destinationsList(config_);
  ASSERT_EQ(reply.code, 0);
  // The maximum counts destination 1 too, which leaves ids 2 to 8 for the stored ones.
  EXPECT_EQ(reply.data["max"], 8);
  const Json::Value& list = reply.data["destinations"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["primary"], true);
  EXPECT_EQ(list[0]["server"], "first.example.com");
  EXPECT_EQ(list[0]["transport"], "tls");  // TCP with TLS on
  EXPECT_TRUE(list[0]["backup_of"].isNull());
  // `first` sets no filter of its own, yet the list still shows the ten application keys.
  EXPECT_EQ(list[0]["app_filter"].size(), 10u);
  EXPECT_EQ(list[1]["id"], 2);
  // For a stored destination the key is absent, not false.
  EXPECT_FALSE(list[1].isMember("primary"));
  EXPECT_EQ(list[2]["id"], 3);
  EXPECT_EQ(list[2]["backup_of"], 2);
  EXPECT_EQ(list[2]["transport"], "udp");
}

TEST_F(DestinationsApi, SetAddsAtTheLowestFreeIdAndChangesOnlyWhatItIsGiven) {
  DestinationsReply added = vexosyslog::destinationsSet(JsonOf(newDestination()), config_);
  ASSERT_EQ(added.code, 0) << added.data.toStyledString();
  EXPECT_EQ(added.data["id"], 4);
  DestinationsReply changed =
      vexosyslog::destinationsSet(JsonOf(R"({"destination": {"id": 4, "port": 7000}})"), config_);
  ASSERT_EQ(changed.code, 0) << changed.data.toStyledString();
  const std::vector<Destination> now = stored();
  ASSERT_EQ(now.size(), 3u);
  const Destination& four = now[2];
  EXPECT_EQ(four.id, 4);
  EXPECT_EQ(four.port, 7000);
  EXPECT_EQ(four.server, "127.0.0.1");
  EXPECT_EQ(four.transport, vexosyslog::Transport::Tcp);
  EXPECT_TRUE(four.ietf());
  EXPECT_EQ(four.severity, "err");
  EXPECT_EQ(four.facilities, std::list<std::string>{"Vault"});
}

// A destination's bound on disk: stored and listed as given, null for the service's again;
// one the file system of the queues cannot hold is refused, saying how much it holds.
TEST_F(DestinationsApi, SpoolBoundIsStoredAndCheckedAgainstItsFileSystem) {
  auto set = [&](const std::string& bytes) {
    return vexosyslog::destinationsSet(
        JsonOf(R"({"destination": {"id": 2, "spool_bytes": )" + bytes + "}}"), config_);
  };
  ASSERT_EQ(set("5000000").code, 0);
  EXPECT_EQ(stored()[0].spoolBytes, 5000000);
  EXPECT_EQ(vexosyslog::destinationsList(config_).data["destinations"][1]["spool_bytes"], 5000000);
  const DestinationsReply tooMuch = set("1152921504606846976");  // 2^60
  EXPECT_EQ(tooMuch.code, 120);
  EXPECT_EQ(tooMuch.data["name"], "spool_bytes");
  EXPECT_EQ(tooMuch.data["reason"].asString().rfind(
                "is more than the file system of the queues holds (", 0),
            0u)
      << tooMuch.data.toStyledString();
  EXPECT_EQ(stored()[0].spoolBytes, 5000000);
  ASSERT_EQ(set("null").code, 0);
  EXPECT_EQ(stored()[0].spoolBytes, 0);
  EXPECT_TRUE(
      vexosyslog::destinationsList(config_).data["destinations"][1]["spool_bytes"].isNull());
}

// The same "set" twice: the second is what is stored already, so nothing is saved and no
// command runs (a fleet tool's second run restarts nothing).
TEST_F(DestinationsApi, SetOfWhatIsStoredChangesNothing) {
  struct stat before {};
  ASSERT_EQ(stat(config_.destinationsFile.c_str(), &before), 0);
  DestinationsReply same = vexosyslog::destinationsSet(
      JsonOf(R"({"destination": {"id": 2, "port": 6514, "transport": "tcp"}})"), config_);
  ASSERT_EQ(same.code, 0) << same.data.toStyledString();
  EXPECT_EQ(same.data["changed"], false);
  struct stat after {};
  ASSERT_EQ(stat(config_.destinationsFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  DestinationsReply other =
      vexosyslog::destinationsSet(JsonOf(R"({"destination": {"id": 2, "port": 6515}})"), config_);
  ASSERT_EQ(other.code, 0);
  EXPECT_EQ(other.data["changed"], true);
  EXPECT_EQ(stored()[0].port, 6515);
}

TEST_F(DestinationsApi, RemoveRefusesAPrimaryWhileItHasABackup) {
  DestinationsReply refused = vexosyslog::destinationsRemove(JsonOf(R"({"id": 2})"), config_);
  EXPECT_EQ(refused.code, 120);
  EXPECT_EQ(refused.data, JsonOf(R"({"destination": 2, "name": "id",
                                   "reason": "destination 3 is its backup"})"));
  ASSERT_EQ(vexosyslog::destinationsRemove(JsonOf(R"({"id": 3})"), config_).code, 0);
  ASSERT_EQ(vexosyslog::destinationsRemove(JsonOf(R"({"id": 2})"), config_).code, 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(DestinationsApi, TestSendsToTheStoredDestination) {
  const std::string rx = dir_ / "rx";
  mkdir(rx.c_str(), 0700);
  vexotest::RsyslogReceiver receiver(rx, vexotest::ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(vexosyslog::destinationsSet(JsonOf(newDestination(R"("transport": "udp", "port": )" +
                                                              std::to_string(receiver.port()))),
                                        config_)
                .code,
            0);
  DestinationsReply sent = vexosyslog::destinationsTest(JsonOf(R"({"id": 4})"), config_);
  EXPECT_EQ(sent.code, 0);
  EXPECT_TRUE(sent.data.isNull());
  ASSERT_TRUE(receiver.WaitForRecords(1, 10000));
  EXPECT_EQ(receiver.Records()[0].program, "vexo-syslogclient");
  EXPECT_EQ(vexosyslog::destinationsTest(JsonOf(R"({"id": 7})"), config_).code, 120);
}

// A new destination with its wire options: stored, listed, and kept by a later "set" of
// another field.
TEST_F(DestinationsApi, WireOptionsAreStoredAndListed) {
  DestinationsReply r = vexosyslog::destinationsSet(
      JsonOf(newDestination(R"("sequence": true, "max_record_bytes": 2000)")), config_);
  ASSERT_EQ(r.code, 0) << r.data.toStyledString();
  const int id = r.data["id"].asInt();
  ASSERT_EQ(vexosyslog::destinationsSet(
                JsonOf(R"({"destination": {"id": )" + std::to_string(id) + R"(, "port": 5516}})"),
                config_)
                .code,
            0);
  const Json::Value listed = vexosyslog::destinationsList(config_).data["destinations"];
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3]["sequence"], true);
  EXPECT_EQ(listed[3]["max_record_bytes"], 2000);
  EXPECT_EQ(listed[3]["source_address"], "");
  EXPECT_EQ(listed[3]["port"], 5516);
  // Destination 3 (udp) from one of the device's addresses, and back to none.
  ASSERT_EQ(vexosyslog::destinationsSet(
                JsonOf(R"({"destination": {"id": 3, "source_address": "127.0.0.1"}})"), config_)
                .code,
            0);
  EXPECT_EQ(vexosyslog::destinationsList(config_).data["destinations"][2]["source_address"],
            "127.0.0.1");
  ASSERT_EQ(
      vexosyslog::destinationsSet(
          JsonOf(R"({"destination": {"id": 3, "source_address": "", "max_record_bytes": null}})"),
          config_)
          .code,
      0);
  EXPECT_EQ(vexosyslog::destinationsList(config_).data["destinations"][2]["source_address"], "");
}

struct Refusal {
  const char* label;
  const char* method;  // "set" or "remove"
  // A string and not a pointer like its neighbours, because `newDestination` builds some of the
  // values at run time and the table has to own them.
  std::string params;
  const char* expected;  // the refusal's data
};

// Inherits the fixture, so each row runs against its own freshly stored 2 and 3.
class DestinationsRefusal : public DestinationsApi,
                            public ::testing::WithParamInterface<Refusal> {};

TEST_P(DestinationsRefusal, NamesTheDestinationTheFieldAndWhy) {
  const Refusal& r = GetParam();
  const std::vector<Destination> before = stored();
  DestinationsReply reply = std::string(r.method) == "set"
                                ? vexosyslog::destinationsSet(JsonOf(r.params), config_)
                                : vexosyslog::destinationsRemove(JsonOf(r.params), config_);
  EXPECT_EQ(reply.code, 120);
  EXPECT_EQ(reply.data, JsonOf(r.expected)) << reply.data.toStyledString();
  EXPECT_EQ(stored().size(), before.size());  // nothing stored
}

const Refusal kRefusals[] = {
    {"NoDestination", "set", "{}", R"({"destination": null, "name": "destination",
      "reason": "required"})"},
    {"UnknownField", "set", newDestination(R"("priority": 1)"),
     R"({"destination": null, "name": "priority", "reason": "unknown field"})"},
    {"PortAsText", "set", newDestination(R"("port": "514")"),
     R"({"destination": null, "name": "port", "reason": "type"})"},
    {"NewWithoutServer", "set", R"({"destination": {"enable": true}})",
     R"({"destination": null, "name": "server", "reason": "required"})"},
    {"ServerNotAName", "set", newDestination(R"("server": "-bad-.example")"),
     R"({"destination": null, "name": "server", "reason": "is not a host name or an address"})"},
    {"PortZero", "set", R"({"destination": {"id": 2, "port": 0}})",
     R"({"destination": 2, "name": "port", "reason": "must be 1 to 65535"})"},
    {"PortTooLarge", "set", R"({"destination": {"id": 2, "port": 65536}})",
     R"({"destination": 2, "name": "port", "reason": "must be 1 to 65535"})"},
    {"TransportRelpUdp", "set", R"({"destination": {"id": 2, "transport": "relp-udp"}})",
     R"({"destination": 2, "name": "transport", "reason": "must be udp, tcp, tls, relp or relp-tls"})"},
    {"FormatJson", "set", R"({"destination": {"id": 2, "format": "json"}})",
     R"({"destination": 2, "name": "format", "reason": "must be bsd or ietf"})"},
    {"SeverityWord", "set", R"({"destination": {"id": 2, "level_filter": "err,verbose"}})",
     R"({"destination": 2, "name": "level_filter", "reason": "unknown word \"verbose\""})"},
    {"AppKeyUnknown", "set", R"({"destination": {"id": 2, "app_filter": {"mail": true}}})",
     R"({"destination": 2, "name": "app_filter.mail", "reason": "unknown field"})"},
    {"AppValueNotBool", "set", R"({"destination": {"id": 2, "app_filter": {"vault": 1}}})",
     R"({"destination": 2, "name": "app_filter", "reason": "type"})"},
    {"IdOne", "set", R"({"destination": {"id": 1, "port": 514}})",
     R"({"destination": 1, "name": "id", "reason": "is the syslog client's own destination, changed through VEXO.Core.SyslogClient \"set\""})"},
    {"IdNine", "set", R"({"destination": {"id": 9}})",
     R"({"destination": null, "name": "id", "reason": "must be 2 to 8"})"},
    {"IdNotStored", "set", R"({"destination": {"id": 6, "port": 514}})",
     R"({"destination": 6, "name": "id", "reason": "names a destination that does not exist"})"},
    {"BackupOfNotStored", "set", newDestination(R"("backup_of": 7)"),
     R"({"destination": null, "name": "backup_of", "reason": "names a destination that does not exist"})"},
    {"BackupOfItself", "set", R"({"destination": {"id": 2, "backup_of": 2}})",
     R"({"destination": 2, "name": "backup_of", "reason": "would make a cycle of backups"})"},
    {"BackupCycle", "set", R"({"destination": {"id": 2, "backup_of": 3}})",
     R"({"destination": 2, "name": "backup_of", "reason": "would make a cycle of backups"})"},
    {"SpoolBytesTooFew", "set", R"({"destination": {"id": 2, "spool_bytes": 999999}})",
     R"({"destination": 2, "name": "spool_bytes", "reason": "must be null or at least 1000000"})"},
    {"SpoolBytesAsText", "set", R"({"destination": {"id": 2, "spool_bytes": "1m"}})",
     R"({"destination": 2, "name": "spool_bytes", "reason": "type"})"},
    {"SequenceOnBsd", "set", R"({"destination": {"id": 2, "sequence": true}})",
     R"j({"destination": 2, "name": "sequence",
         "reason": "needs the ietf format (a bsd record has no structured data)"})j"},
    {"SequenceAsText", "set", R"({"destination": {"id": 2, "sequence": "on"}})",
     R"({"destination": 2, "name": "sequence", "reason": "type"})"},
    {"RecordBytesPastADatagram", "set", R"({"destination": {"id": 3, "max_record_bytes": 70000}})",
     R"({"destination": 3, "name": "max_record_bytes",
         "reason": "must be null or 480 to 65507 for udp"})"},
    {"NewSourceAddressForTcp", "set", newDestination(R"("source_address": "127.0.0.1")"),
     R"j({"destination": null, "name": "source_address", "reason":
         "udp only (the forwarding service binds no tcp or tls connection to a source address)"})j"},
    {"SourceAddressNotTheDevices", "set",
     R"({"destination": {"id": 3, "source_address": "2001:db8::7"}})",
     R"({"destination": 3, "name": "source_address",
         "reason": "2001:db8::7 is not one of the device's addresses"})"},
    {"TlsWithoutCA", "set", R"({"destination": {"id": 2, "enable": true, "transport": "tls"}})",
     R"({"destination": 2, "name": "transport", "reason": "needs the server's CA certificate, which is not installed"})"},
    {"RemoveOne", "remove", R"({"id": 1})",
     R"({"destination": 1, "name": "id", "reason": "is the syslog client's own destination; it cannot be removed"})"},
    {"RemoveNotStored", "remove", R"({"id": 5})",
     R"({"destination": 5, "name": "id", "reason": "names a destination that does not exist"})"},
    {"RemoveWithoutId", "remove", "{}",
     R"({"destination": null, "name": "id", "reason": "required"})"},
};
INSTANTIATE_TEST_SUITE_P(Destinations, DestinationsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           // The label becomes part of the test's name, so it has to be unique in
                           // the table and made of letters and digits only.
                           return std::string(info.param.label);
                         });

// Without an instance the status still tells each destination apart by what is stored:
// off, the backup of one that is off, or on with nothing known of its delivery.
TEST_F(DestinationsApi, StatusWithoutAnInstanceSaysWhatIsStored) {
  Destination two, three, four;
  two.id = 2;
  two.server = "logs.example.com";
  three.id = 3;
  three.enable = true;
  three.server = "10.0.0.3";
  three.backupOf = 2;
  four.id = 4;
  four.enable = true;
  four.server = "10.0.0.4";
  four.port = 6514;
  four.transport = vexosyslog::Transport::Tls;
  four.format = vexosyslog::Format::Ietf;
  ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {two, three, four}), 0);
  const Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
  const Json::Value& d = report["destinations"];
  ASSERT_EQ(d.size(), 4u);
  const char* const expected[][3] = {
      /* id, state, reason */
      {"1", "off", "switched off"},
      {"2", "off", "switched off"},
      {"3", "off", "its primary, destination 2, is off"},
      {"4", "unknown", "no forwarding instance runs"},
  };
  for (unsigned i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i]["id"].asString(), expected[i][0]);
    EXPECT_EQ(d[i]["state"], expected[i][1]) << "destination " << expected[i][0];
    EXPECT_EQ(d[i]["reason"], expected[i][2]) << "destination " << expected[i][0];
    EXPECT_TRUE(d[i]["delivery"]["forwarded"].isNull());
    EXPECT_TRUE(d[i]["last_failure"].isNull());
  }
  EXPECT_EQ(d[0]["primary"], true);
  EXPECT_EQ(d[2]["backup_of"], 2);
  EXPECT_EQ(d[3]["target"], JsonOf(R"({"server": "10.0.0.4", "port": 6514, "protocol": "tcp",
                                     "ssl": true, "transport": "tls", "format": "ietf"})"));
  // The text has a line each.
  const std::string text = vexosyslog::statusText(report);
  EXPECT_NE(text.find("destination 3: off, 10.0.0.3 port 514 (udp), bsd, backup of 2, forwarded "
                      "-, waiting - (its primary, destination 2, is off)\n"),
            std::string::npos)
      << text;
}

// A backup of destination 1 while destination 1 is off takes nothing: no instance runs for it.
TEST_F(DestinationsApi, BackupOfAnOffDestinationStartsNothing) {
  DestinationsReply added = vexosyslog::destinationsSet(
      JsonOf(newDestination(R"("enable": true, "backup_of": 1)")), config_);
  ASSERT_EQ(added.code, 0) << added.data.toStyledString();
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  const Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
  EXPECT_EQ(report["destinations"][3]["state"], "off");
  EXPECT_EQ(report["destinations"][3]["reason"], "its primary, destination 1, is off");
}

// The eighth destination is the last.
TEST_F(DestinationsApi, SetRefusesANinthDestination) {
  for (int id = 4; id <= 8; ++id) {
    DestinationsReply added = vexosyslog::destinationsSet(JsonOf(newDestination()), config_);
    ASSERT_EQ(added.code, 0);
    EXPECT_EQ(added.data["id"], id);
  }
  DestinationsReply refused = vexosyslog::destinationsSet(JsonOf(newDestination()), config_);
  EXPECT_EQ(refused.code, 120);
  EXPECT_EQ(refused.data, JsonOf(R"({"destination": null, "name": "id",
                                   "reason": "is the maximum of 8 destinations"})"));
}

}  // namespace
