// Forwarded and test records against receivers we did not tune to rsyslog: a line-framed
// receiver for BSD records and a strict RFC 5424 parser behind octet counting for IETF ones
// (tests/support/wire_receiver.h), every format, transport and TLS, field by field.
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/vexosyslogsetting.h"
#include "log_socket.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"
#include "test_certs.h"
#include "test_outcome_file.h"
#include "wire_receiver.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::BsdRecord;
using vexotest::Rfc5424Record;
using vexotest::ScratchDir;
using vexotest::WireFraming;
using vexotest::WireReceiver;
using vexotest::WireTransport;
using Settings = VexoSyslogSetting::Impl;

// Leaves the last byte of the zeroed buffer out of gethostname's reach, so a truncated name still
// ends in a null. A failed call is not reported here; it would show up as a host name mismatch in
// the tests.
std::string fullHostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}
// With no dot in the name, find gives npos and substr keeps the whole name: "nas-01.lan" becomes
// "nas-01", and "nas-01" stays as it is.
std::string shortHostName() {
  std::string name = fullHostName();
  return name.substr(0, name.find('.'));
}

// One transport and format pairing. The ietf flag decides both the format the sender is set to and
// the framing the receiver expects, so the two cannot drift apart.
struct InteropCase {
  const char* label;
  WireTransport transport;
  bool ietf;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InteropCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.label; }

const InteropCase kCases[] = {
    {"UdpBsd", WireTransport::Udp, false}, {"UdpIetf", WireTransport::Udp, true},
    {"TcpBsd", WireTransport::Tcp, false}, {"TcpIetf", WireTransport::Tcp, true},
    {"TlsBsd", WireTransport::Tls, false}, {"TlsIetf", WireTransport::Tls, true},
};

// Sets up a fresh scratch directory, service configuration and listening receiver for each case.
// The tests then point a sender at receiver_->port() and read the result through theRecord().
class Interop : public ::testing::TestWithParam<InteropCase> {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    config_.resumeIntervalSeconds = 1;
    vexotest::ClearLog();
    const InteropCase& c = GetParam();
    if (c.transport == WireTransport::Tls) {
      // The CA has to be at config_.caFile before a test starts the service. Cases without TLS
      // skip this and hand the receiver a default pki_.
      ASSERT_TRUE(vexotest::MakeServerPki(dir_.MakeDir("pki"), "localhost", &pki_));
      std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
      std::filesystem::copy_file(pki_.caFile, config_.caFile);
    }
    // BSD receivers read lines; IETF ones octet counts (a datagram is a record either way).
    receiver_ = std::make_unique<WireReceiver>(
        c.transport, c.ietf ? WireFraming::OctetCounted : WireFraming::Lines, pki_.certFile,
        pki_.keyFile);
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(receiver_->Start()) << receiver_->error();
  }
  // Also runs after the test record cases, which never call serviceStart, so serviceStop has to
  // return 0 with no service started by the test.
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }

  // The one record that arrived, with no framing fault.
  std::string theRecord() {
    // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
    // value. If nothing arrives, the empty string goes on to the parser in the calling test.
    EXPECT_TRUE(receiver_->WaitForRecords(1, 20000));
    std::vector<std::string> records = receiver_->Records();
    for (const std::string& fault : receiver_->Faults()) ADD_FAILURE() << fault;
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? "" : records.front();
  }

  // Declared first and so destroyed last: the receiver goes away before the directory that holds
  // its certificate and key.
  ScratchDir dir_;
  ServiceConfig config_;
  vexotest::ServerPki pki_;
  std::unique_ptr<WireReceiver> receiver_;
};

// Syslog priority is facility times 8 plus severity: user (1) and error (3) give 11.
constexpr int kUserErr = (1 << 3) | 3;

// Takes the path through the running service: a record written to its input socket must come out
// at the receiver with its fields intact.
TEST_P(Interop, ForwardedRecordFieldByField) {
  const InteropCase& c = GetParam();
  Settings s;
  s.service = 1;
  s.server = "127.0.0.1";
  s.port = receiver_->port();
  // TLS runs over TCP, so it keeps transMode 0 and differs from plain TCP only in ssl.
  s.transMode = c.transport == WireTransport::Udp ? 1 : 0;
  s.ssl = c.transport == WireTransport::Tls ? 1 : 0;
  s.format = c.ietf ? 1 : 0;
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  vexotest::LogSocket log(config_.inputSocket);
  // The colon, equals signs and double blank would expose a sender that splits, escapes or
  // squeezes the message text.
  const std::string text = "interop record: a=1  b=2";
  // The tag goes in as one string; the checks below expect it split into the name "vexotest" and
  // the process id "4711".
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", text));
  const std::string record = theRecord();
  std::string fault;
  if (c.ietf) {
    Rfc5424Record r;
    ASSERT_TRUE(vexotest::ParseRfc5424(record, &r, &fault)) << fault;
    EXPECT_EQ(r.pri, kUserErr);
    // A lone "-" is RFC 5424's nil value, so this asks only that a time was sent, not which one.
    EXPECT_NE(r.timestamp, "-");
    EXPECT_EQ(r.hostname, shortHostName());
    EXPECT_EQ(r.appName, "vexotest");
    EXPECT_EQ(r.procid, "4711");
    EXPECT_EQ(r.msgid, "-");
    EXPECT_EQ(r.structuredData, "-");
    EXPECT_EQ(r.msg, text) << record;
  } else {
    BsdRecord r;
    ASSERT_TRUE(vexotest::ParseBsd(record, &r, &fault)) << fault;
    EXPECT_EQ(r.pri, kUserErr);
    EXPECT_EQ(r.hostname, shortHostName());
    EXPECT_EQ(r.tag, "vexotest");
    EXPECT_EQ(r.procid, "4711");
    EXPECT_EQ(r.msg, text) << record;
  }
}

