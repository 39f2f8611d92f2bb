// The test record sender against real rsyslogd receivers on 127.0.0.1 and plain listeners:
// the records parse like util-linux logger's, TLS verifies chain and name, and every failure
// is bounded and logged once with its step. Names resolve on a private hosts file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "eventually.h"
#include "host/vexosyslogsetting.h"
#include "private_resolver.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "syslog_capture.h"
#include "test_outcome_file.h"
#include "test_record.h"
#include "vexo/cancel.h"
#include "vexo/vlibc_net.h"
#include "wire_receiver.h"

namespace vexotest {
namespace {

using Strings = std::vector<std::string>;

PrivateResolver& resolver() {
  static PrivateResolver instance;
  return instance;
}

struct Request {
  std::string server;
  int port;
  bool tcp, tls, ietf;
  std::string caDir;
};

// SendTestLogMsg on a fresh object, as the "test" handler fills it; its result.
int sendTest(const Request& r) {
  // The outcomes go to a file of this program's own, never the build's root.
  static ScratchDir outcomes;
  vexotest::SetTestOutcomeFile(outcomes / "last-test");
  VexoSyslogSetting setting;
  setting.ServerSet(r.server);
  setting.PortSet(r.port);
  setting.TransModeSet(r.tcp || r.tls ? 0 : 1);
  setting.SSLSet(r.tls ? 1 : 0);
  setting.FormatSet(r.ietf ? 1 : 0);
  setting.CertPathSet(r.caDir);
  return setting.SendTestLogMsg();
}

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Runs logger with `args`; its exit code.
int runLogger(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/logger");
  return vexotest::RunQuiet(args);
}

// A TCP server of the test's own on a loopback address and an OS-chosen port: it keeps the
// bytes it is sent (Raw), or takes connections and never reads them (Silent, a server that
// hangs). Port 0 when it cannot listen.
std::unique_ptr<vexotest::WireReceiver> tcpServer(const std::string& address,
                                                  vexotest::WireFraming framing) {
  auto server = std::make_unique<vexotest::WireReceiver>(vexotest::WireTransport::Tcp, framing);
  server->SetAddress(address);
  EXPECT_TRUE(server->Start()) << server->error();
  return server;
}

// What the peer sent, once it closed its connection (bounded wait).
std::string receivedWhole(const vexotest::WireReceiver& server) {
  EXPECT_TRUE(vexotest::Eventually("the peer to close its connection", std::chrono::seconds(5),
                                   [&] { return server.StreamsEnded() >= 1; }));
  return server.Bytes();
}

// A port on 127.0.0.1 (chosen by the OS) that refuses, held for the object's life so that no
// other test takes it: a bound TCP socket that does not listen (a connection is reset), or a
// UDP socket connected elsewhere (a datagram from anyone else finds no socket, and the host
// answers port unreachable).
class ClosedPort {
 public:
  explicit ClosedPort(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&in), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
      return;
    }
    port_ = ntohs(in.sin_port);
    if (type == SOCK_DGRAM) {
      in.sin_port = htons(port_ == 9 ? 7 : 9);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&in), length) != 0) port_ = 0;
    }
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

std::string where(const std::string& server, int port, const char* protocol) {
  return "vexosyslog: test record to " + server + " port " + std::to_string(port) + " (" +
         protocol + ") not sent: ";
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resolver().ready()) GTEST_SKIP() << resolver().error();
    ClearLog();
  }
  ScratchDir dir_;
};

// ---- the record ----

TEST(TestRecord, BsdForm) {
  struct timeval when = {1767585906, 0};  // 2026-01-05, in the local zone
  const std::string r = vexosyslog::testRecord(false, "nas-01.example.com", when, 42);
  EXPECT_TRUE(std::regex_match(
      r, std::regex("<13>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] nas-01 vexo-syslogclient: "
                    "Test message from the syslog client of nas-01\\.")))
      << r;
  EXPECT_LE(r.size(), 1024u);
  // Days below 10 are padded with a space.
  struct tm local;
  time_t t = when.tv_sec;
  localtime_r(&t, &local);
  if (local.tm_mday < 10) {
    EXPECT_EQ(r.substr(4, 6), "Jan  " + std::to_string(local.tm_mday));
  }
}

