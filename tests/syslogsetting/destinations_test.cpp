// The destinations file: every field of every destination round-trips, hostile texts stay in
// their own value, unknown keys stay with their destination, a missing file holds none, and
// a malformed one loads nothing (a table of the faults, each with the line it names).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "destinations.h"
#include "scratch_dir.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::Destination;
using vexotest::ScratchDir;

// Builds a destination whose fields all derive from its id, so that neighbouring ids differ in
// many of them. The tests use ids 2 to 8: 2, 5 and 8 get Udp, 3 gets Tls, 4 gets Tcp, 6 gets Relp
// and 7 gets RelpTls.
Destination sample(int id) {
  Destination d;
  d.id = id;
  d.enable = id % 2 == 0;
  d.server = "logs-" + std::to_string(id) + ".example.com";
  d.port = 6500 + id;
  // 6 and 7 are picked out before the remainder is looked at; by remainder alone they would be Tls
  // and Tcp, and no sample would cover the two RELP transports.
  d.transport = id == 6       ? vexosyslog::Transport::Relp
                : id == 7     ? vexosyslog::Transport::RelpTls
                : id % 3 == 0 ? vexosyslog::Transport::Tls
                : id % 3 == 1 ? vexosyslog::Transport::Tcp
                              : vexosyslog::Transport::Udp;
  d.format = id % 2 == 1 ? vexosyslog::Format::Ietf : vexosyslog::Format::Bsd;
  d.severity = "err, warning";
  d.facilities = {"Vault", "OffsiteVault"};
  // Destination 2 gets 0, a value the parser refuses when written out (BackupOfZero below), so it
  // round-trips only if the save leaves the key out.
  d.backupOf = id > 2 ? id - 1 : 0;
  d.timeZone = id % 2 == 0 ? vexosyslog::TimeZone::Utc : vexosyslog::TimeZone::Local;
  // Codes 16 to 23 are local0 to local7, so destination 2 gets 17 (local1) and 7 gets 22 (local6).
  // Multiples of 4 take the kept-facility value instead, which puts that case through the round
  // trip too.
  d.recordFacility = id % 4 == 0 ? vexosyslog::kKeptFacility : 16 + id - 1;
  d.hostName = id % 2 == 0 ? vexosyslog::HostName::Fixed : vexosyslog::HostName::Short;
  d.hostText = id % 2 == 0 ? "nas-" + std::to_string(id) + ".example.net" : "";
  d.sequence = d.format == vexosyslog::Format::Ietf;
  // The sizes used here, 2000 to 8000, lie between the refused 479 and 1048577 of the table below;
  // destinations 3 and 6 carry 0.
  d.maxRecordBytes = id % 3 == 0 ? 0 : 1000 * id;
  d.sourceAddress =
      d.transport == vexosyslog::Transport::Udp ? "192.0.2." + std::to_string(id) : "";
  return d;
}

// Compares field by field, the unknown keys included. A field added to Destination must be added
// here and given a varying value in sample(), or the round trip passes even when the file loses
// it.
bool same(const Destination& a, const Destination& b) {
  return a.id == b.id && a.enable == b.enable && a.server == b.server && a.port == b.port &&
         a.transport == b.transport && a.format == b.format && a.severity == b.severity &&
         a.facilities == b.facilities && a.backupOf == b.backupOf && a.unknown == b.unknown &&
         a.timeZone == b.timeZone && a.recordFacility == b.recordFacility &&
         a.hostName == b.hostName && a.hostText == b.hostText && a.sequence == b.sequence &&
         a.maxRecordBytes == b.maxRecordBytes && a.sourceAddress == b.sourceAddress;
}

// Saves six destinations out of order and expects them back whole, sorted by id. The entries
// changed below are picked by position in the list, not by id: saved[1] is destination 2, saved[2]
// is 8 and saved[3] is 3.
TEST(DestinationsFile, EveryFieldRoundTripsInIdOrder) {
  ScratchDir dir;
  const std::string path = dir / "destinations.conf";
  std::vector<Destination> saved = {sample(5), sample(2), sample(8),
                                    sample(3), sample(7), sample(6)};
  // Written raw, the newline would start a second server= line in the block, and a repeated key
  // makes the whole file malformed; the backslash has to survive as well.
  saved[1].server = "line\nserver=evil\\x";  // stays inside its own value
  // An empty list and an empty severity must come back empty, neither dropped with their block nor
  // replaced by some other value.
  saved[2].facilities.clear();
  saved[3].severity.clear();
  ASSERT_EQ(vexosyslog::saveDestinations(path, saved), 0);
  // The newline in the search text matters: without it, "transport=relp" would also match the
  // relp-tls line of destination 7.
  EXPECT_NE(vexotest::ReadFile(path).find("transport=relp\n"), std::string::npos);
  EXPECT_NE(vexotest::ReadFile(path).find("transport=relp-tls\n"), std::string::npos);
  std::vector<Destination> loaded;
  ASSERT_EQ(vexosyslog::loadDestinations(path, &loaded), 0);
  ASSERT_EQ(loaded.size(), 6u);
  const int order[] = {2, 3, 5, 6, 7, 8};
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].id, order[i]);
    for (const Destination& s : saved) {
      // Saved and loaded lists are in different orders, so each pair is matched by id instead of
      // by index.
      if (s.id == loaded[i].id) {
        EXPECT_TRUE(same(s, loaded[i])) << "destination " << s.id;
      }
    }
  }
}

