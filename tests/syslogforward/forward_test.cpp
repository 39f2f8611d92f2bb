// Forwarding through real rsyslogd instances on 127.0.0.1: each transport and format as
// the receiver parses it, the filters, TLS peer checks, records kept while the server is
// away, the instance's lifecycle, and server texts that must never reach a file.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "eventually.h"
#include "log_socket.h"
#include "numbered_records.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::LogSocket;
using vexotest::ReceivedRecord;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using vexotest::ScratchDir;
using Settings = VexoSyslogSetting::Impl;
using namespace std::chrono_literals;

const char kOpenssl[] = "/usr/bin/openssl";

// The name is cut at its first dot because the transport test compares it with the host name the
// receiver parsed: "box.lan" gives "box", and with no dot find returns npos, so substr keeps the
// whole name. Passing one byte less than the zeroed buffer leaves the text terminated even when it
// fills the buffer.
std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string text = name;
  return text.substr(0, text.find('.'));
}

// A CA, and a server certificate it signs for `name` (DNS and, for 127.0.0.1, IP).
struct TestPki {
  // The CA file is what a client is made to trust, the other two are what the receiver serves
  // with. The CA's own key stays in the directory as ca.key and is not returned, since only
  // makePki signs with it.
  std::string caFile, certFile, keyFile;
};
// Three openssl runs, each reading what the ones before it wrote: a self-signed CA, a server key
// with a signing request, and the certificate the CA issues for that request. Calls with different
// directories give unrelated CAs, which the wrong-CA case relies on.
TestPki makePki(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  TestPki pki{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  // One configuration serves all three runs. The "CN=unused" subject is there only because a
  // request needs a name section; -subj replaces it. The [ca] and [srv] sections take effect only
  // where -extensions names them.
  const std::string cnf = dir + "/openssl.cnf";
  vexotest::WriteFile(cnf,
                      "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=unused\n"
                      "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                      "[srv]\nsubjectAltName=DNS:" +
                          name +
                          ",IP:127.0.0.1\n"
                          "extendedKeyUsage=serverAuth\n");
  // The x509 run below has no -config option, so the file is also named through the environment.
  // Overwriting is on, so a second makePki call points openssl at its own file; the variable stays
  // set afterwards.
  setenv("OPENSSL_CONF", cnf.c_str(), 1);
  // With -x509 the request is signed by its own key at once, which makes it the CA certificate.
  // -nodes leaves the key unencrypted, so no run stops to ask for a passphrase.
  vexotest::RunQuiet({kOpenssl,
                      "req",
                      "-x509",
                      "-newkey",
                      "ec",
                      "-pkeyopt",
                      "ec_paramgen_curve:P-256",
                      "-nodes",
                      "-keyout",
                      dir + "/ca.key",
                      "-out",
                      pki.caFile,
                      "-days",
                      "2",
                      "-subj",
                      "/CN=Test CA",
                      "-config",
                      cnf,
                      "-extensions",
                      "ca"});
  // Without -x509 this writes only a key and a request. The request carries the common name; the
  // alternative names that a TLS client checks are added when it is signed.
  vexotest::RunQuiet({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", pki.keyFile, "-out", dir + "/server.csr", "-subj",
                      "/CN=" + name, "-config", cnf});
  // openssl x509 does not take extensions over from a request by default, so the DNS and IP names
  // come from the [srv] section here. -CAcreateserial makes the serial file that a new CA does not
  // have yet.
  vexotest::RunQuiet({kOpenssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", pki.caFile,
                      "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", pki.certFile, "-days",
                      "2", "-extfile", cnf, "-extensions", "srv"});
  return pki;
}

// A syslog priority is the facility times 8 plus the severity, so the facility is shifted past the
// three severity bits: kUser | kErr is 8 + 3 = 11, the "<11>" that the raw records are checked
// for.
constexpr int kUser = 1 << 3;  // facility user
// The syslog severity numbers, where a lower one is more severe. They fit in the low three bits,
// so they can be or-ed with kUser: kUser | kDebug is 15.
enum Severity { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7, kCrit = 2 };

// Fixture for tests that run a real instance on paths in a scratch directory of their own. A test
// builds its Settings with settings(), adjusts config_ if it needs to, starts the service and
// writes to config_.inputSocket; TearDown stops whatever is left.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    // A server that was away is tried again after a second, so that kept records go out well
    // within the tests' bounded waits.
    config_.resumeIntervalSeconds = 1;
    // Several tests compare the captured log with an exact list, so lines from an earlier test
    // must not be in it.
    vexotest::ClearLog();
  }
  // GoogleTest calls this before the fixture's members are destroyed, so the instance is gone
  // before its scratch directory is. A stop must also answer 0 when the test started nothing or
  // has stopped the instance itself.
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  }
  // Turns the flags into the stored numbers; transMode runs the other way round, 0 for TCP and 1
  // for UDP. TLS over TCP in IETF format is transMode 0, ssl 1, format 1. The severity and
  // application lists keep their defaults, so a filter test fills them in itself.
  Settings settings(const std::string& server, int port, bool tcp, bool tls, bool ietf) {
    Settings s;
    s.service = 1;
    s.server = server;
    s.port = port;
    s.transMode = tcp ? 0 : 1;
    s.ssl = tls ? 1 : 0;
    s.format = ietf ? 1 : 0;
    return s;
  }

  ScratchDir dir_;
  ServiceConfig config_;
};

