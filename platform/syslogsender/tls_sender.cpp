// The TLS half of the test record sender, a library of its own (libvexosyslogtls) that the
// sender loads the first time a record goes over TLS: handshake with the server verified by
// the rule of docs/tls.md, the record (or the RELP session that sends it), close_notify and
// the server's answer.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "relp_exchange.h"
#include "sender_steps.h"
#include "transport.h"

namespace vexosyslog {
namespace {

// A device path as a string. Not inlined, so that each path stays one NUL-terminated string
// in the binary (where the device-path check looks for it).
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Keeps a write to a peer that has gone from raising SIGPIPE in the host's process: the
// signal is blocked in this thread while the guard lives, and one that was raised meanwhile
// is taken before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// The text of the OpenSSL error that ended an operation, or `fallback`.
std::string sslErrorText(const char* fallback) {
  unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// The SHA-256 fingerprint of `cert`: "SHA256:AB:CD:...".
std::string fingerprintOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "SHA256:?";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "SHA256";
  for (unsigned int i = 0; i < length; ++i) {
    out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// runTls's result when the request that runs the test was cancelled.
constexpr int kCancelled = -2;

// Runs one TLS operation (`step` returns what SSL_connect, SSL_write or SSL_read return)
// until it completes, fails, or `deadline` passes. The SSL_get_error of the last call, -1 on
// timeout, or kCancelled.
template <typename Step>
int runTls(SSL* ssl, int fd, long long deadline, Step step, int* result) {
  for (;;) {
    ERR_clear_error();
    *result = step();
    if (*result > 0) return SSL_ERROR_NONE;
    int error = SSL_get_error(ssl, *result);
    const short events = error == SSL_ERROR_WANT_READ    ? short{POLLIN}
                         : error == SSL_ERROR_WANT_WRITE ? short{POLLOUT}
                                                         : short{0};
    if (events == 0) return error;
    const int ready = waitReady(fd, events, deadline);
    if (ready == 0) return -1;
    if (ready < 0) return kCancelled;
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The server's certificate as an outcome names it: its subject (printable ASCII, bounded: it
// is the peer's text) and its SHA-256 fingerprint as the destinations' pins write it.
std::string certificateWords(X509* cert) {
  if (cert == nullptr) return "";
  std::string subject;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      for (long i = 0; i < length && i < 200; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        subject.push_back(c >= 0x20 && c < 0x7f && c != '"' ? data[i] : '?');
      }
    }
    BIO_free(bio);
  }
  return "the server's certificate: subject \"" + subject + "\", " + fingerprintOf(cert);
}

// The names a certificate carries for a host: its DNS subjectAltNames, or its CN without them.
std::vector<std::string> certificateNames(X509* cert) {
  std::vector<std::string> names;
  GENERAL_NAMES* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  if (alt != nullptr) GENERAL_NAMES_free(alt);
  if (!names.empty()) return names;
  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
    names.emplace_back(cn);
  return names;
}

// The verification's callback: keeps the server's own certificate (the chain's first) in the
// connection's slot, so that a refusal can name it; the verdict is OpenSSL's.
int keepVerified(int ok, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* slot = ssl != nullptr ? static_cast<std::unique_ptr<X509, X509Free>*>(SSL_get_app_data(ssl))
                              : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (slot != nullptr && !*slot && leaf != nullptr && X509_up_ref(leaf) == 1) slot->reset(leaf);
  return ok;
}

// After the chain was verified: the destination's own peer check (permitted names or pinned
// fingerprints), as the forwarding engine makes it.
bool peerPermitted(const TlsConnection& tls, X509* cert, std::string* why) {
  if (tls.auth == TlsAuth::ChainOnly) return true;
  if (tls.auth == TlsAuth::Fingerprint) {
    const std::string fingerprint = fingerprintOf(cert);
    if (std::find(tls.peers.begin(), tls.peers.end(), fingerprint) != tls.peers.end()) return true;
    *why = "certificate not trusted: not one of the pinned fingerprints: " + certificateWords(cert);
    return false;
  }
  for (const std::string& name : certificateNames(cert)) {
    for (const std::string& permitted : tls.peers) {
      if (permittedNameMatches(permitted, name)) return true;
    }
  }
  *why = "name mismatch: it carries none of the permitted names: " + certificateWords(cert);
  return false;
}

// The CA, the client certificate and the server's name of `t` in `ctx` and `ssl`.
bool trustOf(const Target& t, SSL_CTX* ctx, std::string* why) {
  if (t.ownTls) {
    const TlsConnection& tls = t.tlsConnection;
    if (access(tls.caFile.c_str(), R_OK) != 0 ||
        SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr) != 1) {
      *why = "TLS setup failed: cannot use the CA file " + tls.caFile;
      return false;
    }
    if (!tls.certFile.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_check_private_key(ctx) != 1)) {
      *why = "TLS setup failed: cannot use the client certificate " + tls.certFile;
      return false;
    }
    return true;
  }

  if (t.caDir.empty() || access(t.caDir.c_str(), R_OK | X_OK) != 0) {
    *why = "TLS setup failed: no CA directory at " + (t.caDir.empty() ? "(none)" : t.caDir);
    return false;
  }
  if (SSL_CTX_load_verify_locations(ctx, nullptr, t.caDir.c_str()) != 1) {
    *why = "TLS setup failed: cannot use the CA directory " + t.caDir;
    return false;
  }
  // The forwarding engine trusts every certificate of the installed ca.crt (a bundle too),
  // while the hash links name only its first subject: trust the file as well.
  const std::string caFile = t.caDir + "/ca.crt";
  if (access(caFile.c_str(), R_OK) == 0 &&
      SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    *why = "TLS setup failed: cannot use the CA file " + caFile;
    return false;
  }
  const std::string cert = devicePath(kDeviceClientCert);
  const std::string key = devicePath(kDeviceClientKey);
  if (access(cert.c_str(), F_OK) == 0 && access(key.c_str(), F_OK) == 0) {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      *why = "TLS setup failed: cannot use the device's client certificate " + cert;
      return false;
    }
  }
  return true;
}

// A RELP session inside the TLS connection.
class TlsChannel : public RelpChannel {
 public:
  TlsChannel(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  bool Write(const std::string& data, long long deadline, std::string* why) override {
    int result = 0;
    const int error = runTls(
        ssl_, fd_, deadline,
        [&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }, &result);
    return done(error, why);
  }
  bool Read(std::string* into, long long deadline, std::string* why) override {
    char buffer[4096];
    int result = 0;
    const int error = runTls(
        ssl_, fd_, deadline, [&] { return SSL_read(ssl_, buffer, sizeof buffer); }, &result);
    if (error == SSL_ERROR_NONE) into->append(buffer, static_cast<size_t>(result));
    return done(error, why);
  }

 private:
  static bool done(int error, std::string* why) {
    if (error == SSL_ERROR_NONE) return true;
    *why = error == kCancelled ? std::string("send error: ") + kCancelledText
           : error == -1
               ? "send error: timed out after " + std::to_string(kSendTimeoutMs / 1000) + " s"
           : error == SSL_ERROR_SSL
               ? "TLS handshake failed: the server refused the connection: " + sslErrorText("alert")
               : "send error: " + sslErrorText("the server closed the connection");
    return false;
  }
  SSL* ssl_;
  int fd_;
};

bool sendTls(const Target& t, int fd, const std::string& frame, std::string* why) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    *why = "TLS setup failed: " + sslErrorText("out of memory");
    return false;
  }
  if (!trustOf(t, ctx.get(), why)) return false;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, keepVerified);
  // A server that ends the connection without close_notify after taking the record has
  // taken it; OpenSSL 3 would otherwise call that an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) {
    *why = "TLS setup failed: " + sslErrorText("out of memory");
    return false;
  }
  if (peerCheckFor(t.kind) == PeerCheck::ChainAndName) {
    std::string name = peerName(t.server);
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The server's own name is checked in the handshake; a destination's permitted names or
    // pins after it.
    if ((!t.ownTls && SSL_set1_host(ssl.get(), name.c_str()) != 1) ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      *why = "TLS setup failed: " + sslErrorText("cannot set the server name");
      return false;
    }
  }

  std::unique_ptr<X509, X509Free> verified;  // the server's certificate, kept by keepVerified
  SSL_set_app_data(ssl.get(), &verified);
  SigpipeGuard noSigpipe;
  SSL_set_fd(ssl.get(), fd);
  int result = 0;
  int error = runTls(
      ssl.get(), fd, vexo::monotonicMs() + kHandshakeTimeoutMs,
      [&ssl] { return SSL_connect(ssl.get()); }, &result);
  std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl.get()));
  if (error != SSL_ERROR_NONE) {
    long verify = SSL_get_verify_result(ssl.get());
    if (error == kCancelled) {
      *why = std::string("TLS handshake failed: ") + kCancelledText;
    } else if (error == -1) {
      *why = "TLS handshake failed: no answer within " +
             std::to_string(kHandshakeTimeoutMs / 1000) + " s";
    } else if (verify == X509_V_ERR_HOSTNAME_MISMATCH) {
      *why = "name mismatch: the server's certificate does not name " + t.server;
    } else if (verify != X509_V_OK) {
      *why = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
      // A destination's own TLS names the certificate it refused.
      if (t.ownTls && verified) *why += ": " + certificateWords(verified.get());
    } else {
      *why = "TLS handshake failed: " + sslErrorText("the server closed the connection");
    }
    return false;
  }
  if (t.ownTls && (!peer || !peerPermitted(t.tlsConnection, peer.get(), why))) {
    if (!peer) *why = "TLS handshake failed: the server sent no certificate";
    SSL_shutdown(ssl.get());
    return false;
  }
  if (t.relp) {
    // Acknowledged by the server or not: nothing is waited for after the session.
    TlsChannel channel(ssl.get(), fd);
    const bool sent = sendRecordOverRelp(&channel, frame, why);
    if (sent) SSL_shutdown(ssl.get());
    return sent;
  }
  error = runTls(
      ssl.get(), fd, vexo::monotonicMs() + kSendTimeoutMs,
      [&] { return SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())); }, &result);
  if (error != SSL_ERROR_NONE) {
    *why = error == kCancelled ? std::string("send error: ") + kCancelledText
           : error == -1
               ? "send error: timed out after " + std::to_string(kSendTimeoutMs / 1000) + " s"
               : "send error: " + sslErrorText("the server closed the connection");
    return false;
  }
  // close_notify, then the server's answer: under TLS 1.3 a server that refuses the client's
  // certificate says so only after the client's handshake has finished.
  SSL_shutdown(ssl.get());
  char ignored[256];
  const long long deadline = vexo::monotonicMs() + kTlsCloseWaitMs;
  for (;;) {
    error = runTls(
        ssl.get(), fd, deadline, [&] { return SSL_read(ssl.get(), ignored, sizeof ignored); },
        &result);
    if (error == SSL_ERROR_NONE) continue;
    if (error == SSL_ERROR_SSL) {
      *why = "TLS handshake failed: the server refused the connection: " + sslErrorText("alert");
      return false;
    }
    return true;  // its close_notify, its end of the connection, or silence
  }
}

}  // namespace
}  // namespace vexosyslog

extern "C" __attribute__((visibility("default"))) bool VexoSyslogSendTls(
    const vexosyslog::Target* target, int fd, const std::string* frame, std::string* why) {
  return vexosyslog::sendTls(*target, fd, *frame, why);
}