TEST(TestRecord, IetfForm) {
  struct timeval when = {1767585906, 123456};
  const std::string r = vexosyslog::testRecord(true, "nas-01.example.com", when, 42);
  EXPECT_TRUE(std::regex_match(
      r, std::regex("<13>1 20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"
                    "\\.123456(Z|[+-][0-2][0-9]:[0-5][0-9]) nas-01\\.example\\.com "
                    "vexo-syslogclient 42 - - Test message from the syslog client of "
                    "nas-01\\.example\\.com\\.")))
      << r;
}

TEST(TestRecord, HostNameCannotBreakTheRecord) {
  struct timeval when = {1767585906, 0};
  for (bool ietf : {false, true}) {
    const std::string r = vexosyslog::testRecord(
        ietf, "a b\nc\r\td\x01\x7f\xc3\xa9" + std::string(300, 'x'), when, 1);
    for (unsigned char c : r) EXPECT_TRUE(c >= 32 && c < 127) << static_cast<int>(c);
    EXPECT_LE(r.size(), 1024u);
    EXPECT_EQ(r.find("a_b_c__d____"), r.find(" a_b") + 1);
  }
  EXPECT_EQ(vexosyslog::recordHostName(""), "-");
  EXPECT_EQ(vexosyslog::recordHostName(std::string(300, 'h')).size(), 255u);
}

TEST(TestRecord, Framing) {
  EXPECT_EQ(vexosyslog::frameRecord("<13>x", vexosyslog::Framing::None), "<13>x");
  EXPECT_EQ(vexosyslog::frameRecord("<13>x", vexosyslog::Framing::LineFeed), "<13>x\n");
  EXPECT_EQ(vexosyslog::frameRecord("<13>x", vexosyslog::Framing::OctetCounted), "5 <13>x");
}

// ---- against rsyslogd, side by side with logger ----

struct ParityCase {
  const char* label;
  ReceiverTransport transport;
  bool ietf;
};
void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.label; }

class SenderParity : public Sender, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(SenderParity, ParsesLikeLoggersRecord) {
  const ParityCase& c = GetParam();
  const bool tls = c.transport == ReceiverTransport::Tls;
  ReceiverTls serverTls;
  std::string caDir = dir_ / "cadir";
  if (tls) {
    ASSERT_TRUE(MakeTestCA(dir_.path(), "ca", "Parity CA"));
    ASSERT_TRUE(MakeTestCert(dir_.path(), "server", "ca", {"localhost", {"DNS:localhost"}, 2}));
    ASSERT_EQ(mkdir(caDir.c_str(), 0755), 0);
    ASSERT_TRUE(LinkCAByHash(dir_ / "ca.crt", caDir));
    serverTls = {dir_ / "ca.crt", dir_ / "server.crt", dir_ / "server.key", false};
  }
  RsyslogReceiver receiver(dir_.path(), c.transport, serverTls);
  ASSERT_TRUE(receiver.Start()) << receiver.error();

  // The receivers listen on 127.0.0.1 only, the one address of "localhost" here.
  ASSERT_EQ(sendTest({tls ? "localhost" : "127.0.0.1", receiver.port(),
                      c.transport != ReceiverTransport::Udp, tls, c.ietf, caDir}),
            0)
      << ::testing::PrintToString(CapturedLogTexts());
  ASSERT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
  EXPECT_TRUE(CapturedLog().empty());

  // logger has no TLS: its record for the TLS cases goes over plain TCP to a second receiver.
  ScratchDir loggerDir;
  RsyslogReceiver plain(loggerDir.path(), tls ? ReceiverTransport::Tcp : c.transport);
  RsyslogReceiver& loggerReceiver = tls ? plain : receiver;
  if (tls) {
    ASSERT_TRUE(plain.Start()) << plain.error();
  }
  ASSERT_EQ(runLogger({c.transport == ReceiverTransport::Udp ? "-d" : "-T", "-n", "127.0.0.1", "-P",
                       std::to_string(loggerReceiver.port()), c.ietf ? "--rfc5424" : "--rfc3164",
                       "-t", "vexo-syslogclient", "-p", "user.notice", "--", "logger's record"}),
            0);
  ASSERT_TRUE(loggerReceiver.WaitForRecords(tls ? 1 : 2, 10000)) << loggerReceiver.Diagnostics();