struct TransportCase {
  // Becomes the end of the test's name, so it must be unique within the suite and hold only
  // characters GoogleTest takes in a name.
  const char* label;
  ReceiverTransport transport;
  bool ietf;
  // What the instance is told to connect to. For TLS it also picks the check: a name is compared
  // with the certificate, an address is verified by the certificate's chain only.
  const char* server;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label in failures
// instead of the struct's bytes.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.label; }

class ForwardingTransport : public Forwarding,
                            public ::testing::WithParamInterface<TransportCase> {};

// One record goes the whole way: into the instance's input socket, over the chosen transport, and
// out of the receiver's parser. Both the parsed fields and the raw text are checked, since a
// parser may accept a record whose framing or header is not the one asked for.
TEST_P(ForwardingTransport, RecordReachesTheReceiverAsItParsesIt) {
  const TransportCase& c = GetParam();
  vexotest::ReceiverTls tls;
  if (c.transport == ReceiverTransport::Tls) {
    TestPki pki = makePki(dir_ / "pki", "localhost");
    // copy_file does not create directories, so the one for the CA file is made first. The copy is
    // what lets the instance trust the receiver's certificate; it must be there before the start,
    // which refuses TLS without a CA file.
    std::filesystem::create_directories(dir_ / "keys");
    std::filesystem::copy_file(pki.caFile, config_.caFile);
    tls = {pki.caFile, pki.certFile, pki.keyFile};
  }
  RsyslogReceiver receiver(dir_.MakeDir("rx"), c.transport, tls);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  // TLS runs over TCP here, so the tcp flag is true for everything but UDP and the tls flag is
  // added on top of it.
  Settings s = settings(c.server, receiver.port(), c.transport != ReceiverTransport::Udp,
                        c.transport == ReceiverTransport::Tls, c.ietf);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0) << vexotest::CapturedLogTexts().size();
  // Opened only after the start has returned, when the instance's input socket is there to be
  // written to.
  LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUser | kErr, "vexotest", "record over the wire"));
  // An assertion and not an expectation: without a record, front() below would read from an empty
  // vector.
  ASSERT_TRUE(receiver.WaitForRecords(1, 20000));
  std::vector<ReceivedRecord> records = receiver.Records();
  const ReceivedRecord& r = records.front();
  EXPECT_EQ(r.hostname, hostName());
  EXPECT_EQ(r.program, "vexotest");
  EXPECT_EQ(r.severity, "err");
  EXPECT_EQ(r.protocolVersion, c.ietf ? "1" : "0") << r.raw;
  EXPECT_NE(r.msg.find("record over the wire"), std::string::npos) << r.msg;
  // rfind with position 0 tests for a prefix. In IETF format the priority is followed by the
  // version, "<11>1 "; a BSD record has no version, and its text follows the program name, a colon
  // and one blank.
  if (c.ietf) {
    EXPECT_EQ(r.raw.rfind("<11>1 ", 0), 0u) << r.raw;
  } else {
    EXPECT_EQ(r.raw.rfind("<11>", 0), 0u) << r.raw;
    EXPECT_NE(r.raw.find(" vexotest: record over the wire"), std::string::npos) << r.raw;
  }
}

// Plain transports run in both formats. TLS by name and by address both use the certificate made
// for "localhost", which also lists 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Forwarding, ForwardingTransport,
    ::testing::Values(TransportCase{"UdpBsd", ReceiverTransport::Udp, false, "127.0.0.1"},
                      TransportCase{"UdpIetf", ReceiverTransport::Udp, true, "127.0.0.1"},
                      TransportCase{"TcpBsd", ReceiverTransport::Tcp, false, "127.0.0.1"},
                      TransportCase{"TcpIetf", ReceiverTransport::Tcp, true, "127.0.0.1"},
                      TransportCase{"TlsByNameBsd", ReceiverTransport::Tls, false, "localhost"},
                      TransportCase{"TlsByNameIetf", ReceiverTransport::Tls, true, "localhost"},
                      TransportCase{"TlsByAddressIetf", ReceiverTransport::Tls, true, "127.0.0.1"}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return info.param.label; });

