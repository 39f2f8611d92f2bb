// HTTPS of the host: the plain-HTTP rule and its redirect (tables), the server certificate
// that the device CA issues and when it is replaced, and a real host serving over TLS on a
// loopback port, verified by curl against the device CA only; and, in a private network
// namespace where the host has an address that is not loopback, its redirect of a client there.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "device_rig.h"
#include "eventually.h"
#include "http_client.h"
#include "http_tls.h"
#include "private_network.h"
#include "scratch_dir.h"
#include "test_certs.h"

namespace {

using namespace std::chrono_literals;
using VEXO::http::ServerNames;

sockaddr_storage addressOf(const std::string& text) {
  sockaddr_storage out{};
  auto* four = reinterpret_cast<sockaddr_in*>(&out);
  auto* six = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
  }
  return out;
}

TEST(PlainHttpRule, OnlyLoopbackClients) {
  const struct {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"10.0.0.7", false},
      {"192.168.1.20", false},
      {"172.16.0.1", false},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"::ffff:192.168.1.20", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage peer = addressOf(c.peer);
    EXPECT_EQ(VEXO::http::PlainHttpAllowed(reinterpret_cast<sockaddr*>(&peer)), c.allowed)
        << c.peer;
  }
  // An unknown peer must be refused, not taken for a local one.
  EXPECT_FALSE(VEXO::http::PlainHttpAllowed(nullptr));
}

TEST(PlainHttpRule, RedirectLocation) {
  // The device is "nas.example" (short "nas"); the client connected to LOCAL.
  const std::vector<std::string> names = {"nas.example", "nas", "localhost"};
  const struct {
    const char* host;  // the request's Host header
    const char* local;
    int port;
    const char* target;
    const char* location;
  } cases[] = {
      // A Host that names the device gets the device's own spelling of that name.
      {"nas.example:8080", "192.168.1.20", 8443, "/", "https://nas.example:8443/"},
      {"NAS.Example.:8080", "192.168.1.20", 8443, "/", "https://nas.example:8443/"},
      {"nas", "192.168.1.20", 8443, "/index.html", "https://nas:8443/index.html"},
      {"nas.example", "192.168.1.20", 443, "/", "https://nas.example/"},
      // Path and query as they came, encoded bytes and all.
      {"nas.example", "192.168.1.20", 8443, "/x?y=1", "https://nas.example:8443/x?y=1"},
      {"nas.example", "192.168.1.20", 8443, "/a%20b?c=%2F&d",
       "https://nas.example:8443/a%20b?c=%2F&d"},
      // Any other Host (or none) is never copied: the address the client connected to.
      {"evil.example", "192.168.1.20", 8443, "/x?y=1", "https://192.168.1.20:8443/x?y=1"},
      {"evil.example/x?", "192.168.1.20", 8443, "/", "https://192.168.1.20:8443/"},
      {"nas.example.evil.example", "192.168.1.20", 8443, "/", "https://192.168.1.20:8443/"},
      {"10.9.9.9:8080", "192.168.1.20", 8443, "/", "https://192.168.1.20:8443/"},
      // "localhost" would name the client's own machine.
      {"localhost:8080", "192.168.1.20", 8443, "/", "https://192.168.1.20:8443/"},
      {"[fd00::5]:8080", "fd00::5", 8443, "/app.js", "https://[fd00::5]:8443/app.js"},
      {nullptr, "192.168.1.20", 8443, "/", "https://192.168.1.20:8443/"},
      {nullptr, "::ffff:192.168.1.20", 8443, "/", "https://192.168.1.20:8443/"},
      // No address that a URL can carry (link-local needs a zone): the device's host name.
      {nullptr, "fe80::1", 8443, "/", "https://nas.example:8443/"},
      {"evil.example", nullptr, 8443, "/", "https://nas.example:8443/"},
      // A target that a Location cannot carry as it is: the root.
      {"nas", "192.168.1.20", 8443, "/a b", "https://nas:8443/"},
      {"nas", "192.168.1.20", 8443, "/caf\xc3\xa9", "https://nas:8443/"},
      {"nas", "192.168.1.20", 8443, "noslash", "https://nas:8443/"},
      {"nas", "192.168.1.20", 8443, "*", "https://nas:8443/"},
      // An absolute target: its path and query, never its authority.
      {"nas", "192.168.1.20", 8443, "http://evil.example/p?q=1", "https://nas:8443/p?q=1"},
      {"nas", "192.168.1.20", 8443, "http://evil.example", "https://nas:8443/"},
  };
  for (const auto& c : cases) {
    sockaddr_storage local = addressOf(c.local == nullptr ? "" : c.local);
    EXPECT_EQ(VEXO::http::HttpsLocation(
                  c.host, names, c.local == nullptr ? nullptr : reinterpret_cast<sockaddr*>(&local),
                  c.port, c.target),
              c.location)
        << (c.host ? c.host : "(no Host)") << " " << (c.local ? c.local : "(no address)") << " "
        << c.target;
  }
}