// Destination 1's block holds only its wire options: loaded into destination 1, never among
// the further ones, kept by a save that does not name them, gone once both are the defaults.
TEST(DestinationsFile, DestinationOneKeepsItsWireOptionsOnly) {
  ScratchDir dir;
  const std::string path = dir / "destinations.conf";
  Destination first;
  first.id = 1;
  first.timeZone = vexosyslog::TimeZone::Utc;
  first.recordFacility = 20;  // local4
  first.sequence = true;
  first.maxRecordBytes = 2000;
  first.sourceAddress = "192.0.2.1";
  ASSERT_EQ(vexosyslog::saveDestinations(path, {sample(2)}, &first), 0);
  // One unbroken run of text is searched for, which fixes the order of the keys and also shows
  // that nothing else, such as a server or an enable key, stands between destination 1's options
  // and the next block.
  EXPECT_NE(vexotest::ReadFile(path).find("destination=1\ntime_zone=utc\nrecord_facility=local4\n"
                                          "sequence=1\nmax_record_bytes=2000\n"
                                          "source_address=192.0.2.1\ndestination=2\n"),
            std::string::npos)
      << vexotest::ReadFile(path);
  // A save of the further destinations alone keeps destination 1's options.
  ASSERT_EQ(vexosyslog::saveDestinations(path, {sample(2), sample(3)}), 0);
  std::vector<Destination> loaded;
  Destination read;
  // The third argument receives destination 1's options; the list receives the further
  // destinations only, hence two entries and not three.
  ASSERT_EQ(vexosyslog::loadDestinations(path, &loaded, &read), 0);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].id, 2);
  EXPECT_EQ(read.timeZone, vexosyslog::TimeZone::Utc);
  EXPECT_EQ(read.recordFacility, 20);
  EXPECT_TRUE(read.sequence);
  EXPECT_EQ(read.maxRecordBytes, 2000);
  EXPECT_EQ(read.sourceAddress, "192.0.2.1");
  // Back to the defaults: no block for it at all, the file as a version without options has it.
  Destination defaults;
  defaults.id = 1;
  Destination four = sample(4);
  // Gives destination 4 the default options as well. sample(4) has its time zone set to UTC, and
  // its own time_zone line would otherwise defeat the searches below, which cover the whole file.
  vexosyslog::copyWireOptions(defaults, &four);
  ASSERT_EQ(vexosyslog::saveDestinations(path, {four}, &defaults), 0);
  EXPECT_EQ(vexotest::ReadFile(path).find("destination=1\n"), std::string::npos);
  EXPECT_EQ(vexotest::ReadFile(path).find("time_zone="), std::string::npos);
  EXPECT_EQ(vexotest::ReadFile(path).find("record_facility="), std::string::npos);
}