// What the server receives as MSG is what the program wrote: the blank that separates a
// socket record's tag from its text is not part of it, a blank the program wrote is.
struct WrittenMessage {
  const char* label;
  bool ietf;
  const char* written;
  const char* raw;  // how the record ends on the wire
};
void PrintTo(const WrittenMessage& c, std::ostream* os) { *os << c.label; }

class ForwardingMessage : public Forwarding,
                          public ::testing::WithParamInterface<WrittenMessage> {};

// Only the end of the raw record is compared, because the header before it holds a time and a host
// name that differ from run to run.
TEST_P(ForwardingMessage, ArrivesAsTheProgramWroteIt) {
  const WrittenMessage& c = GetParam();
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(vexosyslog::serviceStart(settings("127.0.0.1", receiver.port(), true, false, c.ietf),
                                     config_),
            0);
  LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUser | kErr, "vexotest", c.written));
  ASSERT_TRUE(receiver.WaitForRecords(1, 20000));
  const ReceivedRecord r = receiver.Records().front();
  const std::string raw = c.raw;
  // If the record were shorter than the expected ending, the subtraction below would wrap round
  // and substr would throw, so that case ends the test here with the record shown.
  ASSERT_GE(r.raw.size(), raw.size()) << r.raw;
  EXPECT_EQ(r.raw.substr(r.raw.size() - raw.size()), raw) << r.raw;
  // Only the IETF header separates the message cleanly. For BSD records rsyslog's parser leaves
  // the blank after the tag in msg, so there the raw ending is the check.
  if (c.ietf) {
    EXPECT_EQ(r.msg, c.written) << r.raw;
  }
}

// In the IETF cases the two dashes are the empty message id and structured data, followed by one
// separating blank. A text with two blanks of its own therefore shows three after the last dash; a
// separator sent twice or a blank trimmed would change that count.
INSTANTIATE_TEST_SUITE_P(
    Forwarding, ForwardingMessage,
    ::testing::Values(WrittenMessage{"Ietf", true, "rec tcp/ietf", " - - rec tcp/ietf"},
                      WrittenMessage{"IetfOwnBlanks", true, "  two blanks first",
                                     " - -   two blanks first"},
                      WrittenMessage{"Bsd", false, "rec tcp/bsd", " vexotest: rec tcp/bsd"},
                      WrittenMessage{"BsdOwnBlanks", false, "  two blanks first",
                                     " vexotest:   two blanks first"}),
    [](const ::testing::TestParamInfo<WrittenMessage>& info) { return info.param.label; });