// A scratch copy of the device's layout that mkcert.sh expects: the script under
// usr/vexo/syslog/scripts/cert and the openssl it runs in usr/vexo/bin; keys in `keys`.
class ServerCert : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string scripts = dir_ / "usr/vexo/syslog/scripts/cert";
    ASSERT_EQ(vexotest::RunQuiet({"/bin/mkdir", "-p", scripts, dir_ / "usr/vexo/bin", keys_}), 0);
    // Links instead of copies, so the tests run the script as it stands in the source tree while
    // its path lies inside the scratch layout.
    ASSERT_EQ(::symlink(VEXO_TEST_SOURCE_DIR "/platform/device/cert/mkcert.sh",
                        (scripts + "/mkcert.sh").c_str()),
              0);
    ASSERT_EQ(::symlink(vexotest::kOpenssl, (dir_ / "usr/vexo/bin/openssl").c_str()), 0);
    mkcert_ = scripts + "/mkcert.sh";
  }

  // Runs the real issue-or-keep step on the scratch keys. The returned key and certificate paths
  // are dropped, because the tests read the files in `keys_` by their fixed names.
  bool ensure(const ServerNames& names, bool* renewed, std::string* why) {
    std::string key, cert;
    return VEXO::http::EnsureServerCert(keys_, mkcert_, names, &key, &cert, renewed, why);
  }

  // Replaces the server certificate with one the device CA issues for `days` days.
  void issueShortLived(int days) {
    const std::string cnf = keys_ + "/short.cnf";
    vexotest::WriteFile(cnf,
                        "[srv]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                        "extendedKeyUsage=serverAuth\n");
    // Signs the request with the existing server.key, so that key still matches the new
    // certificate. The key and the CA files must therefore exist already: call ensure() or start
    // the host first.
    ASSERT_EQ(
        vexotest::Run(vexotest::kOpenssl, {"req", "-new", "-key", keys_ + "/server.key", "-subj",
                                           "/CN=short", "-out", keys_ + "/short.csr"})
            .exitCode,
        0);
    ASSERT_EQ(vexotest::Run(
                  vexotest::kOpenssl,
                  {"x509", "-req", "-in", keys_ + "/short.csr", "-CA", keys_ + "/ca.crt", "-CAkey",
                   keys_ + "/ca.key", "-set_serial", "7", "-days", std::to_string(days), "-extfile",
                   cnf, "-extensions", "srv", "-out", keys_ + "/server.crt"})
                  .exitCode,
              0);
  }

  vexotest::PrivateOpensslConf conf_;
  vexotest::ScratchDir dir_;
  // Initialized from `dir_`, so it must stay declared after it.
  std::string keys_ = dir_ / "keys";
  std::string mkcert_;
  const ServerNames names_{{"nas", "localhost"}, {"127.0.0.1", "::1", "192.168.1.20"}};
};

// The first call finds an empty key directory and has to issue; the second finds a good
// certificate and must leave the file byte for byte as it was.
TEST_F(ServerCert, MadeWhenMissingAndKeptWhileGood) {
  bool renewed = false;
  std::string why;
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  EXPECT_TRUE(renewed);
  struct stat st {};
  ASSERT_EQ(::stat((keys_ + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((keys_ + "/ca.key").c_str(), &st), 0);  // made by mkcert.sh
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = vexotest::ReadFile(keys_ + "/server.crt");
  // Only ca.crt may vouch for the certificate: the two -no options shut out the system's trusted
  // certificates. The purpose check also requires that it be usable for a TLS server.
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl,
                          {"verify", "-no-CApath", "-no-CAstore", "-CAfile", keys_ + "/ca.crt",
                           "-purpose", "sslserver", keys_ + "/server.crt"})
                .exitCode,
            0);
  // `renewed` is still true from the first call, so the check below also shows that this call
  // resets it.
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  EXPECT_FALSE(renewed);
  EXPECT_EQ(vexotest::ReadFile(keys_ + "/server.crt"), first);
}

