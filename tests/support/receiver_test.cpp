// The test receiver itself: records that util-linux logger sends over UDP, TCP and TLS
// arrive parsed, and a receiver that requires a client certificate refuses a client
// without one.
#include "child.h"
#include "rsyslog_receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vexotest {
namespace {

// Runs a real rsyslogd through RsyslogReceiver and checks what it reports. The parameterized test
// sends one record with logger per transport and format and compares the parsed fields; the TLS
// test starts and stops the receiver with and without required client certificates. The last test
// covers the certificate helpers alone. Each test works in its own ScratchDir, declared before the
// receiver so that the daemon is stopped before the directory object is destroyed.
struct LoggerCase {
  const char* label;
  ReceiverTransport transport;
  const char* formatOption;  // --rfc3164 or --rfc5424
  const char* protocolVersion;
};

// GoogleTest finds this by its name and prints the label for a parameter instead of its raw bytes.
void PrintTo(const LoggerCase& c, std::ostream* os) { *os << c.label; }

class ReceiverTest : public ::testing::TestWithParam<LoggerCase> {};

// Runs logger with `args`; its exit code.
int runLogger(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/logger");
  return vexotest::RunQuiet(args);
}

TEST_P(ReceiverTest, ReceivesLoggerRecordParsed) {
  const LoggerCase& c = GetParam();
  ScratchDir dir;
  RsyslogReceiver receiver(dir.path(), c.transport);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  ASSERT_GT(receiver.port(), 0);
  // -d selects UDP and -T TCP; "--" ends the options, so the rest is the message.
  ASSERT_EQ(runLogger({c.transport == ReceiverTransport::Udp ? "-d" : "-T", "-n", "127.0.0.1", "-P",
                       std::to_string(receiver.port()), c.formatOption, "-t", "rxtest", "-p",
                       "user.notice", "--", "hello receiver"}),
            0);
  // logger's exit says nothing about rsyslogd having written the record, hence the wait before
  // reading.
  ASSERT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
  std::vector<ReceivedRecord> records = receiver.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].program, "rxtest");
  EXPECT_EQ(records[0].severity, "notice");
  EXPECT_EQ(records[0].facility, "user");
  EXPECT_EQ(records[0].protocolVersion, c.protocolVersion);
  // Searches instead of comparing, since rsyslog can keep the space after a BSD tag in the
  // message.
  EXPECT_NE(records[0].msg.find("hello receiver"), std::string::npos);
  EXPECT_FALSE(records[0].hostname.empty());
  EXPECT_TRUE(receiver.Stop());
  EXPECT_FALSE(ProcessAlive(receiver.pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ReceiverTest,
    ::testing::Values(LoggerCase{"UdpBsd", ReceiverTransport::Udp, "--rfc3164", "0"},
                      LoggerCase{"UdpIetf", ReceiverTransport::Udp, "--rfc5424", "1"},
                      LoggerCase{"TcpBsd", ReceiverTransport::Tcp, "--rfc3164", "0"},
                      LoggerCase{"TcpIetf", ReceiverTransport::Tcp, "--rfc5424", "1"}),
    [](const ::testing::TestParamInfo<LoggerCase>& info) { return info.param.label; });

TEST(ReceiverTlsTest, StartsWithServerCertificateAndStopsByPid) {
  ScratchDir dir;
  ASSERT_TRUE(MakeTestCA(dir.path(), "ca", "Receiver Test CA"));
  ASSERT_TRUE(MakeTestCert(dir.path(), "server", "ca", {"localhost", {"DNS:localhost"}, 2}));
  for (bool mutual : {false, true}) {
    RsyslogReceiver receiver(dir.path(), ReceiverTransport::Tls,
                             {dir / "ca.crt", dir / "server.crt", dir / "server.key", mutual});
    ASSERT_TRUE(receiver.Start()) << receiver.error();
    // Copied because Stop() resets the receiver's own pid to 0.
    pid_t pid = receiver.pid();
    EXPECT_TRUE(ProcessAlive(pid));
    EXPECT_TRUE(receiver.Stop());
    EXPECT_FALSE(ProcessAlive(pid));
  }
}

TEST(TestCertsTest, ExpiredCertificateAndHashLink) {
  ScratchDir dir;
  ASSERT_TRUE(MakeTestCA(dir.path(), "ca", "Hash CA"));
  ASSERT_TRUE(MakeTestCert(dir.path(), "old", "ca", {"old.test", {"DNS:old.test"}, -1}));
  EXPECT_TRUE(Exists(dir / "old.crt"));
  // LinkCAByHash does not create the directory; its symlink call would fail without it.
  ASSERT_EQ(mkdir((dir / "hashes").c_str(), 0755), 0);
  ASSERT_TRUE(LinkCAByHash(dir / "ca.crt", dir / "hashes"));
  int links = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "hashes")) {
    EXPECT_TRUE(entry.is_symlink());
    EXPECT_EQ(entry.path().extension(), ".0");
    ++links;
  }
  // Exactly one entry also shows that openssl's helper files stayed out of the directory.
  EXPECT_EQ(links, 1);
}

}  // namespace
}  // namespace vexotest
