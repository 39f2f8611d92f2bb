// The device CA script as staged in the sandbox root, run with the root's openssl: the CA
// and client certificate it makes, what it keeps, where it writes, and a mutual-TLS
// handshake with its client certificate against a server that trusts only its CA.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "test_certs.h"
#include "vexo/root.h"

namespace {

using vexotest::Exists;
using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

const std::string kScript = std::string(VEXO_ROOT) + "/usr/vexo/syslog/scripts/cert/mkcert.sh";
const std::string kRootOpenssl = std::string(VEXO_ROOT) + "/usr/vexo/bin/openssl";

// Returned as a set so that comparisons do not depend on the order in which the directory is read.
// Hidden files count too, and a directory that cannot be opened throws, which fails the test.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// The mask drops the file type bits, so a regular file's 0100600 comes back as 0600. A failed stat
// gives 0, so a missing file also fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null both when the file cannot be opened and when it holds no readable PEM certificate, so
// callers assert on the result before using it.
X509Ptr loadCert(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Each test gets its own fixture object and so its own directory. The configuration member is
// declared first, so it exists before the directory and outlives it.
class MkcertTest : public ::testing::Test {
 protected:
  int mkcert(const std::string& dir) { return vexotest::Run(kScript, {dir}).exitCode; }
  vexotest::PrivateOpensslConf conf_;
  ScratchDir dir_;
};

TEST_F(MkcertTest, StagedRootCarriesTheScriptAndTheOpensslLink) {
  // access() follows links, so a link whose target is gone fails here as well.
  EXPECT_EQ(access(kScript.c_str(), X_OK), 0);
  EXPECT_EQ(access(kRootOpenssl.c_str(), X_OK), 0);
  EXPECT_EQ(vexotest::Run(kRootOpenssl, {"version"}).exitCode, 0);
}

TEST_F(MkcertTest, MakesAVerifyingCAAndAClientCertificateSignedByIt) {
  ASSERT_EQ(mkcert(dir_.path()), 0);
  // Comparing the whole set also catches leftovers, such as a signing request or a serial file.
  EXPECT_EQ(entries(dir_.path()),
            (std::set<std::string>{"ca.crt", "ca.key", "client.crt", "client.key"}));
  EXPECT_EQ(modeOf(dir_ / "ca.key"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "client.key"), 0600u);
  // The CA certificate is its own trust anchor here, so this passes only if it verifies as
  // self-signed.
  EXPECT_EQ(
      vexotest::Run(vexotest::kOpenssl, {"verify", "-CAfile", dir_ / "ca.crt", dir_ / "ca.crt"})
          .exitCode,
      0);
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl, {"verify", "-CAfile", dir_ / "ca.crt", "-purpose",
                                               "sslclient", dir_ / "client.crt"})
                .exitCode,
            0);

  X509Ptr ca = loadCert(dir_ / "ca.crt");
  ASSERT_TRUE(ca);
  int critical = 0;
  // X509_get_ext_d2i hands over a newly allocated structure, hence the owning pointer. It sets
  // `critical` to 1 for a critical extension, 0 for a plain one and a negative value when none is
  // found.
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(
      static_cast<BASIC_CONSTRAINTS*>(
          X509_get_ext_d2i(ca.get(), NID_basic_constraints, &critical, nullptr)),
      BASIC_CONSTRAINTS_free);
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(critical, 1);
  // A certificate without the key usage extension yields all bits set. That would satisfy the
  // first check below, but not the second, which wants the digital signature bit clear.
  uint32_t usage = X509_get_key_usage(ca.get());
  EXPECT_EQ(usage & (KU_KEY_CERT_SIGN | KU_CRL_SIGN), KU_KEY_CERT_SIGN | KU_CRL_SIGN);
  EXPECT_EQ(usage & KU_DIGITAL_SIGNATURE, 0u);
  // EC P-256, ten years.
  EVP_PKEY* key = X509_get0_pubkey(ca.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = "";
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), nullptr);
  EXPECT_STREQ(group, "prime256v1");
  int days = 0, seconds = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())),
      1);
  // 3650 is 10 times 365; leap days are not added, so the end date falls slightly short of ten
  // calendar years.
  EXPECT_EQ(days, 3650);

  X509Ptr client = loadCert(dir_ / "client.crt");
  ASSERT_TRUE(client);
  EXPECT_EQ(X509_check_ca(client.get()), 0);
  EXPECT_NE(X509_get_extended_key_usage(client.get()) & XKU_SSL_CLIENT, 0u);
}