// A host killed while it wrote the key left the key's temporary: the next check removes it,
// and leaves a live writer's.
TEST_F(ServerCert, KeyTemporaryOfAKilledWriterIsRemoved) {
  bool renewed = false;
  std::string why;
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = keys_ + "/server.key.tmp." + std::to_string(gone) + ".AbC123";
  const std::string live = keys_ + "/server.key.tmp." + std::to_string(getpid()) + ".XyZ789";
  vexotest::WriteFile(dead, "-----BEGIN PRIVATE KEY-----\n", 0600);
  vexotest::WriteFile(live, "-----BEGIN PRIVATE KEY-----\n", 0600);
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  EXPECT_FALSE(vexotest::Exists(dead));
  EXPECT_TRUE(vexotest::Exists(live));
}

// Checks the decision alone, with the clock passed in, so no waiting or reissuing is needed. The
// names asked for must be covered by the certificate but need not equal its list, which is why
// fewer names are fine. With a margin of 30 days, day 360 is not due and day 380 is, so the issued
// certificate must expire between 390 and 410 days from now. The "another CA" row passes the
// server certificate itself as the CA: well-formed PEM, but not the issuer.
TEST_F(ServerCert, WhenItIsDue) {
  bool renewed = false;
  std::string why;
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  const std::string ca = vexotest::ReadFile(keys_ + "/ca.crt");
  const std::string good = vexotest::ReadFile(keys_ + "/server.crt");
  const time_t now = time(nullptr);
  const struct {
    const char* what;
    ServerNames names;
    time_t at;
    std::string caPem;
    bool due;
  } cases[] = {
      {"as issued", names_, now, ca, false},
      {"a new address", {names_.dns, {"127.0.0.1", "10.1.2.3"}}, now, ca, true},
      {"a new host name", {{"renamed"}, names_.addresses}, now, ca, true},
      {"fewer names", {{"nas"}, {"127.0.0.1"}}, now, ca, false},
      {"within the renewal days", names_, now + 380L * 86400, ca, true},
      {"before them", names_, now + 360L * 86400, ca, false},
      {"another CA", names_, now, vexotest::ReadFile(keys_ + "/server.crt"), true},
  };
  for (const auto& c : cases) {
    // The function returns the reason as text, and an empty string means the certificate can stay.
    EXPECT_EQ(!VEXO::http::ServerCertDue(good, c.caPem, c.names, 30, c.at).empty(), c.due)
        << c.what;
  }
  // A certificate that cannot be parsed counts as due, so a damaged file gets replaced.
  EXPECT_FALSE(VEXO::http::ServerCertDue("not a certificate", ca, names_, 30, now).empty());
}

TEST_F(ServerCert, RenewedBeforeItExpires) {
  bool renewed = false;
  std::string why;
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  // Ten days left is inside the 30-day margin, though the certificate is still valid.
  issueShortLived(10);
  const std::string shortLived = vexotest::ReadFile(keys_ + "/server.crt");
  ASSERT_TRUE(ensure(names_, &renewed, &why)) << why;
  EXPECT_TRUE(renewed);
  // Checks the reason too, since the short-lived certificate also lacks some of `names_` and a
  // renewal alone would not show that expiry was noticed.
  EXPECT_NE(why.find("expires within 30 days"), std::string::npos) << why;
  EXPECT_NE(vexotest::ReadFile(keys_ + "/server.crt"), shortLived);
}

