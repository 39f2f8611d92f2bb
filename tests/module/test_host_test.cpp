// "test" through the staged image's host (vexo-webapi call): the record reaches a local
// rsyslogd over UDP, TCP and TLS (the CA installed as "upload" installs it), a failure
// answers 5005 with both log lines, and neither the stored settings nor the forwarding
// service are touched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "private_resolver.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "vexo/root.h"

namespace vexotest {
namespace {

const std::string kHost = VEXO_WEBAPI_PROGRAM;
const std::string kSettingsFile = VEXO_ROOT "/etc/vexosyslog/client.conf";
const std::string kForwardPid = VEXO_ROOT "/run/vexosyslog/rsyslogd.pid";
const std::string kForwardConf = VEXO_ROOT "/etc/vexosyslog/rsyslog-forward.conf";
const std::string kClientKeys = VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys";

// What a test may not change: the file's presence, bytes and modification time.
struct FileState {
  bool exists = false;
  std::string content;
  long long mtimeNs = 0;
  bool operator==(const FileState& o) const {
    return exists == o.exists && content == o.content && mtimeNs == o.mtimeNs;
  }
};
FileState stateOf(const std::string& path) {
  FileState s;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.content = ReadFile(path);
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// Names resolve on a private hosts file; the host programs started here inherit it.
PrivateResolver& resolver() {
  static PrivateResolver instance;
  return instance;
}

class TestThroughHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resolver().ready()) GTEST_SKIP() << resolver().error();
    for (const std::string& p : {kSettingsFile, kForwardPid, kForwardConf}) {
      before_.push_back(stateOf(p));
    }
  }
  void TearDown() override {
    std::vector<FileState> after;
    for (const std::string& p : {kSettingsFile, kForwardPid, kForwardConf}) {
      after.push_back(stateOf(p));
    }
    EXPECT_TRUE(after == before_) << "stored settings or forwarding service changed";
  }
  int call(const std::string& params, std::string* out, std::string* err) {
    return vexotest::Run(
        {kHost, "--log-stderr", "call", "VEXO.Core.SyslogClient", "1", "test", params}, dir_.path(),
        out, err);
  }
  ScratchDir dir_;
  std::vector<FileState> before_;
};

TEST_F(TestThroughHost, RecordReachesALocalReceiver) {
  struct Case {
    ReceiverTransport transport;
    const char* protocol;
    const char* format;
  } cases[] = {{ReceiverTransport::Udp, "udp", "bsd"}, {ReceiverTransport::Tcp, "tcp", "ietf"}};
  for (const Case& c : cases) {
    ScratchDir rx;
    RsyslogReceiver receiver(rx.path(), c.transport);
    ASSERT_TRUE(receiver.Start()) << receiver.error();
    std::string out, err;
    EXPECT_EQ(call(std::string(R"({"enable": true, "server": "127.0.0.1", "port": )") +
                       std::to_string(receiver.port()) + R"(, "protocol": ")" + c.protocol +
                       R"(", "ssl": false, "format": ")" + c.format + R"(", "server_type": "ip"})",
                   &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "{\"data\":null,\"success\":true}\n");
    ASSERT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
    EXPECT_EQ(receiver.Records()[0].program, "vexo-syslogclient");
    EXPECT_EQ(receiver.Records()[0].severity, "notice");
  }
}

// Installs a CA as "upload" does (ca.crt and its hash link in the client CA directory) for
// one test; whatever was there before is put back afterwards.
class InstalledCA {
 public:
  explicit InstalledCA(const std::string& caFile) {
    std::filesystem::create_directories(kClientKeys);
    for (const auto& e : std::filesystem::directory_iterator(kClientKeys)) {
      std::filesystem::rename(e.path(), aside_ / e.path().filename().string());
    }
    std::filesystem::copy_file(caFile, kClientKeys + "/ca.crt");
    ok_ = LinkCAByHash(kClientKeys + "/ca.crt", kClientKeys);
  }
  InstalledCA(const InstalledCA&) = delete;
  InstalledCA& operator=(const InstalledCA&) = delete;
  ~InstalledCA() {
    for (const auto& e : std::filesystem::directory_iterator(kClientKeys)) {
      std::filesystem::remove(e.path());
    }
    for (const auto& e : std::filesystem::directory_iterator(aside_.path())) {
      std::filesystem::rename(e.path(), kClientKeys + "/" + e.path().filename().string());
    }
  }
  bool ok() const { return ok_; }

 private:
  ScratchDir aside_;
  bool ok_ = false;
};