// Sends through the settings class without starting the service, so the expected host names and
// process ids differ from those of a forwarded record.
TEST_P(Interop, TestRecordFieldByField) {
  const InteropCase& c = GetParam();
  vexotest::SetTestOutcomeFile(dir_ / "last-test");
  VexoSyslogSetting setting;
  setting.ServerSet("127.0.0.1");
  setting.PortSet(receiver_->port());
  setting.TransModeSet(c.transport == WireTransport::Udp ? 1 : 0);
  setting.SSLSet(c.transport == WireTransport::Tls ? 1 : 0);
  setting.FormatSet(c.ietf ? 1 : 0);
  if (c.transport == WireTransport::Tls) {
    const std::string caDir = dir_.MakeDir("client_keys");
    std::filesystem::copy_file(pki_.caFile, caDir + "/ca.crt");
    // OpenSSL looks up a CA in a directory by subject hash plus a ".0" suffix. The link target is
    // relative, so it resolves within caDir.
    std::filesystem::create_symlink("ca.crt",
                                    caDir + "/" + vexotest::SubjectHash(pki_.caFile) + ".0");
    setting.CertPathSet(caDir);
  }
  ASSERT_EQ(setting.SendTestLogMsg(), 0);
  const std::string record = theRecord();
  std::string fault;
  // User facility (1) with notice severity (5): 8 + 5 = 13.
  const int userNotice = (1 << 3) | 5;
  if (c.ietf) {
    Rfc5424Record r;
    ASSERT_TRUE(vexotest::ParseRfc5424(record, &r, &fault)) << fault;
    EXPECT_EQ(r.pri, userNotice);
    EXPECT_NE(r.timestamp, "-");
    // The IETF test record carries the full host name here and in its text, while the BSD one uses
    // the short name in both places.
    EXPECT_EQ(r.hostname, fullHostName());
    EXPECT_EQ(r.appName, "vexo-syslogclient");
    EXPECT_EQ(r.procid, std::to_string(getpid()));
    EXPECT_EQ(r.msgid, "-");
    EXPECT_EQ(r.structuredData, "-");
    EXPECT_EQ(r.msg, "Test message from the syslog client of " + fullHostName() + ".");
  } else {
    BsdRecord r;
    ASSERT_TRUE(vexotest::ParseBsd(record, &r, &fault)) << fault;
    EXPECT_EQ(r.pri, userNotice);
    EXPECT_EQ(r.hostname, shortHostName());
    EXPECT_EQ(r.tag, "vexo-syslogclient");
    // The BSD test record has no process id in its tag, unlike the IETF one, which carries this
    // process's own.
    EXPECT_EQ(r.procid, "");
    EXPECT_EQ(r.msg, "Test message from the syslog client of " + shortHostName() + ".");
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, Interop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InteropCase>& info) {
                           // The label becomes the end of the test name, as in
                           // Receivers/Interop.TestRecordFieldByField/UdpBsd, so labels must be
                           // unique and free of blanks and punctuation.
                           return info.param.label;
                         });

// The receivers' own strictness, on records they must refuse: a test that passes against
// them means something only if they fail what a tolerant receiver would take.
struct Refused {
  const char* label;
  bool ietf;
  const char* record;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }

class StrictParser : public ::testing::TestWithParam<Refused> {};

// Calls the parsers directly, with no socket or service involved.
TEST_P(StrictParser, RefusesWhatTheRfcDoesNotAllow) {
  const Refused& c = GetParam();
  std::string fault;
  if (c.ietf) {
    Rfc5424Record r;
    EXPECT_FALSE(vexotest::ParseRfc5424(c.record, &r, &fault)) << c.record;
  } else {
    BsdRecord r;
    EXPECT_FALSE(vexotest::ParseBsd(c.record, &r, &fault)) << c.record;
  }
  // Refusing is not enough: the parser must also give a reason, since the interop tests print it
  // when a record fails to parse.
  EXPECT_NE(fault, "");
}

// Records are otherwise well formed, so a refusal points at the named defect. The highest priority
// is 23 * 8 + 7 = 191, hence 192; a fraction may have six digits, hence seven; an app name may
// have 48 characters. In NoStructuredData, "x" stands where the structured data belongs.
INSTANTIATE_TEST_SUITE_P(
    Receivers, StrictParser,
    ::testing::Values(
        Refused{"OctetCountAsTag", false, "84 <13>Dec  2 14:05:09 nas-01 vexotest: x"},
        Refused{"BsdNoBlankAfterColon", false, "<13>Dec  2 14:05:09 nas-01 vexotest:x"},
        Refused{"BsdUnpaddedDay", false, "<13>Dec 2 14:05:09 nas-01 vexotest: x"},
        Refused{"PriLeadingZero", true, "<013>1 2026-12-02T14:05:09Z h a 1 - - x"},
        Refused{"PriTooBig", true, "<192>1 2026-12-02T14:05:09Z h a 1 - - x"},
        Refused{"NoVersion", true, "<13>2026-12-02T14:05:09Z h a 1 - - x"},
        Refused{"TimestampWithoutZone", true, "<13>1 2026-12-02T14:05:09 h a 1 - - x"},
        Refused{"FractionTooLong", true, "<13>1 2026-12-02T14:05:09.1234567Z h a 1 - - x"},
        Refused{"AppNameTooLong", true,
                "<13>1 - h aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 1 - - x"},
        Refused{"NoStructuredData", true, "<13>1 - h a 1 - x"},
        Refused{"BlankBeforeMsgMissing", true, "<13>1 - h a 1 - -x"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.label; });

}  // namespace