TEST_F(MkcertTest, KeepsExistingKeysAndCertificates) {
  ASSERT_EQ(mkcert(dir_.path()), 0);
  std::vector<std::string> names = {"ca.crt", "ca.key", "client.crt", "client.key"};
  std::vector<std::string> before;
  // Whole contents are kept because a reissued certificate would differ even with the same key: an
  // ECDSA signature normally uses a fresh random value.
  for (const std::string& n : names) before.push_back(ReadFile(dir_ / n));
  ASSERT_EQ(mkcert(dir_.path()), 0);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadFile(dir_ / names[i]), before[i]);
}

TEST_F(MkcertTest, MissingCAIsMadeFromTheKeyThatIsThere) {
  ASSERT_EQ(mkcert(dir_.path()), 0);
  std::string key = ReadFile(dir_ / "ca.key");
  std::string clientKey = ReadFile(dir_ / "client.key");
  std::string oldCa = ReadFile(dir_ / "ca.crt");
  // Only the certificate goes; the key stays, so the script has to build a new certificate around
  // it.
  ASSERT_EQ(unlink((dir_ / "ca.crt").c_str()), 0);
  ASSERT_EQ(mkcert(dir_.path()), 0);
  EXPECT_EQ(ReadFile(dir_ / "ca.key"), key);
  EXPECT_EQ(ReadFile(dir_ / "client.key"), clientKey);
  EXPECT_NE(ReadFile(dir_ / "ca.crt"), oldCa);
  // The new CA carries the kept key, and the client certificate was signed again by it.
  std::string pub =
      vexotest::Run(vexotest::kOpenssl, {"pkey", "-in", dir_ / "ca.key", "-pubout"}).out;
  EXPECT_EQ(
      vexotest::Run(vexotest::kOpenssl, {"x509", "-in", dir_ / "ca.crt", "-noout", "-pubkey"}).out,
      pub);
  EXPECT_EQ(
      vexotest::Run(vexotest::kOpenssl, {"verify", "-CAfile", dir_ / "ca.crt", dir_ / "client.crt"})
          .exitCode,
      0);
}