TEST_F(TestThroughHost, TlsVerifiesAgainstTheClientCADirectory) {
  ScratchDir pki;
  ASSERT_TRUE(MakeTestCA(pki.path(), "ca", "Host Test CA"));
  ASSERT_TRUE(MakeTestCert(pki.path(), "server", "ca", {"localhost", {"DNS:localhost"}, 2}));
  ASSERT_TRUE(MakeTestCert(pki.path(), "wrong", "ca", {"wrong.test", {"DNS:wrong.test"}, 2}));
  InstalledCA installed(pki / "ca.crt");
  ASSERT_TRUE(installed.ok());

  for (const char* cert : {"server", "wrong"}) {
    ScratchDir rx;
    RsyslogReceiver receiver(
        rx.path(), ReceiverTransport::Tls,
        {pki / "ca.crt", pki / (std::string(cert) + ".crt"), pki / (std::string(cert) + ".key")});
    ASSERT_TRUE(receiver.Start()) << receiver.error();
    std::string out, err;
    int code = call(R"({"enable": true, "server": "localhost", "port": )" +
                        std::to_string(receiver.port()) +
                        R"(, "protocol": "tcp", "ssl": true, "format": "ietf",
                           "server_type": "name"})",
                    &out, &err);
    if (std::string(cert) == "server") {
      EXPECT_EQ(code, 0) << err;
      EXPECT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(out, "{\"error\":{\"code\":5005,\"data\":null},\"success\":false}\n");
      EXPECT_NE(
          err.find("vexosyslog: test record to localhost port " + std::to_string(receiver.port()) +
                   " (tls) not sent: name mismatch: the server's certificate does not "
                   "name localhost\n"),
          std::string::npos)
          << err;
      EXPECT_NE(err.find("Fail to send test log to remote server.\n"), std::string::npos) << err;
    }
  }
}

// A server that requires a client certificate gets the device's (keys/client.crt and
// client.key); without them the test answers 5005 and says that the server refused or closed.
TEST_F(TestThroughHost, MutualTlsPresentsTheDeviceClientCertificate) {
  ScratchDir pki;
  ASSERT_TRUE(MakeTestCA(pki.path(), "ca", "Mutual CA"));
  ASSERT_TRUE(MakeTestCert(pki.path(), "server", "ca", {"localhost", {"DNS:localhost"}, 2}));
  ASSERT_TRUE(MakeTestCert(pki.path(), "client", "ca", {"VEXO syslog client", {}, 2}));
  const std::string keys = VEXO_ROOT "/usr/vexo/etc/vexosyslog/keys";
  struct KeysDir {
    std::string path;
    bool made;
    ~KeysDir() {
      std::error_code ignored;
      if (made) std::filesystem::remove(path, ignored);  // only when left empty
    }
  } keysDir{keys, !Exists(keys)};
  std::filesystem::create_directories(keys);
  SetAside cert(keys + "/client.crt"), key(keys + "/client.key");
  InstalledCA installed(pki / "ca.crt");
  ASSERT_TRUE(installed.ok());

  for (bool withClientCert : {true, false}) {
    if (withClientCert) {
      std::filesystem::copy_file(pki / "client.crt", keys + "/client.crt");
      std::filesystem::copy_file(pki / "client.key", keys + "/client.key");
    } else {
      std::filesystem::remove(keys + "/client.crt");
      std::filesystem::remove(keys + "/client.key");
    }
    ScratchDir rx;
    RsyslogReceiver receiver(rx.path(), ReceiverTransport::Tls,
                             {pki / "ca.crt", pki / "server.crt", pki / "server.key", true});
    ASSERT_TRUE(receiver.Start()) << receiver.error();
    std::string out, err;
    int code = call(R"({"enable": true, "server": "localhost", "port": )" +
                        std::to_string(receiver.port()) +
                        R"(, "protocol": "tcp", "ssl": true, "format": "bsd",
                           "server_type": "name"})",
                    &out, &err);
    if (withClientCert) {
      EXPECT_EQ(code, 0) << err;
      EXPECT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
    } else {
      EXPECT_EQ(code, 1) << err;
      // Under TLS 1.3 the server refuses the certificate after the client's handshake: its
      // alert comes either in answer to close_notify or, when the server was quicker, as a
      // connection closed under the record's write.
      EXPECT_TRUE(err.find("(tls) not sent: TLS handshake failed: the server refused the "
                           "connection: ") != std::string::npos ||
                  err.find("(tls) not sent: send error: the server closed the connection") !=
                      std::string::npos)
          << err;
      EXPECT_FALSE(receiver.WaitForRecords(1, 300));
    }
  }
}

// "upload" through the staged host, with the real cp, ln and openssl.
int uploadCA(const std::string& file, const std::string& dir, std::string* out, std::string* err,
             const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a :
       {kHost, std::string("--log-stderr"), std::string("call"),
        std::string("VEXO.Core.SyslogClient.CA"), std::string("1"), std::string("upload"),
        std::string(R"({"upload_crt_tmp": ")") + file + "\"}"}) {
    argv.push_back(a);
  }
  return vexotest::Run(argv, dir, out, err);
}