// On the device the records come from the journal: a configuration that rsyslogd takes,
// whose journal records reach the device's ruleset, in which journald's word that its rate
// limit dropped records is kept beside rsyslog's messages (where the status counts it), and
// in which rsyslogd's own output (logged to the journal as the program rsyslogd) is dropped
// like rsyslog's own messages.
TEST(ForwardConfig, JournalFeedIsAConfigurationRsyslogdTakes) {
  // No instance is started: the configuration is rendered, searched for the parts that matter, and
  // then handed to the real rsyslogd for its check only.
  ScratchDir dir;
  ServiceConfig config = vexotest::ScratchServiceConfig(dir);
  // A path here is what makes the renderer read the journal; clearing it further down gives the
  // plain socket form from the same settings.
  config.journalState = dir / "spool/journal.state";
  Settings s;
  s.server = "127.0.0.1";
  s.port = 10514;
  std::string text, reason;
  ASSERT_TRUE(vexosyslog::renderForwardConfig(s, config, &text, &reason)) << reason;
  EXPECT_NE(text.find("module(load=\"imjournal\" StateFile=\"" + config.journalState +
                      "\" IgnorePreviousMessages=\"on\""),
            std::string::npos)
      << text;
  // The order inside the block matters. journald's "Suppressed" notice is written to the local
  // file first, then the journal fields held under $! are dropped, and only then does the record
  // go on to the queue's ruleset.
  EXPECT_NE(text.find("if $inputname == \"imjournal\" then {\n"
                      "  if $programname == \"systemd-journald\" and $msg startswith "
                      "\"Suppressed \" then action(type=\"omfile\" file=\"" +
                      config.stateDir +
                      "/rsyslog.log\" template=\"vexoOwnLine\")\n"
                      "  unset $!;\n"
                      "  call_indirect \"vexoforward queue\";"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("$programname == \"rsyslogd\""), std::string::npos) << text;
  // What a relay of the system logger still writes to the input socket is dropped.
  EXPECT_NE(
      text.find("ruleset(name=\"vexoforward relay copies\") {\n  stop\n}\ninput(type=\"imuxsock\""
                " Socket=\"" +
                config.inputSocket +
                "\" CreatePath=\"on\" "
                "RateLimit.Interval=\"0\" ruleset=\"vexoforward relay copies\")"),
      std::string::npos)
      << text;
  // The configuration names this directory as rsyslogd's work directory, and no start has made it,
  // so it is created before the check.
  std::filesystem::create_directories(config.workDir);
  vexotest::WriteFile(dir / "journal.conf", text);
  std::string out, err;
  // With -N1 rsyslogd reads the configuration, reports errors and exits; status 0 means that it
  // took all of it.
  EXPECT_EQ(
      vexotest::Run({config.rsyslogd, "-N1", "-f", dir / "journal.conf"}, dir.path(), &out, &err),
      0)
      << out << err;
  // Without a journal (the sandbox) neither the module nor the drop is there.
  config.journalState.clear();
  // The same string is passed again, so the searches below also depend on the renderer replacing
  // its content and not adding to it.
  ASSERT_TRUE(vexosyslog::renderForwardConfig(s, config, &text, &reason)) << reason;
  EXPECT_EQ(text.find("imjournal"), std::string::npos);
  EXPECT_EQ(text.find("$programname == \"rsyslogd\""), std::string::npos);
  EXPECT_EQ(text.find("relay copies"), std::string::npos);
}

// Sends `records` then a marker that passes every filter, and returns what arrived before
// the marker (TCP keeps the order).
std::vector<std::string> deliveredBeforeMarker(
    RsyslogReceiver& receiver, LogSocket& log,
    const std::vector<std::pair<int, std::string>>& records) {
  // The one string serves as program name and as the start of the text: "a" is sent by program "a"
  // with the text "a record".
  for (const auto& r : records) log.Send(r.first, r.second, r.second + " record");
  // The marker has severity err, so a caller that sets a severity list must include err. "marker"
  // is not a device application, so the application filter does not hold it back.
  log.Send(kUser | kErr, "marker", "marker record");
  std::vector<std::string> delivered;
  EXPECT_TRUE(vexotest::Eventually("the marker record", 20s, [&](std::ostream& seen) {
    // Each poll reads the receiver's whole list again, so the result is rebuilt from nothing;
    // otherwise records seen in an earlier poll would be listed twice.
    delivered.clear();
    bool marker = false;
    for (const ReceivedRecord& r : receiver.Records()) {
      // The flag is set before the record is considered, which keeps the marker itself out of the
      // result. Once it has arrived, a record missing from the list was filtered and not merely
      // late.
      if (r.program == "marker") marker = true;
      if (!marker) delivered.push_back(r.program + "/" + r.severity);
    }
    seen << delivered.size() << " records before it";
    return marker;
  }));
  return delivered;
}

TEST_F(Forwarding, SeverityFilterForwardsOnlyTheListedWords) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  Settings s = settings("127.0.0.1", receiver.port(), true, false, false);
  // One list for several rules: blanks and tabs around a word are ignored, case does not matter,
  // empty entries are skipped, and "warn" and "warning" mean the same.
  s.severity = " warning,ERR,,\twarn ";
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  EXPECT_TRUE(vexotest::CapturedLogTexts().empty());
  LogSocket log(config_.inputSocket);
  // The crit record is more severe than err and still stays behind: the words are a list of exact
  // severities, not a threshold.
  EXPECT_EQ(deliveredBeforeMarker(receiver, log,
                                  {{kUser | kErr, "a"},
                                   {kUser | kInfo, "b"},
                                   {kUser | kWarning, "c"},
                                   {kUser | kDebug, "d"},
                                   {kUser | kCrit, "e"}}),
            (std::vector<std::string>{"a/err", "c/warning"}));
}

TEST_F(Forwarding, ApplicationFilterSelectsDeviceApplicationsOnly) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  Settings s = settings("127.0.0.1", receiver.port(), true, false, true);
  // A name that is no device application does not fail the start. Names match by case: "fabric"
  // does not select Fabric, whose record is held back, while a program that logs as "fabric" gets
  // through.
  s.facilities = {"Vault", "NotAnApplication", "fabric"};
  s.severity = "err,info";
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  LogSocket log(config_.inputSocket);
  // Both filters apply together. RMC is a device application that is not listed, so its err record
  // is dropped; sshd is judged by severity alone, so its info record passes and its debug record
  // does not.
  EXPECT_EQ(deliveredBeforeMarker(receiver, log,
                                  {{kUser | kErr, "Vault"},
                                   {kUser | kErr, "Fabric"},
                                   {kUser | kErr, "RMC"},
                                   {kUser | kInfo, "sshd"},
                                   {kUser | kDebug, "sshd"},
                                   {kUser | kErr, "fabric"},
                                   {kUser | kInfo, "Vault"}}),
            (std::vector<std::string>{"Vault/err", "sshd/info", "fabric/err", "Vault/info"}));
}