// Destination 1's stream runs RELP while its block says relp=1: over its TCP, or its TLS;
// UDP has no stream and stays UDP. Saved as that one key, gone once it is plain TCP again.
TEST(DestinationsFile, DestinationOneRunsRelpOverItsStreamWhileItsBlockSaysSo) {
  ScratchDir dir;
  const std::string path = dir / "destinations.conf";
  Destination first;
  first.id = 1;
  first.transport = vexosyslog::Transport::RelpTls;
  // Only relp=1 is expected in the block. The TLS half of RelpTls is not stored there, since it
  // belongs to the syslog client's settings, and a transport key in this block is refused
  // (DestinationOneTransport below).
  ASSERT_EQ(vexosyslog::saveDestinations(path, {sample(2)}, &first), 0);
  EXPECT_NE(vexotest::ReadFile(path).find("destination=1\nrelp=1\ndestination=2\n"),
            std::string::npos)
      << vexotest::ReadFile(path);
  // The same saved file is loaded for each case; only the transport that the caller hands in
  // differs.
  const struct {
    vexosyslog::Transport settings, runs;
  } kCases[] = {
      {vexosyslog::Transport::Tcp, vexosyslog::Transport::Relp},
      {vexosyslog::Transport::Tls, vexosyslog::Transport::RelpTls},
      {vexosyslog::Transport::Udp, vexosyslog::Transport::Udp},
  };
  for (const auto& c : kCases) {
    std::vector<Destination> further;
    Destination read;
    read.id = 1;
    // The transport is both input and output of the load: it must be set beforehand, because
    // relp=1 only turns what it finds there into its RELP form. With Tls set, RelpTls comes back.
    read.transport = c.settings;  // as the syslog client's settings have it
    ASSERT_EQ(vexosyslog::loadDestinations(path, &further, &read), 0);
    EXPECT_EQ(read.transport, c.runs) << vexosyslog::transportName(c.settings);
    ASSERT_EQ(further.size(), 1u);
  }
  // A save of the further destinations alone keeps it; plain TCP again removes the block.
  ASSERT_EQ(vexosyslog::saveDestinations(path, {sample(3)}), 0);
  EXPECT_NE(vexotest::ReadFile(path).find("destination=1\nrelp=1\n"), std::string::npos);
  // Passing destination 1 rewrites its block from the given values, whereas leaving it out, as in
  // the save before, keeps the block as it stands.
  first.transport = vexosyslog::Transport::Tcp;
  ASSERT_EQ(vexosyslog::saveDestinations(path, {sample(3)}, &first), 0);
  EXPECT_EQ(vexotest::ReadFile(path).find("destination=1\n"), std::string::npos);
}

TEST(DestinationsFile, UnknownKeysStayWithTheirDestination) {
  const std::string text =
      "destination=3\nenable=1\nserver=a.example\nport=514\ntransport=udp\nformat=bsd\n"
      "later_key=kept\\tas written\n"
      "destination=4\nenable=0\nserver=b.example\nport=515\ntransport=tcp\nformat=ietf\n";
  std::vector<Destination> parsed;
  size_t badLine = 0;
  ASSERT_TRUE(vexosyslog::parseDestinationsText(text, &parsed, &badLine)) << badLine;
  ASSERT_EQ(parsed.size(), 2u);
  ASSERT_EQ(parsed[0].unknown.size(), 1u);
  // The value holds a backslash and a t, not a tab: an unknown key's text is kept undecoded, so
  // that writing it again does not change it.
  EXPECT_EQ(parsed[0].unknown[0].second, "kept\\tas written");
  EXPECT_TRUE(parsed[1].unknown.empty());
  std::vector<Destination> again;
  // Parses what was rendered from the first result, so the unknown key has to survive writing as
  // well as reading.
  ASSERT_TRUE(vexosyslog::parseDestinationsText(vexosyslog::renderDestinationsText(parsed), &again,
                                                &badLine));
  EXPECT_TRUE(same(parsed[0], again[0]));
}

TEST(DestinationsFile, MissingFileHoldsNoneAndMalformedLoadsNothing) {
  ScratchDir dir;
  // Starts with an entry in the list to show that a missing file empties it and still returns 0,
  // unlike a malformed file, which leaves the list alone.
  std::vector<Destination> loaded = {sample(2)};
  ASSERT_EQ(vexosyslog::loadDestinations(dir / "absent.conf", &loaded), 0);
  EXPECT_TRUE(loaded.empty());

  vexotest::WriteFile(dir / "bad.conf", "destination=2\nenable=yes\n");
  loaded = {sample(2)};
  // The captured log is compared as a whole below, so messages from earlier steps must be gone;
  // exactly one message may follow.
  vexotest::ClearLog();
  EXPECT_LT(vexosyslog::loadDestinations(dir / "bad.conf", &loaded), 0);
  EXPECT_EQ(loaded.size(), 1u);  // as it was
  EXPECT_EQ(vexotest::CapturedLogTexts(),
            std::vector<std::string>{"vexosyslog: destinations file " + (dir / "bad.conf") +
                                     " is malformed at line 2"});
}

struct Malformed {
  const char* label;
  const char* text;
  // Counted from 1. A missing key shows only where its block ends, so the line named is that of
  // the next destination, or the last line of the text.
  size_t line;
};

class Refused : public ::testing::TestWithParam<Malformed> {};

TEST_P(Refused, NamesItsLine) {
  std::vector<Destination> parsed;
  size_t badLine = 0;
  EXPECT_FALSE(vexosyslog::parseDestinationsText(GetParam().text, &parsed, &badLine));
  EXPECT_EQ(badLine, GetParam().line);
}

