// The test record over RELP against Debian's imrelp: acknowledged records arrive as the other
// transports' do, and every failure is logged once with the step and words of TCP and TLS
// (a refused connection, a server certificate of another CA), or RELP's own (a server that
// takes the connection and never answers). The client side of RELP's framing, as a table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "destination.h"
#include "private_resolver.h"
#include "relp_exchange.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "send_test.h"
#include "syslog_capture.h"
#include "test_outcome_file.h"
#include "wire_receiver.h"

namespace vexotest {
namespace {

using Strings = std::vector<std::string>;

PrivateResolver& resolver() {
  static PrivateResolver instance;
  return instance;
}

std::string where(const std::string& server, int port, const char* transport) {
  return "vexosyslog: test record to " + server + " port " + std::to_string(port) + " (" +
         transport + ") not sent: ";
}

class SenderRelp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ImrelpInstalled(&why)) GTEST_SKIP() << why;
    if (!resolver().ready()) GTEST_SKIP() << resolver().error();
    SetTestOutcomeFile(dir_ / "last-test");
    ClearLog();
  }
  // The test record to `server`:`port` over RELP (over TLS with `tls`), as the destinations'
  // "test" sends it.
  int send(const std::string& server, int port, bool tls, bool ietf = true) {
    vexosyslog::Destination d;
    d.server = server;
    d.port = port;
    d.transport = tls ? vexosyslog::Transport::RelpTls : vexosyslog::Transport::Relp;
    d.format = ietf ? vexosyslog::Format::Ietf : vexosyslog::Format::Bsd;
    return vexosyslog::sendTestRecord(d, caDir_, nullptr);
  }
  // A CA "ca" the device trusts (in its CA directory), "other" it does not, and a server
  // certificate for localhost from `signer`.
  ReceiverTls serverTls(const std::string& signer) {
    EXPECT_TRUE(MakeTestCA(dir_.path(), "ca", "Uploaded CA"));
    EXPECT_TRUE(MakeTestCA(dir_.path(), "other", "Other CA"));
    EXPECT_TRUE(MakeTestCert(dir_.path(), "server", signer, {"localhost", {"DNS:localhost"}, 2}));
    mkdir(caDir_.c_str(), 0755);
    EXPECT_TRUE(LinkCAByHash(dir_ / "ca.crt", caDir_));
    return {dir_ / (signer + ".crt"), dir_ / "server.crt", dir_ / "server.key"};
  }

  ScratchDir dir_;
  std::string caDir_ = dir_ / "cadir";
};

struct Acknowledged {
  const char* label;
  bool tls, ietf;
};
void PrintTo(const Acknowledged& c, std::ostream* os) { *os << c.label; }

class SenderRelpAcknowledged : public SenderRelp,
                               public ::testing::WithParamInterface<Acknowledged> {};

TEST_P(SenderRelpAcknowledged, RecordArrivesAsOverTcp) {
  const Acknowledged& c = GetParam();
  const std::string rx = dir_.MakeDir("rx");
  RsyslogReceiver receiver(rx, c.tls ? ReceiverTransport::RelpTls : ReceiverTransport::Relp,
                           c.tls ? serverTls("ca") : ReceiverTls{});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  // The receiver listens on 127.0.0.1, the one address of "localhost" here.
  ASSERT_EQ(send(c.tls ? "localhost" : "127.0.0.1", receiver.port(), c.tls, c.ietf), 0)
      << ::testing::PrintToString(CapturedLogTexts());
  ASSERT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
  EXPECT_TRUE(CapturedLog().empty());
  const ReceivedRecord r = receiver.Records().front();
  EXPECT_EQ(r.program, "vexo-syslogclient");
  EXPECT_EQ(r.severity, "notice");
  EXPECT_EQ(r.facility, "user");
  EXPECT_EQ(r.protocolVersion, c.ietf ? "1" : "0");
  EXPECT_NE(r.msg.find("Test message from the syslog client of"), std::string::npos) << r.raw;
  EXPECT_EQ(receiver.Records().size(), 1u);
  EXPECT_NE(ReadFile(dir_ / "last-test").find("step=sent"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Relp, SenderRelpAcknowledged,
                         ::testing::Values(Acknowledged{"RelpIetf", false, true},
                                           Acknowledged{"RelpBsd", false, false},
                                           Acknowledged{"RelpTlsIetf", true, true}),
                         [](const ::testing::TestParamInfo<Acknowledged>& info) {
                           return info.param.label;
                         });

// A port where nothing listens: refused, in TCP's words.
TEST_F(SenderRelp, RefusedConnectionSaysSoAsOverTcp) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), length), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length), 0);
  const int port = ntohs(in.sin_port);  // bound, not listening: connections are refused
  EXPECT_LT(send("127.0.0.1", port, false), 0);
  close(fd);
  EXPECT_EQ(CapturedLogTexts(), Strings{where("127.0.0.1", port, "relp") + "connection refused"});
  EXPECT_NE(ReadFile(dir_ / "last-test").find("step=connection refused"), std::string::npos);
}