  const ReceivedRecord ours = receiver.Records().front();
  const ReceivedRecord theirs = loggerReceiver.Records().back();
  EXPECT_EQ(ours.hostname, theirs.hostname);
  EXPECT_EQ(ours.program, theirs.program);
  EXPECT_EQ(ours.program, "vexo-syslogclient");
  EXPECT_EQ(ours.severity, theirs.severity);
  EXPECT_EQ(ours.severity, "notice");
  EXPECT_EQ(ours.facility, theirs.facility);
  EXPECT_EQ(ours.protocolVersion, theirs.protocolVersion);
  EXPECT_EQ(ours.protocolVersion, c.ietf ? "1" : "0");
  EXPECT_NE(ours.msg.find("Test message from the syslog client of"), std::string::npos) << ours.raw;
  EXPECT_EQ(receiver.Records().size(), tls ? 1u : 2u);  // one record, however framed
}

INSTANTIATE_TEST_SUITE_P(Transports, SenderParity,
                         ::testing::Values(ParityCase{"UdpBsd", ReceiverTransport::Udp, false},
                                           ParityCase{"UdpIetf", ReceiverTransport::Udp, true},
                                           ParityCase{"TcpBsd", ReceiverTransport::Tcp, false},
                                           ParityCase{"TcpIetf", ReceiverTransport::Tcp, true},
                                           ParityCase{"TlsBsd", ReceiverTransport::Tls, false},
                                           ParityCase{"TlsIetf", ReceiverTransport::Tls, true}),
                         [](const ::testing::TestParamInfo<ParityCase>& info) {
                           return info.param.label;
                         });

// ---- TLS verification ----

struct TlsCase {
  const char* label;
  const char* server;   // what the request names
  CertProfile cert;     // the receiver's certificate, signed by the uploaded CA ...
  bool otherCA;         // ... or by a CA that was not uploaded
  const char* failure;  // nullptr: sent
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.label; }

class SenderTls : public Sender, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(SenderTls, VerifiesChainAndName) {
  const TlsCase& c = GetParam();
  ASSERT_TRUE(MakeTestCA(dir_.path(), "ca", "Uploaded CA"));
  ASSERT_TRUE(MakeTestCA(dir_.path(), "other", "Other CA"));
  ASSERT_TRUE(MakeTestCert(dir_.path(), "server", c.otherCA ? "other" : "ca", c.cert));
  const std::string caDir = dir_ / "cadir";
  ASSERT_EQ(mkdir(caDir.c_str(), 0755), 0);
  ASSERT_TRUE(LinkCAByHash(dir_ / "ca.crt", caDir));
  RsyslogReceiver receiver(
      dir_.path(), ReceiverTransport::Tls,
      {dir_ / (c.otherCA ? "other.crt" : "ca.crt"), dir_ / "server.crt", dir_ / "server.key"});
  ASSERT_TRUE(receiver.Start()) << receiver.error();