TEST_F(Forwarding, EmptyApplicationListForwardsOnlyTheSystemsRecords) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(
      vexosyslog::serviceStart(settings("127.0.0.1", receiver.port(), true, false, false), config_),
      0);
  LogSocket log(config_.inputSocket);
  // No severity list is set either, which lets every severity through: the debug record of
  // "kernel" arrives, while Gateway and OffsiteVault, being unselected device applications, are
  // dropped whatever their severity.
  EXPECT_EQ(deliveredBeforeMarker(receiver, log,
                                  {{kUser | kErr, "Gateway"},
                                   {kUser | kDebug, "kernel"},
                                   {kUser | kNotice, "OffsiteVault"}}),
            (std::vector<std::string>{"kernel/debug"}));
}

}  // namespace

namespace {

struct TlsRefusal {
  const char* label;
  const char* certName;  // the name the server's certificate is made for
  bool wrongCA;          // the client trusts another CA
};
void PrintTo(const TlsRefusal& c, std::ostream* os) { *os << c.label; }

class ForwardingTlsRefused : public Forwarding, public ::testing::WithParamInterface<TlsRefusal> {};

TEST_P(ForwardingTlsRefused, DeliversNothing) {
  TestPki pki = makePki(dir_ / "pki", GetParam().certName);
  std::filesystem::create_directories(dir_ / "keys");
  // The receiver keeps the certificate of the first CA in both cases; only the client's trust
  // changes. The other CA has the same subject name but another key, so it is the signature check
  // that must fail.
  std::filesystem::copy_file(
      GetParam().wrongCA ? makePki(dir_ / "other", "localhost").caFile : pki.caFile,
      config_.caFile);
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tls,
                           {pki.caFile, pki.certFile, pki.keyFile});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_EQ(
      vexosyslog::serviceStart(settings("localhost", receiver.port(), true, true, true), config_),
      0);
  LogSocket log(config_.inputSocket);
  log.Send(kUser | kErr, "vexotest", "must not arrive");
  // The receiver reports the refused handshake; by then nothing may have arrived.
  EXPECT_TRUE(
      vexotest::Eventually("the receiver to refuse the handshake", 20s, [&](std::ostream& seen) {
        const std::string diagnostics = receiver.Diagnostics();
        seen << diagnostics;
        return diagnostics.find("closed due to error") != std::string::npos;
      }));
  EXPECT_TRUE(receiver.Records().empty());
}

// Each case breaks one check and satisfies the other: a trusted CA with the wrong name, then the
// right name from a CA the client does not trust.
INSTANTIATE_TEST_SUITE_P(Forwarding, ForwardingTlsRefused,
                         ::testing::Values(TlsRefusal{"NameMismatch", "other.example", false},
                                           TlsRefusal{"WrongCA", "localhost", true}),
                         [](const ::testing::TestParamInfo<TlsRefusal>& info) {
                           return info.param.label;
                         });

}  // namespace