TEST_F(MkcertTest, FailsWithoutAUsableDirectoryOrArgument) {
  // The script must refuse a directory that does not exist rather than create it.
  EXPECT_NE(mkcert(dir_ / "missing"), 0);
  EXPECT_FALSE(Exists(dir_ / "missing"));
  EXPECT_NE(vexotest::Run(kScript, {}).exitCode, 0);
  EXPECT_NE(vexotest::Run(kScript, {dir_.path(), dir_.path()}).exitCode, 0);
  // The call with two arguments named this directory twice, so its being empty shows that the
  // script refused before writing anything.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(MkcertTest, FailsWhenTheCAOnDiskDoesNotVerify) {
  // The PEM markers are right but the body is no certificate, so a test for the file's presence or
  // its first line would not be enough to reject it.
  WriteFile(dir_ / "ca.crt", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  EXPECT_NE(mkcert(dir_.path()), 0);
}

// A copy of the script under another root uses that root's openssl, not one on PATH.
TEST_F(MkcertTest, UsesTheOpensslUnderItsOwnRoot) {
  ScratchDir root;
  std::filesystem::create_directories(root / "usr/vexo/syslog/scripts/cert");
  std::filesystem::create_directories(root / "usr/vexo/bin");
  std::string script = root / "usr/vexo/syslog/scripts/cert/mkcert.sh";
  // copy_file carries the permissions over, so the copy can be executed directly.
  std::filesystem::copy_file(kScript, script);
  std::string out = dir_ / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  EXPECT_NE(vexotest::Run(script, {out}).exitCode, 0) << "no openssl under that root";
  std::string calls = root / "calls";
  WriteFile(root / "usr/vexo/bin/openssl",
            "#!/bin/sh\necho \"$1\" >> '" + calls + "'\nexec /usr/bin/openssl \"$@\"\n", 0755);
  EXPECT_EQ(vexotest::Run(script, {out}).exitCode, 0);
  EXPECT_NE(ReadFile(calls).find("genpkey\n"), std::string::npos);
  EXPECT_NE(ReadFile(calls).find("verify\n"), std::string::npos);
}

TEST_F(MkcertTest, WritesNothingOutsideItsDirectory) {
  // Separate directories for the home, temporary and working directories show where a stray file
  // would have come from.
  ScratchDir home, tmp, cwd, out;
  std::string script = "cd '" + cwd.path() + "' && HOME='" + home.path() + "' TMPDIR='" +
                       tmp.path() + "' exec '" + kScript + "' '" + out.path() + "'";
  ASSERT_EQ(vexotest::Run("/bin/sh", {"-c", script}).exitCode, 0);
  EXPECT_TRUE(entries(home.path()).empty());
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(entries(cwd.path()).empty());
  EXPECT_EQ(entries(out.path()).size(), 4u);
}

// ---- mutual TLS with the generated client certificate ---------------------------------------

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs a TLS handshake over an in-memory pair: a server presenting `serverCrt` that
// requires a client certificate issued by `trustedCa`, and a client that presents
// `clientCrt` (or none). True when both ends complete it.
bool handshake(const std::string& serverCrt, const std::string& serverKey,
               const std::string& trustedCa, const std::string& clientCrt,
               const std::string& clientKey) {
  std::unique_ptr<SSL_CTX, SslCtxFree> sctx(SSL_CTX_new(TLS_server_method()));
  std::unique_ptr<SSL_CTX, SslCtxFree> cctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx || !cctx) return false;
  if (SSL_CTX_use_certificate_file(sctx.get(), serverCrt.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx.get(), serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(sctx.get(), trustedCa.c_str(), nullptr) != 1) {
    return false;
  }
  // SSL_VERIFY_PEER alone only asks for a certificate; the second flag makes the handshake fail
  // when the client sends none.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (!clientCrt.empty() &&
      (SSL_CTX_use_certificate_file(cctx.get(), clientCrt.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(cctx.get(), clientKey.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return false;
  }
  std::unique_ptr<SSL, SslFree> server(SSL_new(sctx.get()));
  std::unique_ptr<SSL, SslFree> client(SSL_new(cctx.get()));
  BIO* serverBio = nullptr;
  BIO* clientBio = nullptr;
  // Size 0 selects the default buffer size. Until SSL_set_bio below takes them over, nothing owns
  // the two BIOs; afterwards SSL_free releases them.
  if (BIO_new_bio_pair(&serverBio, 0, &clientBio, 0) != 1) return false;
  SSL_set_bio(server.get(), serverBio, serverBio);
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  bool serverDone = false, clientDone = false;
  // Each side runs until it needs bytes from the other. In a plain TLS 1.3 exchange, round one
  // sends the client's hello and the server's reply, and round two finishes both. The limit of 50
  // stops a stalled pair from looping forever.
  for (int round = 0; round < 50 && !(serverDone && clientDone); ++round) {
    if (!clientDone) {
      int r = SSL_do_handshake(client.get());
      if (r == 1) {
        clientDone = true;
      } else if (SSL_get_error(client.get(), r) != SSL_ERROR_WANT_READ) {
        return false;
      }
    }
    if (!serverDone) {
      int r = SSL_do_handshake(server.get());
      if (r == 1) {
        serverDone = true;
      } else if (SSL_get_error(server.get(), r) != SSL_ERROR_WANT_READ) {
        return false;
      }
    }
  }
  // With TLS 1.3 the server judges the client's certificate after the client is done;
  // a one-byte exchange makes the client see the verdict.
  if (!(serverDone && clientDone)) return false;
  char byte = 'x';
  if (SSL_write(client.get(), &byte, 1) != 1) return false;
  if (SSL_read(server.get(), &byte, 1) != 1) return false;
  // The verify result is also X509_V_OK when no certificate was presented, so the peer certificate
  // is checked as well.
  return SSL_get_verify_result(server.get()) == X509_V_OK &&
         SSL_get0_peer_certificate(server.get()) != nullptr;
}

TEST_F(MkcertTest, ClientCertificateIsAcceptedByAServerTrustingTheDownloadedCA) {
  ASSERT_EQ(mkcert(dir_.path()), 0);
  std::string server = dir_ / "server.crt";
  // The server's certificate is unrelated to the CA under test. The client context keeps its
  // default of not verifying the server, so only the client's certificate decides the outcome.
  ASSERT_TRUE(vexotest::MakeCACert(server, "127.0.0.1"));
  EXPECT_TRUE(handshake(server, server + ".key", dir_ / "ca.crt", dir_ / "client.crt",
                        dir_ / "client.key"));
  // Without a certificate, or with one from another CA, the server refuses.
  ScratchDir other;
  // The same script makes the second set, so its client certificate has the same form and is
  // refused for its issuer alone.
  ASSERT_EQ(mkcert(other.path()), 0);
  EXPECT_FALSE(handshake(server, server + ".key", dir_ / "ca.crt", "", ""));
  EXPECT_FALSE(handshake(server, server + ".key", dir_ / "ca.crt", other / "client.crt",
                         other / "client.key"));
  // Refused handshakes leave entries in the thread's OpenSSL error queue, which later tests in
  // this process could otherwise pick up.
  ERR_clear_error();
}

}  // namespace