  int result = sendTest({c.server, receiver.port(), true, true, true, caDir});
  if (c.failure == nullptr) {
    EXPECT_EQ(result, 0) << (CapturedLogTexts().empty() ? "" : CapturedLogTexts()[0]);
    EXPECT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
    EXPECT_TRUE(CapturedLog().empty());
    return;
  }
  EXPECT_LT(result, 0);
  EXPECT_EQ(CapturedLogTexts(), Strings{where(c.server, receiver.port(), "tls") + c.failure});
  ASSERT_EQ(CapturedLog().size(), 1u);
  EXPECT_EQ(CapturedLog()[0].priority, 3);
  EXPECT_FALSE(receiver.WaitForRecords(1, 300));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SenderTls,
    ::testing::Values(
        TlsCase{"NameMatches", "localhost", {"localhost", {"DNS:localhost"}, 2}, false, nullptr},
        TlsCase{"NameInCommonNameOnly", "localhost", {"localhost", {}, 2}, false, nullptr},
        TlsCase{"IpLiteralChainOnly",
                "127.0.0.1",
                {"elsewhere.test", {"DNS:elsewhere.test"}, 2},
                false,
                nullptr},
        TlsCase{"WrongCA",
                "localhost",
                {"localhost", {"DNS:localhost"}, 2},
                true,
                "certificate not trusted: self-signed certificate in certificate chain"},
        TlsCase{"WrongCAForIpLiteral",
                "127.0.0.1",
                {"localhost", {"IP:127.0.0.1"}, 2},
                true,
                "certificate not trusted: self-signed certificate in certificate chain"},
        TlsCase{"NameMismatch",
                "localhost",
                {"other.test", {"DNS:other.test"}, 2},
                false,
                "name mismatch: the server's certificate does not name localhost"},
        TlsCase{"Expired",
                "localhost",
                {"localhost", {"DNS:localhost"}, -1},
                false,
                "certificate not trusted: certificate has expired"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return info.param.label; });

// The forwarding engine trusts every certificate of an installed ca.crt bundle; the hash
// link names only the first. The test record must trust what forwarding trusts.
TEST_F(Sender, TlsTrustsEveryCertificateOfTheInstalledBundle) {
  ASSERT_TRUE(MakeTestCA(dir_.path(), "ca", "Uploaded CA"));
  ASSERT_TRUE(MakeTestCA(dir_.path(), "other", "Other CA"));
  ASSERT_TRUE(MakeTestCert(dir_.path(), "server", "ca", {"localhost", {"DNS:localhost"}, 2}));
  const std::string caDir = dir_ / "cadir";
  ASSERT_EQ(mkdir(caDir.c_str(), 0755), 0);
  WriteFile(caDir + "/ca.crt", ReadFile(dir_ / "other.crt") + ReadFile(dir_ / "ca.crt"));
  ASSERT_TRUE(LinkCAByHash(caDir + "/ca.crt", caDir));
  RsyslogReceiver receiver(dir_.path(), ReceiverTransport::Tls,
                           {dir_ / "ca.crt", dir_ / "server.crt", dir_ / "server.key"});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  EXPECT_EQ(sendTest({"localhost", receiver.port(), true, true, true, caDir}), 0)
      << (CapturedLogTexts().empty() ? "" : CapturedLogTexts()[0]);
  EXPECT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
}

TEST_F(Sender, TlsWithoutCADirectoryIsNotSent) {
  auto silent = tcpServer("127.0.0.1", vexotest::WireFraming::Silent);
  ASSERT_LT(sendTest({"localhost", silent->port(), true, true, true, dir_ / "missing"}), 0);
  EXPECT_EQ(CapturedLogTexts(),
            Strings{where("localhost", silent->port(), "tls") +
                    "TLS setup failed: no CA directory at " + (dir_ / "missing")});
}

// ---- failures that are bounded ----

TEST_F(Sender, ClosedTcpPortFailsAtOnce) {
  ClosedPort closed(SOCK_STREAM);
  const int port = closed.port();
  ASSERT_GT(port, 0);
  for (bool tls : {false, true}) {
    ClearLog();
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(sendTest({"127.0.0.1", port, true, tls, false, dir_.path()}), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(CapturedLogTexts(),
              Strings{where("127.0.0.1", port, tls ? "tls" : "tcp") + "connection refused"});
  }
}

TEST_F(Sender, ClosedUdpPortIsReportedWhenTheHostSaysSo) {
  ClosedPort closed(SOCK_DGRAM);
  const int port = closed.port();
  ASSERT_GT(port, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LT(sendTest({"127.0.0.1", port, false, false, false, ""}), 0);
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(CapturedLogTexts(), Strings{where("127.0.0.1", port, "udp") +
                                        "connection refused: the port is unreachable"});
}

TEST_F(Sender, SilentTlsServerFailsAtTheHandshakeBound) {
  ASSERT_TRUE(MakeTestCA(dir_.path(), "ca", "Silent CA"));
  const std::string caDir = dir_ / "cadir";
  ASSERT_EQ(mkdir(caDir.c_str(), 0755), 0);
  ASSERT_TRUE(LinkCAByHash(dir_ / "ca.crt", caDir));
  auto silent = tcpServer("127.0.0.1", vexotest::WireFraming::Silent);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LT(sendTest({"localhost", silent->port(), true, true, false, caDir}), 0);
  const long long elapsed = msSince(start);
  EXPECT_GE(elapsed, 4900);
  EXPECT_LT(elapsed, 7000);
  EXPECT_EQ(CapturedLogTexts(), Strings{where("localhost", silent->port(), "tls") +
                                        "TLS handshake failed: no answer within 5 s"});
}

// A test whose request is cancelled while the handshake waits (its client went away) ends
// at once, at the step it was in, and frees its thread long before the handshake's bound.
TEST_F(Sender, CancelledTestEndsAtTheStepItWaitsIn) {
  ASSERT_TRUE(MakeTestCA(dir_.path(), "ca", "Silent CA"));
  const std::string caDir = dir_ / "cadir";
  ASSERT_EQ(mkdir(caDir.c_str(), 0755), 0);
  ASSERT_TRUE(LinkCAByHash(dir_ / "ca.crt", caDir));
  // The server accepts and never answers. The sender is in its handshake once its first
  // handshake bytes have arrived (a connection that stands is not enough: the sender may not
  // have left its connect step yet).
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&in), length), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&in), &length), 0);
  const int port = ntohs(in.sin_port);
  vexo::CancelToken token;
  int result = 0;
  std::thread test([&] {
    vexo::CancelScope scope(&token);
    result = sendTest({"localhost", port, true, true, false, caDir});
  });
  int accepted = -1;
  const bool inHandshake =
      vexotest::Eventually("the sender's first handshake bytes", std::chrono::seconds(4), [&] {
        if (accepted < 0)
          accepted = accept4(silent, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) return false;
        struct pollfd p = {accepted, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
      });
  token.Cancel();
  test.join();
  if (accepted >= 0) close(accepted);
  close(silent);
  ASSERT_TRUE(inHandshake);
  EXPECT_LT(result, 0);
  EXPECT_EQ(CapturedLogTexts(), Strings{where("localhost", port, "tls") +
                                        "TLS handshake failed: cancelled: the request's client "
                                        "went away"});
}