namespace {

// Numbers of the "queued N" records that arrived, without repeats.
TEST_F(Forwarding, RecordsLoggedWhileTheServerIsAwayAllArriveAcrossARestart) {
  // Sent in two halves, 0 to 4999 before the restart and 5000 to 9999 after it, so that both the
  // restart and the later stop meet fresh records.
  constexpr int kRecords = 10000;
  vexotest::NumberedReceiver receiver(dir_.MakeDir("rx"), "vexotest", ReceiverTransport::Tcp);
  // The receiver comes back on the same port: on an address of this process's own, so that
  // no other test can be given that port while it is away.
  receiver.SetAddress(vexotest::ProcessLoopbackAddress());
  // Started once only to obtain a free port, which the instance is then configured with while
  // nothing listens there.
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  const int port = receiver.port();
  ASSERT_TRUE(receiver.Stop());  // the server is away from now on

  Settings s = settings(receiver.address(), port, true, false, true);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  const vexotest::NumberedSender sender(config_.inputSocket, "vexotest", kUser | kErr);
  ASSERT_TRUE(sender.Send("queued", 0, kRecords / 2));
  // Restart at once, without waiting for the instance to read them.
  pid_t before = vexosyslog::servicePid(config_);
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
  EXPECT_NE(vexosyslog::servicePid(config_), before);
  EXPECT_FALSE(vexotest::ProcessAlive(before));
  ASSERT_TRUE(sender.Send("queued", kRecords / 2, kRecords / 2));
  // And a stop right after the last one (a restart waits for the new configuration's check
  // first; a stop does not).
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);
  // This third instance must deliver what the first two took in and could not send, since the
  // receiver comes back only after it has started.
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  ASSERT_TRUE(receiver.Start(port)) << receiver.error();
  EXPECT_TRUE(receiver.WaitForNumbers("queued", kRecords, 30s));
  // Every one of them and no other; repeats are not what this checks.
  const vexotest::Numbers numbers = receiver.Count("queued");
  // The count of repeats is passed back as found, so a record delivered twice around a restart
  // does not fail the check, but a missing or unexpected number does.
  EXPECT_TRUE(vexotest::SeqCheck(numbers, 0, kRecords, 0, numbers.doubled()));
  // That line is logged when a stop gives up on unread input. Its absence shows that both
  // instances emptied their socket in time, so the complete count is not luck.
  for (const std::string& line : vexotest::CapturedLogTexts()) {
    EXPECT_EQ(line.find("still holds records"), std::string::npos) << line;
  }
}

// Stands in for rsyslogd: binds the input socket but never reads it, and ignores SIGTERM.
class ForwardingStubbornInstance : public Forwarding {
 protected:
  void SetUp() override {
    Forwarding::SetUp();
    config_.rsyslogd = dir_ / "stubborn-rsyslogd";
    std::filesystem::copy_file(STUBBORN_RSYSLOGD, config_.rsyslogd);
    setenv("STUBBORN_SOCKET", config_.inputSocket.c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole test process, so it is removed before later tests start
    // programs of their own.
    unsetenv("STUBBORN_SOCKET");
    Forwarding::TearDown();
  }
};

TEST_F(ForwardingStubbornInstance, StopWaitsBoundedForTheInputThenKillsByPid) {
  config_.drainWaitMs = 200;
  config_.stopWaitMs = 300;
  Settings s = settings("127.0.0.1", 514, false, false, false);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  pid_t pid = vexosyslog::servicePid(config_);
  ASSERT_NE(pid, 0);
  {
    // The unread record is what makes the stop wait for the input. The restart test below sends
    // none, and there only the second of the two log lines appears.
    LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUser | kErr, "vexotest", "never read"));
  }
  // From here on the log holds only what the stop writes, which is compared line by line.
  vexotest::ClearLog();
  // A stop that had to kill the instance still counts as a success, because nothing runs
  // afterwards.
  EXPECT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);
  EXPECT_FALSE(vexotest::ProcessAlive(pid));
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  EXPECT_FALSE(vexotest::Exists(config_.pidFile));
  EXPECT_EQ(vexotest::CapturedLogTexts(),
            (std::vector<std::string>{"vexosyslog: input socket " + config_.inputSocket +
                                          " still holds records after 200 ms; stopping anyway",
                                      "vexosyslog: forwarding instance " + std::to_string(pid) +
                                          " did not stop within 300 ms; killing it"}));
}

TEST_F(ForwardingStubbornInstance, RestartReplacesAnInstanceThatIgnoresSigterm) {
  config_.stopWaitMs = 300;
  Settings s = settings("127.0.0.1", 514, false, false, false);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  pid_t first = vexosyslog::servicePid(config_);
  vexotest::ClearLog();
  // The new instance needs the same input socket, so the old one has to be gone first, by force if
  // it ignores SIGTERM. The command succeeds all the same.
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
  pid_t second = vexosyslog::servicePid(config_);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(vexotest::ProcessAlive(first));
  EXPECT_EQ(vexotest::CapturedLogTexts(),
            std::vector<std::string>{"vexosyslog: forwarding instance " + std::to_string(first) +
                                     " did not stop within 300 ms; killing it"});
}

TEST_F(Forwarding, StartRestartAndStopFollowTheInstance) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  Settings s = settings("127.0.0.1", receiver.port(), false, false, false);
  // Stop can be repeated: it answers 0 before the first start and again at the end, after the
  // instance and its pid file are gone.
  EXPECT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);  // nothing ran
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  pid_t first = vexosyslog::servicePid(config_);
  EXPECT_NE(first, 0);
  EXPECT_TRUE(vexotest::Exists(config_.inputSocket));
  // Starting a running service replaces it: one instance at a time.
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_START, config_), 0);
  pid_t second = vexosyslog::servicePid(config_);
  EXPECT_NE(second, first);
  EXPECT_FALSE(vexotest::ProcessAlive(first));
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_RESTART, config_), 0);
  pid_t third = vexosyslog::servicePid(config_);
  EXPECT_NE(third, second);
  EXPECT_FALSE(vexotest::ProcessAlive(second));
  ASSERT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);
  EXPECT_FALSE(vexotest::ProcessAlive(third));
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  EXPECT_FALSE(vexotest::Exists(config_.pidFile));
  EXPECT_EQ(vexosyslog::serviceCommand(s, SYSLOG_SERVICE_STOP, config_), 0);
}