// curl against the device CA only (no system trust store, never -k): its exit code; the
// headers in `*headers`, the served certificates (PEM) in `*certs`.
int curlTls(const std::string& url, const std::string& ca, std::string* headers,
            std::string* certs = nullptr, const std::vector<std::string>& extra = {}) {
  // Also given to curl as --capath, so that its default CA directory is not consulted.
  vexotest::ScratchDir out;
  // The body goes to a file, which leaves standard output to the certificates that -w prints.
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-sS", "--max-time",    "20", "--cacert",   ca,   "--capath",
      out.path(),      "-D",  out / "headers", "-o", out / "body", "-w", "%{certs}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string written;
  int rc = vexotest::Run(argv, out.path(), &written, nullptr, 30);
  if (headers != nullptr) *headers = vexotest::ReadFile(out / "headers");
  if (certs != nullptr) *certs = written;
  return rc;
}

// Cuts out the first certificate block, so that curl's output and a file on disk can be compared
// without the text or further certificates around it. The end marker is searched from the begin
// marker onwards; if either is missing the result is empty.
std::string firstPem(const std::string& text) {
  const std::string end = "-----END CERTIFICATE-----";
  size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  size_t stop = text.find(end, begin == std::string::npos ? 0 : begin);
  if (begin == std::string::npos || stop == std::string::npos) return "";
  return text.substr(begin, stop + end.size() - begin);
}

class HttpsHost : public ServerCert {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    vexotest::HostOptions options =
        vexotest::PrivateHost(dir_.path(), VEXO_TEST_HOST_PROGRAM, {VEXO_TEST_HOST_MODULE});
    options.tls = true;
    options.tlsDir = keys_;
    options.mkcert = mkcert_;
    options.extra = extra;
    server_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(server_->Start());
    tlsPort_ = server_->tlsPort();
    plain_ = server_->url();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Log();
    }
  }
  std::string tlsUrl(const std::string& host, const std::string& path = "/") const {
    return "https://" + host + ":" + std::to_string(tlsPort_) + path;
  }

  std::unique_ptr<vexotest::Host> server_;
  int tlsPort_ = 0;
  std::string plain_;
};

TEST_F(HttpsHost, ServesWithTheDeviceCaAndHsts) {
  start();
  const std::string ca = keys_ + "/ca.crt";
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    std::string headers;
    ASSERT_EQ(curlTls(tlsUrl(host, "/webapi/entry"), ca, &headers, nullptr,
                      {"-H", "Authorization: Bearer " + server_->token(), "-d", "api=Test.Host",
                       "-d", "version=1", "-d", "method=echo"}),
              0)
        << host << "\n"
        << server_->Log();
    EXPECT_NE(headers.find("Strict-Transport-Security: max-age=31536000"), std::string::npos)
        << headers;
  }
  // Plain HTTP on loopback stays, without HSTS (it means nothing there).
  vexotest::HttpClient client(plain_, server_->token());
  vexotest::HttpReply reply = client.Get("/webapi/entry");
  EXPECT_NE(reply.status, 0) << reply.error;
  EXPECT_EQ(reply.Header("Strict-Transport-Security"), "");
}

// openssl s_client offering one protocol version (and, for 1.2 and older, every cipher it
// has, the weak ones included), verifying against the device CA: whether the handshake
// completed and verified.
TEST_F(HttpsHost, NegotiatesTls12AndLaterOnly) {
  start();
  const struct {
    std::vector<std::string> offer;
    bool accepted;
  } cases[] = {
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
      {{"-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0"}, true},
      {{"-tls1_3"}, true},
      // TLS 1.2 with CBC and a SHA-1 MAC only: no AEAD cipher to agree on.
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {vexotest::kOpenssl,
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(tlsPort_),
                                     "-servername",
                                     "localhost",
                                     "-CAfile",
                                     keys_ + "/ca.crt",
                                     "-no-CApath",
                                     "-no-CAstore",
                                     "-verify_return_error"};
    argv.insert(argv.end(), c.offer.begin(), c.offer.end());
    std::string out, err;
    const int rc = vexotest::Run(argv, dir_.path(), &out, &err, 20);
    EXPECT_EQ(rc == 0, c.accepted) << c.offer.front() << " exit " << rc << "\n" << out << err;
    // What was agreed, in s_client's words: a version on acceptance, none on refusal.
    EXPECT_EQ(out.find("Cipher is (NONE)") == std::string::npos, c.accepted) << out;
  }
  // The host still serves afterwards.
  std::string headers;
  EXPECT_EQ(curlTls(tlsUrl("localhost"), keys_ + "/ca.crt", &headers), 0) << server_->Log();
}