// A RELP server whose certificate the device's CA did not sign: refused in TLS's words, and
// nothing arrives.
TEST_F(SenderRelp, ServerOfAnotherCAIsNotTrustedAsOverTls) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::RelpTls, serverTls("other"));
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  EXPECT_LT(send("localhost", receiver.port(), true), 0);
  EXPECT_EQ(CapturedLogTexts(),
            Strings{where("localhost", receiver.port(), "relp-tls") +
                    "certificate not trusted: self-signed certificate in certificate chain"});
  EXPECT_EQ(receiver.Count(), 0u);
}

// A server that takes the connection and the bytes but never answers RELP's open (a plain
// TCP syslog server): not sent, within the step's bound.
TEST_F(SenderRelp, ServerThatNeverAnswersIsNoRelpServer) {
  WireReceiver plain(WireTransport::Tcp, WireFraming::Raw);
  ASSERT_TRUE(plain.Start()) << plain.error();
  EXPECT_LT(send("127.0.0.1", plain.port(), false), 0);
  EXPECT_EQ(CapturedLogTexts(), Strings{where("127.0.0.1", plain.port(), "relp") +
                                        "send error: no RELP answer to RELP's open within 5 s"});
  EXPECT_NE(plain.Bytes().find(" open "), std::string::npos);
  EXPECT_EQ(plain.Bytes().find(" syslog "), std::string::npos);  // no record before the open
}

// ---- the frames a client reads ----

struct FrameCase {
  const char* label;
  const char* bytes;
  int taken;  // takeRelpFrame's result
  long long txnr;
  const char* command;
  const char* data;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.label; }

class RelpFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RelpFrames, TakesWholeFramesOnly) {
  const FrameCase& c = GetParam();
  std::string buffer = c.bytes;
  vexosyslog::RelpFrame frame;
  ASSERT_EQ(vexosyslog::takeRelpFrame(&buffer, &frame), c.taken) << c.bytes;
  if (c.taken != 1) return;
  EXPECT_EQ(frame.txnr, c.txnr);
  EXPECT_EQ(frame.command, c.command);
  EXPECT_EQ(frame.data, c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Relp, RelpFrames,
    ::testing::Values(
        FrameCase{"Answer", "2 rsp 6 200 OK\n", 1, 2, "rsp", "200 OK"},
        FrameCase{"AnswerAndMore", "2 rsp 6 200 OK\n3 rsp", 1, 2, "rsp", "200 OK"},
        FrameCase{"NoData", "0 serverclose 0\n", 1, 0, "serverclose", ""},
        FrameCase{"DataWithNewlines", "1 rsp 10 200 OK\na=b\n", 1, 1, "rsp", "200 OK\na=b"},
        FrameCase{"HeaderNotWhole", "2 rsp", 0, 0, "", ""},
        FrameCase{"DataNotWhole", "2 rsp 6 200", 0, 0, "", ""},
        FrameCase{"TrailerNotYet", "2 rsp 6 200 OK", 0, 0, "", ""},
        FrameCase{"WrongTrailer", "2 rsp 6 200 OKx", -1, 0, "", ""},
        FrameCase{"TxnrNotANumber", "x rsp 6 200 OK\n", -1, 0, "", ""},
        FrameCase{"LengthNotANumber", "2 rsp six 200 OK\n", -1, 0, "", ""},
        FrameCase{"ZeroLengthWithData", "2 rsp 0 200\n", -1, 0, "", ""},
        FrameCase{"EndlessHeader", "22222222222222222222222222222222222222", -1, 0, "", ""}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vexotest