TEST_F(Forwarding, StalePidFileOfAnotherProcessIsNotKilled) {
  std::filesystem::create_directories(dir_ / "run");
  // The file names a live process, this test, which is not a forwarding instance. So a pid must
  // not be taken as the service's just because the process exists; the stop would otherwise end
  // the test run.
  vexotest::WriteFile(config_.pidFile, std::to_string(getpid()) + "\n");
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  EXPECT_EQ(vexosyslog::serviceStop(config_), 0);  // and this test is still alive
  EXPECT_FALSE(vexotest::Exists(config_.pidFile));
}

TEST_F(Forwarding, RefusedConfigurationLeavesTheRunningInstance) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  Settings s = settings("127.0.0.1", receiver.port(), false, false, false);
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  pid_t running = vexosyslog::servicePid(config_);
  std::string conf = vexotest::ReadFile(config_.confFile);
  // A copy that differs in one field keeps every path, so this start is aimed at the instance that
  // is already running.
  ServiceConfig broken = config_;
  broken.queueMaxDiskSpace = "plenty";  // the checker refuses this size
  vexotest::ClearLog();
  // The configuration is checked before the old instance is stopped. The unchanged pid and the
  // unchanged file below show that a refused one costs neither the running instance nor its
  // configuration.
  EXPECT_LT(vexosyslog::serviceStart(s, broken), 0);
  std::vector<std::string> log = vexotest::CapturedLogTexts();
  ASSERT_EQ(log.size(), 1u);
  // Only the beginning is compared, as the rest is rsyslogd's own wording.
  EXPECT_EQ(
      log[0].rfind("vexosyslog: cannot start forwarding: rsyslogd refused the configuration: ", 0),
      0u)
      << log[0];
  EXPECT_EQ(vexosyslog::servicePid(config_), running);
  EXPECT_EQ(vexotest::ReadFile(config_.confFile), conf);
}

TEST_F(Forwarding, StartFailsUnlessTheInstanceComesUp) {
  // /bin/true ignores its arguments and exits with 0, so the configuration check seems to succeed
  // and the failure has to be noticed by waiting for an instance.
  config_.rsyslogd = "/bin/true";  // passes the check and starts nothing
  config_.startWaitMs = 300;
  vexotest::ClearLog();
  EXPECT_LT(vexosyslog::serviceStart(settings("127.0.0.1", 514, false, false, false), config_), 0);
  std::vector<std::string> log = vexotest::CapturedLogTexts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("vexosyslog: forwarding instance did not come up", 0), 0u) << log[0];
}

TEST_F(Forwarding, TlsWithoutCAFileDoesNotStart) {
  vexotest::ClearLog();
  // Nothing listens on this port and nothing needs to: the missing file is found before a
  // configuration is written, as the last check shows.
  EXPECT_LT(vexosyslog::serviceStart(settings("localhost", 6514, true, true, true), config_), 0);
  EXPECT_EQ(
      vexotest::CapturedLogTexts(),
      std::vector<std::string>{
          "vexosyslog: cannot start forwarding: TLS chosen but no CA file at " + config_.caFile});
  EXPECT_FALSE(vexotest::Exists(config_.confFile));
}

struct HostileServer {
  const char* label;
  // A std::string and not a char pointer, because one case holds a NUL byte in the middle.
  std::string server;
  int port;
  // The exact text after "cannot start forwarding: ", so a case cannot pass by being refused for
  // some other reason.
  const char* reason;
};
void PrintTo(const HostileServer& c, std::ostream* os) { *os << c.label; }

class ForwardingHostileServer : public Forwarding,
                                public ::testing::WithParamInterface<HostileServer> {};