// A plain TCP server that accepts and reads nothing still has the record: the kernel took it.
TEST_F(Sender, PlainTcpListenerGetsTheFramedRecordOverIPv6) {
  for (bool ietf : {false, true}) {
    auto listener = tcpServer("::1", vexotest::WireFraming::Raw);
    ASSERT_GT(listener->port(), 0);
    ASSERT_EQ(sendTest({"::1", listener->port(), true, false, ietf, ""}), 0);
    const std::string data = receivedWhole(*listener);
    if (ietf) {
      EXPECT_TRUE(std::regex_match(data, std::regex("([0-9]+) <13>1 .*")));
      EXPECT_EQ(std::to_string(data.size() - data.find(' ') - 1), data.substr(0, data.find(' ')));
    } else {
      EXPECT_TRUE(std::regex_match(data, std::regex("<13>[A-Z][a-z]{2} [ 1-3][0-9] [^\n]*\n")))
          << data;
    }
  }
  EXPECT_TRUE(CapturedLog().empty());
}

TEST_F(Sender, UnusableServersAndPortsAreNotSent) {
  ASSERT_TRUE(resolver().MakeServerAnswer(PrivateResolver::kNxDomain));
  const std::string kNumericLine =
      "vexosyslog: test record (udp) not sent: invalid server: host name ends in a numeric "
      "label: an address form, not a name";
  struct Case {
    Request request;
    std::string line;
  } cases[] = {
      {{"no-such-host.invalid", 514, false, false, false, ""},
       where("no-such-host.invalid", 514, "udp") + "name lookup failed: the name has no address"},
      {{"bad name\n<13>injected", 514, false, false, false, ""},
       "vexosyslog: test record (udp) not sent: invalid server: host name holds a character "
       "other than letters, digits, '-', '_' and '.'"},
      {{"", 514, true, true, false, ""},
       "vexosyslog: test record (tls) not sent: invalid server: host name is empty or longer "
       "than 253 bytes"},
      // Address forms that are no addresses: not read as one, not looked up (the hosts file
      // has 256.0.0.1).
      {{"256.0.0.1", 514, false, false, false, ""}, kNumericLine},
      {{"1.2.3.4.5", 514, true, false, false, ""},
       "vexosyslog: test record (tcp) not sent: invalid server: host name ends in a numeric "
       "label: an address form, not a name"},
      {{"0x7f.0.0.1", 514, false, false, false, ""}, kNumericLine},
      {{"127.0.0.1", 0, false, false, false, ""},
       where("127.0.0.1", 0, "udp") + "invalid port: outside 1 to 65535"},
      {{"127.0.0.1", 65536, true, false, false, ""},
       where("127.0.0.1", 65536, "tcp") + "invalid port: outside 1 to 65535"},
  };
  for (const Case& c : cases) {
    ClearLog();
    EXPECT_LT(sendTest(c.request), 0) << c.line;
    EXPECT_EQ(CapturedLogTexts(), Strings{c.line});
  }
}