TEST_F(HttpsHost, RedirectsAnotherAddressToItsOwnAddressWithPathAndQuery) {
  const char* kAddress = "192.0.2.10";  // TEST-NET-1: never a real peer
  const std::string why = vexotest::EnterPrivateNetwork(kAddress);
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace (root): " << why;
  char name[256] = "";
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string hostName = name;
  for (auto& c : hostName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  vexotest::WriteFile(dir_.MakeDir("www") + "/page.txt", "the page\n");
  start({"--web-root", dir_ / "www", "--listen", "0.0.0.0:0", "--tls-listen", "0.0.0.0:0"});
  const std::string port = std::to_string(server_->port());
  const std::string tls = std::to_string(tlsPort_);
  const std::string plain = std::string("http://") + kAddress + ":" + port;
  const struct {
    std::vector<std::string> request;  // curl's options beside the source address
    std::string target;
    const char* status;
    std::string location;  // "": none
  } cases[] = {
      {{"-H", "Host: evil.example"}, "/x?y=1", "308", "https://192.0.2.10:" + tls + "/x?y=1"},
      {{"-I"}, "/a%20b?c=%2F&d", "308", "https://192.0.2.10:" + tls + "/a%20b?c=%2F&d"},
      {{"-H", "Host: " + hostName + ":" + port},
       "/p?q=1",
       "308",
       "https://" + hostName + ":" + tls + "/p?q=1"},
      {{"-H", "Host: " + hostName + ".evil.example"},
       "/",
       "308",
       "https://192.0.2.10:" + tls + "/"},
      // No Host at all (HTTP/1.0: an HTTP/1.1 request without one is refused).
      {{"--http1.0", "-H", "Host:"}, "/", "308", "https://192.0.2.10:" + tls + "/"},
      {{"-X", "POST", "-d", "api=Test.Host"}, "/webapi/entry", "403", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = {"--interface", kAddress, "--path-as-is"};
    extra.insert(extra.end(), c.request.begin(), c.request.end());
    std::string headers;
    EXPECT_EQ(curlTls(plain + c.target, keys_ + "/ca.crt", &headers, nullptr, extra), 0)
        << c.target << "\n"
        << server_->Log();
    EXPECT_EQ(headers.compare(0, 13, "HTTP/1.1 " + std::string(c.status) + " "), 0)
        << c.target << "\n"
        << headers;
    const std::string header = "\r\nLocation: ";
    size_t at = headers.find(header);
    std::string location;
    if (at != std::string::npos) {
      at += header.size();
      location = headers.substr(at, headers.find("\r\n", at) - at);
    }
    EXPECT_EQ(location, c.location) << c.target << "\n" << headers;
  }
  // Followed, the redirect lands on HTTPS at the address the client used, whose name the
  // certificate carries, so it verifies against the device CA.
  vexotest::ScratchDir out;
  std::string effective;
  EXPECT_EQ(vexotest::Run({"/usr/bin/curl", "-sS", "--max-time", "20", "-L", "--cacert",
                           keys_ + "/ca.crt", "--capath", out.path(), "--interface", kAddress, "-o",
                           out / "body", "-w", "%{url_effective}", plain + "/page.txt?v=2"},
                          out.path(), &effective, nullptr, 30),
            0)
      << server_->Log();
  EXPECT_EQ(effective, "https://192.0.2.10:" + tls + "/page.txt?v=2");
  EXPECT_EQ(vexotest::ReadFile(out / "body"), "the page\n");
}

TEST_F(HttpsHost, RenewsTheServedCertificateWhileServing) {
  start({"--tls-check", "1"});
  const std::string ca = keys_ + "/ca.crt";
  issueShortLived(10);
  const std::string shortLived = firstPem(vexotest::ReadFile(keys_ + "/server.crt"));
  EXPECT_TRUE(vexotest::Eventually(
      "a new certificate served in place of the short-lived one", 20s,
      [&](std::ostream& seen) {
        std::string certs;
        int rc = curlTls(tlsUrl("localhost"), ca, nullptr, &certs);
        seen << "curl exit " << rc;
        const std::string served = firstPem(certs);
        return rc == 0 && !served.empty() && served != shortLived &&
               served == firstPem(vexotest::ReadFile(keys_ + "/server.crt"));
      },
      100ms))
      << server_->Log();
}

}  // namespace