const Malformed kMalformed[] = {
    {"KeyBeforeAnyDestination", "enable=1\n", 1},
    {"DestinationOneWithASettingsKey", "destination=1\nenable=1\n", 2},
    {"DestinationOneTwice", "destination=1\ntime_zone=utc\ndestination=1\n", 3},
    {"TimeZoneUnknown", "destination=2\ntime_zone=cet\n", 2},
    {"TimeZoneTwice", "destination=1\ntime_zone=utc\ntime_zone=local\n", 3},
    {"FacilityNotLocal", "destination=2\nrecord_facility=auth\n", 2},
    {"FacilityLocal8", "destination=1\nrecord_facility=local8\n", 2},
    {"HostNameUnknown", "destination=1\nhost_name=long\n", 2},
    {"HostTextTwice", "destination=2\nhost_text=a\nhost_text=b\n", 3},
    {"SequenceNotABoolean", "destination=1\nsequence=yes\n", 2},
    {"RecordBytesBelowTheLeast", "destination=2\nmax_record_bytes=479\n", 2},
    {"RecordBytesPastTheMost", "destination=1\nmax_record_bytes=1048577\n", 2},
    {"RecordBytesNotANumber", "destination=2\nmax_record_bytes=8k\n", 2},
    {"SourceAddressTwice", "destination=2\nsource_address=a\nsource_address=b\n", 3},
    {"DestinationNine", "destination=9\n", 1},
    {"DestinationNotANumber", "destination=two\n", 1},
    {"RepeatedDestination",
     "destination=2\nenable=1\nserver=a\nport=514\ntransport=udp\n"
     "format=bsd\ndestination=2\n",
     7},
    {"BlockWithoutItsServer",
     "destination=2\nenable=1\nport=514\ntransport=udp\nformat=bsd\n"
     "destination=3\n",
     6},
    {"LastBlockNotWhole", "destination=2\nenable=1\n", 2},
    {"RepeatedKey", "destination=2\nenable=1\nenable=0\n", 3},
    {"PortWithSign", "destination=2\nport=-1\n", 2},
    {"PortTooLong", "destination=2\nport=123456\n", 2},
    {"TransportUnknown", "destination=2\ntransport=relp-udp\n", 2},
    {"DestinationOneRelpNotOne", "destination=1\nrelp=yes\n", 2},
    {"DestinationOneRelpTwice", "destination=1\nrelp=1\nrelp=1\n", 3},
    {"DestinationOneTransport", "destination=1\ntransport=relp\n", 2},
    {"FormatUnknown", "destination=2\nformat=json\n", 2},
    {"BackupOfZero", "destination=2\nbackup_of=0\n", 2},
    {"BadEscape", "destination=2\nserver=a\\q\n", 2},
    {"LineWithoutEquals", "destination=2\nenable\n", 2},
    {"KeyWithUpperCase", "destination=2\nServer=a\n", 2},
};
INSTANTIATE_TEST_SUITE_P(DestinationsFile, Refused, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<Malformed>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace

namespace {

// Destination 1 from the syslog client's settings: TLS is a stream whatever the transport
// field says, and a record's framing on a stream follows its format.
struct FirstCase {
  const char* label;
  // ssl is decisive when it is 1; otherwise transMode 0 gives TCP and 1 gives UDP.
  int transMode, ssl, format;
  vexosyslog::Transport transport;
  bool stream, octetCounted;
};
// TlsWithTheUdpField sets transMode 1 and ssl 1 and still expects a Tls stream; with format 1 its
// records are octet-counted. Format 7 is treated like 0, so that TCP stream is not octet-counted.
const FirstCase kFirstCases[] = {
    /* label, transMode, ssl, format, transport, stream, octetCounted */
    {"UdpBsd", 1, 0, 0, vexosyslog::Transport::Udp, false, false},
    {"TcpIetf", 0, 0, 1, vexosyslog::Transport::Tcp, true, true},
    {"TlsBsd", 0, 1, 0, vexosyslog::Transport::Tls, true, false},
    {"TlsWithTheUdpField", 1, 1, 1, vexosyslog::Transport::Tls, true, true},
    {"UnknownFormatIsBsd", 0, 0, 7, vexosyslog::Transport::Tcp, true, false},
};

TEST(FirstDestination, TransportAndFramingFromTheSettings) {
  for (const FirstCase& c : kFirstCases) {
    // Fresh settings for each case, so no field carries over from the one before.
    VexoSyslogSetting::Impl settings;
    settings.service = 1;
    settings.server = "logs.example";
    settings.transMode = c.transMode;
    settings.ssl = c.ssl;
    settings.format = c.format;
    const vexosyslog::Destination d = vexosyslog::firstDestination(settings);
    EXPECT_EQ(d.id, vexosyslog::kFirstDestination) << c.label;
    EXPECT_EQ(d.transport, c.transport) << c.label;
    EXPECT_EQ(d.stream(), c.stream) << c.label;
    EXPECT_EQ(d.octetCounted(), c.octetCounted) << c.label;
  }
}

}  // namespace