TEST_P(ForwardingHostileServer, NeverReachesAFile) {
  const HostileServer& c = GetParam();
  vexotest::ClearLog();
  // Plain TCP is used so that the missing CA file cannot be the reason given.
  EXPECT_LT(vexosyslog::serviceStart(settings(c.server, c.port, true, false, false), config_), 0);
  EXPECT_EQ(
      vexotest::CapturedLogTexts(),
      std::vector<std::string>{std::string("vexosyslog: cannot start forwarding: ") + c.reason});
  // Nothing was generated, nothing runs.
  EXPECT_FALSE(vexotest::Exists(dir_ / "etc"));
  EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  std::string text, reason;
  // The renderer is also called directly, to show that it refuses the values itself and leaves the
  // output empty, whoever calls it.
  EXPECT_FALSE(vexosyslog::renderForwardConfig(settings(c.server, c.port, true, true, true),
                                               config_, &text, &reason));
  EXPECT_TRUE(text.empty());
}

const char kNameReason[] =
    "host name holds a character other than letters, digits, '-', '_' and '.'";
const char kNumericReason[] = "host name ends in a numeric label: an address form, not a name";

// The NUL case gives its length, 3, because a string built from the bare literal would end at the
// NUL and become the valid name "a". Ports 0 and 65536 are the nearest values outside the range.
INSTANTIATE_TEST_SUITE_P(
    Forwarding, ForwardingHostileServer,
    ::testing::Values(
        HostileServer{"ConfigInjection",
                      "x\") module(load=\"omprog\") action(type=\"omprog\" binary=\"/bin/sh\") #",
                      514, kNameReason},
        HostileServer{"Newline", "logs.example.com\naction(type=\"omfile\")", 514, kNameReason},
        HostileServer{"Backslash", "logs\\.example.com", 514, kNameReason},
        HostileServer{"Blank", "logs example.com", 514, kNameReason},
        HostileServer{"Empty", "", 514, "host name is empty or longer than 253 bytes"},
        HostileServer{"NumericName", "256.0.0.1", 514, kNumericReason},
        HostileServer{"HexAddressForm", "0x7f.0.0.1", 514, kNumericReason},
        HostileServer{"Nul", std::string("a\0b", 3), 514, "server holds a NUL byte"},
        HostileServer{"PortZero", "logs.example.com", 0, "port outside 1 to 65535"},
        HostileServer{"PortTooBig", "logs.example.com", 65536, "port outside 1 to 65535"}),
    [](const ::testing::TestParamInfo<HostileServer>& info) { return info.param.label; });

TEST(ForwardConfig, EveryRenderedStringIsEscapedAndControlsRefused) {
  Settings s;
  s.server = "logs.example.com";
  s.port = 6514;
  s.transMode = 0;
  s.ssl = 1;
  ServiceConfig config;
  // The path holds a quote and a backslash, and each must come out with a backslash before it:
  // a"b\c is rendered as a\"b\\c. Nothing is started, so none of these paths has to exist.
  config.workDir = "/tmp/a\"b\\c";
  config.inputSocket = "/tmp/in.sock";
  config.caFile = "/tmp/ca\".crt";
  config.clientCert = "";
  std::string text, reason;
  ASSERT_TRUE(vexosyslog::renderForwardConfig(s, config, &text, &reason)) << reason;
  EXPECT_NE(text.find("workDirectory=\"/tmp/a\\\"b\\\\c\""), std::string::npos) << text;
  EXPECT_NE(text.find("StreamDriver.CAFile=\"/tmp/ca\\\".crt\""), std::string::npos) << text;
  // For a host name the certificate must match it, so the server's text appears a second time as
  // the permitted peer.
  EXPECT_NE(
      text.find(
          "StreamDriverAuthMode=\"x509/name\" StreamDriverPermittedPeers=\"logs.example.com\""),
      std::string::npos)
      << text;
  // BSD records are line-framed on TLS too.
  EXPECT_NE(text.find("TCP_Framing=\"traditional\""), std::string::npos);
  EXPECT_NE(text.find("queue.type=\"LinkedList\" queue.size=\"500\""), std::string::npos) << text;
  // A line break is refused outright and not escaped, even though quotes and backslashes in the
  // same field are accepted.
  config.workDir = "/tmp/a\nb";
  text.clear();
  EXPECT_FALSE(vexosyslog::renderForwardConfig(s, config, &text, &reason));
  EXPECT_EQ(reason, "a service path holds a control character");
  // An IP literal is verified by its chain only.
  config.workDir = "/tmp/w";
  // With an address as the server the renderer leaves out the permitted peer and asks only for a
  // valid chain. The work directory was put right first, as the render would otherwise fail again.
  s.server = "::1";
  ASSERT_TRUE(vexosyslog::renderForwardConfig(s, config, &text, &reason));
  EXPECT_NE(text.find("StreamDriverAuthMode=\"x509/certvalid\""), std::string::npos) << text;
  EXPECT_EQ(text.find("PermittedPeers"), std::string::npos);
}

}  // namespace