// What the client CA directory holds: each name with a file's content or a link's target.
std::vector<std::pair<std::string, std::string>> clientKeysEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : std::filesystem::directory_iterator(kClientKeys)) {
    entries.emplace_back(e.path().filename().string(),
                         e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                        : ReadFile(e.path().string()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A junk file with a certificate's first line is refused before it replaces the working CA:
// ca.crt, its link and TLS forwarding's verification of the server are as before.
TEST_F(TestThroughHost, RefusedUploadKeepsTheWorkingCA) {
  ScratchDir pki;
  ASSERT_TRUE(MakeTestCA(pki.path(), "ca", "Upload Test CA"));
  ASSERT_TRUE(MakeTestCert(pki.path(), "server", "ca", {"localhost", {"DNS:localhost"}, 2}));
  SetAside clientKeys(kClientKeys);
  std::string out, err;
  ASSERT_EQ(uploadCA(pki / "ca.crt", dir_.path(), &out, &err), 0) << out << err;
  const auto installed = clientKeysEntries();
  ASSERT_EQ(installed.size(), 2u);  // ca.crt and its hash link

  const std::string junk = pki / "junk.crt";
  WriteFile(junk,
            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(uploadCA(junk, dir_.path(), &out, &err), 1);
  EXPECT_EQ(out, "{\"error\":{\"code\":5007,\"data\":null},\"success\":false}\n");
  EXPECT_NE(err.find(" get md5 failed crt=" + junk + "\n"), std::string::npos) << err;
  EXPECT_EQ(clientKeysEntries(), installed);

  ScratchDir rx;
  RsyslogReceiver receiver(rx.path(), ReceiverTransport::Tls,
                           {pki / "ca.crt", pki / "server.crt", pki / "server.key"});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  EXPECT_EQ(
      call(R"({"enable": true, "server": "localhost", "port": )" + std::to_string(receiver.port()) +
               R"(, "protocol": "tcp", "ssl": true, "format": "ietf", "server_type": "name"})",
           &out, &err),
      0)
      << err;
  EXPECT_TRUE(receiver.WaitForRecords(1, 10000)) << receiver.Diagnostics();
}

// A file without end and without a newline is judged by a bounded first line: refused at
// once. Outside the sanitizer build (whose shadow memory a limit would refuse) the host
// runs with 1 GiB of address space, so a reader without a bound would fail, not the machine.
TEST_F(TestThroughHost, UploadOfAnEndlessFileIsRefused) {
  std::vector<std::string> limit;
#if !defined(__SANITIZE_ADDRESS__)
  limit = {"/usr/bin/prlimit", "--as=1073741824", "--"};
#endif
  std::string out, err;
  EXPECT_EQ(uploadCA("/dev/zero", dir_.path(), &out, &err, limit), 1) << err;
  EXPECT_EQ(out, "{\"error\":{\"code\":5007,\"data\":null},\"success\":false}\n");
  EXPECT_NE(err.find(" ProcessJsonReq: checkCAContent failed\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Read CA file failed"), std::string::npos) << err;  // not out of memory
}

TEST_F(TestThroughHost, UnacceptableServerAnswers5005WithoutSending) {
  for (
      const char* params :
      {R"({"enable": true, "server": "127.0.0.1", "port": 9, "server_type": "host"})",
       R"({"enable": true, "server": "no-such-host.invalid", "port": 9, "server_type": "fqdn"})"}) {
    std::string out, err;
    EXPECT_EQ(call(params, &out, &err), 1);
    EXPECT_EQ(out, "{\"error\":{\"code\":5005,\"data\":null},\"success\":false}\n");
    EXPECT_EQ(err.find("test record"), std::string::npos) << err;
    EXPECT_EQ(err.find("Fail to send"), std::string::npos) << err;
  }
}

TEST_F(TestThroughHost, SendFailureAnswers5005WithBothLogLines) {
  std::string out, err;
  ScratchDir rx;
  RsyslogReceiver receiver(rx.path(), ReceiverTransport::Tcp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  const int port = receiver.port();
  ASSERT_TRUE(receiver.Stop());  // nothing listens there now
  EXPECT_EQ(call(R"({"enable": true, "server": "127.0.0.1", "port": )" + std::to_string(port) +
                     R"(, "protocol": "tcp", "server_type": "ip"})",
                 &out, &err),
            1);
  EXPECT_EQ(out, "{\"error\":{\"code\":5005,\"data\":null},\"success\":false}\n");
  const std::string sender = "]: vexosyslog: test record to 127.0.0.1 port " +
                             std::to_string(port) + " (tcp) not sent: connection refused\n";
  const size_t senderAt = err.find(sender);
  const size_t moduleAt = err.find("]: VEXO.Core.SyslogClient:");
  EXPECT_NE(senderAt, std::string::npos) << err;
  ASSERT_NE(moduleAt, std::string::npos) << err;
  EXPECT_LT(senderAt, moduleAt);
  EXPECT_NE(err.find(" Fail to send test log to remote server.\n", moduleAt), std::string::npos)
      << err;
}

}  // namespace
}  // namespace vexotest