// Only the first address of a name is used, as the forwarding engine's TCP driver (which TLS
// also uses) does: a name whose first address is ::1 does not reach a server on 127.0.0.1.
TEST_F(Sender, OnlyTheFirstAddressOfANameIsTried) {
  for (bool tls : {false, true}) {
    ClearLog();
    auto listener = tcpServer("127.0.0.1", vexotest::WireFraming::Raw);
    ASSERT_GT(listener->port(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(sendTest({"v6first.vexo.test", listener->port(), true, tls, true, dir_.path()}), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(CapturedLogTexts(),
              Strings{where("v6first.vexo.test", listener->port(), tls ? "tls" : "tcp") +
                      "connection refused"});
  }
  // The same server by its address family's name gets the record.
  auto listener = tcpServer("127.0.0.1", vexotest::WireFraming::Raw);
  ClearLog();
  ASSERT_EQ(sendTest({"localhost", listener->port(), true, false, false, ""}), 0);
  EXPECT_NE(receivedWhole(*listener).find("<13>"), std::string::npos);
}

// A name server that fails is not a name without an address, and the bound in the log is the
// one in force.
TEST_F(Sender, NameLookupFailuresSayWhatTheNameServerDid) {
  struct Case {
    const char* label;
    int rcode;  // -2: no name server (the host refuses the query), -1: silent
    int boundMs;
    const char* why;
  } cases[] = {
      {"nothing listens", -2, 0, "name lookup failed: the name server did not answer"},
      {"server failure", PrivateResolver::kServFail, 0,
       "name lookup failed: the name server did not answer"},
      {"query refused", PrivateResolver::kRefused, 0,
       "name lookup failed: the name server did not answer"},
      {"no such name", PrivateResolver::kNxDomain, 0,
       "name lookup failed: the name has no address"},
      {"silent, 300 ms", -1, 300, "name lookup failed: no answer within 300 ms"},
      {"silent, 1 s", -1, 1000, "name lookup failed: no answer within 1 s"},
  };
  for (const Case& c : cases) {
    ClearLog();
    if (c.rcode == -2) {
      resolver().RemoveServer();
    } else if (c.rcode == -1) {
      ASSERT_TRUE(resolver().MakeServerSilent()) << c.label;
    } else {
      ASSERT_TRUE(resolver().MakeServerAnswer(c.rcode)) << c.label;
    }
    VEXONetLookupTimeoutSet(c.boundMs);
    const std::string name = std::string("absent-") + std::to_string(c.rcode + 2) + "-" +
                             std::to_string(c.boundMs) + ".vexo.test";
    EXPECT_LT(sendTest({name, 514, false, false, false, ""}), 0) << c.label;
    EXPECT_EQ(CapturedLogTexts(), Strings{where(name, 514, "udp") + c.why}) << c.label;
  }
  VEXONetLookupTimeoutSet(0);
}

// Beyond the cap of abandoned lookups a test fails at once and says so.
TEST_F(Sender, TooManyAbandonedLookupsFailAtOnce) {
  ASSERT_TRUE(resolver().MakeServerSilent());
  VEXONetLookupTimeoutSet(20);
  for (int i = 0; i < VEXONET_LOOKUP_ABANDONED_MAX; ++i) {
    const std::string name = "silent" + std::to_string(i) + ".vexo.test";
    sendTest({name, 514, false, false, false, ""});
  }
  VEXONetLookupTimeoutSet(0);
  ClearLog();
  auto start = std::chrono::steady_clock::now();
  EXPECT_LT(sendTest({"one-more.vexo.test", 514, false, false, false, ""}), 0);
  EXPECT_LT(msSince(start), 500);
  EXPECT_EQ(CapturedLogTexts(),
            Strings{where("one-more.vexo.test", 514, "udp") +
                    "name lookup failed: not started: 8 earlier lookups still wait for the name "
                    "server"});
}

}  // namespace
}  // namespace vexotest
