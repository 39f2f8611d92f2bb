// VexoSyslogSetting::SendTestLogMsg: one test record to the object's server over UDP, TCP or
// TLS, each step bounded in time, and one log line naming the step when it is not sent.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/vlibc.h"
#include "setting_impl.h"
#include "test_record.h"
#include "transport.h"
#include "vexo/vlibc_net.h"
#include "vlibc_internal.h"

namespace vexosyslog {
namespace {

// The bounds of each step (docs/test-record.md). The name lookup has its own (5 s).
constexpr int kConnectTimeoutMs = 5000;
constexpr int kHandshakeTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 5000;
// After a UDP datagram: how long an ICMP "port unreachable" is waited for.
constexpr int kUdpRefusalWaitMs = 300;
// After close_notify: how long the TLS server's answer (its close_notify or an alert that
// refuses the client's certificate) is waited for.
constexpr int kTlsCloseWaitMs = 3000;

// A device path as a string. Not inlined, so that each path stays one NUL-terminated string
// in the binary (where the device-path check looks for it).
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready, 0 timed out, -1 error.
int waitReady(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return 1;
  }
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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

struct Target {
  std::string server;
  ServerKind kind;
  int port;
  bool tcp, tls, ietf;
  std::string caDir;
};

// A bound in milliseconds as the log gives it: "5 s", or "250 ms" below whole seconds.
std::string boundText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Why the lookup that just failed on this thread found nothing.
std::string lookupFailure() {
  switch (VLIBCErrGet()) {
    case VLIBC_ERR_TIMEOUT:
      if (VEXONetLookupWasShed()) {
        return "not started: " + std::to_string(VEXONET_LOOKUP_ABANDONED_MAX) +
               " earlier lookups still wait for the name server";
      }
      return "no answer within " + boundText(VEXONetLookupTimeoutGet());
    case VLIBC_ERR_NAME_SERVER:  // unreachable, or it answered SERVFAIL or REFUSED
      return "the name server did not answer";
    case VLIBC_ERR_NAME_REFUSED:
      return "the name server refused the query";
    case VLIBC_ERR_SYSTEM:
      return "the resolver failed";
    default:
      return "the name has no address";
  }
}

// The address to connect to: the literal, or the first address of the name in the resolver's
// order. False with `why` set when there is none.
bool addressesOf(const Target& t, std::vector<sockaddr_storage>* out, std::string* why) {
  std::vector<std::pair<int, std::string>> texts;
  if (isIpLiteral(t.kind)) {
    texts.push_back({t.kind == ServerKind::IPv4 ? AF_INET : AF_INET6, t.server});
  } else {
    // Only the first address is used, as the forwarding engine's drivers do.
    VEXONetLookupEntry area[1];
    if (VEXONetLookupIP(t.server.c_str(), area, 1, 0) <= 0) {
      *why = "name lookup failed: " + lookupFailure();
      return false;
    }
    texts.push_back({area[0].family, area[0].address});
  }
  for (const auto& text : texts) {
    sockaddr_storage address;
    memset(&address, 0, sizeof address);
    if (text.first == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(t.port));
      if (inet_pton(AF_INET, text.second.c_str(), &in->sin_addr) != 1) continue;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(t.port));
      if (inet_pton(AF_INET6, text.second.c_str(), &in6->sin6_addr) != 1) continue;
    }
    out->push_back(address);
  }
  if (out->empty()) *why = "name lookup failed: the name has no usable address";
  return !out->empty();
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string errnoText(int error) {
  char buf[128];
  return strerror_r(error, buf, sizeof buf);
}

// A non-blocking socket connected to `address`, or -1 with `why` set.
int connectTo(const sockaddr_storage& address, int type, std::string* why) {
  int fd = socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "connection failed: " + errnoText(errno);
    return -1;
  }
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      int ready = waitReady(fd, POLLOUT, nowMs() + kConnectTimeoutMs);
      socklen_t length = sizeof error;
      if (ready == 0) {
        error = -1;
      } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
  }
  if (error == 0) return fd;
  close(fd);
  *why = error == -1
             ? "connection timed out after " + std::to_string(kConnectTimeoutMs / 1000) + " s"
         : error == ECONNREFUSED ? "connection refused"
         : error == ETIMEDOUT    ? "connection timed out"
                                 : "connection failed: " + errnoText(error);
  return -1;
}

// Sends all of `data` on a stream socket within the send bound.
bool sendAll(int fd, const std::string& data, std::string* why) {
  const long long deadline = nowMs() + kSendTimeoutMs;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (waitReady(fd, POLLOUT, deadline) == 0) {
        *why = "send error: timed out after " + std::to_string(kSendTimeoutMs / 1000) + " s";
        return false;
      }
    } else {
      *why = "send error: " + errnoText(n < 0 ? errno : EPIPE);
      return false;
    }
  }
  return true;
}

bool sendUdp(int fd, const std::string& record, std::string* why) {
  if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) {
    *why = errno == ECONNREFUSED ? "connection refused" : "send error: " + errnoText(errno);
    return false;
  }
  // A server that is not there may say so with an ICMP "port unreachable", which a
  // connected socket reports; silence is not proof of receipt, but a refusal is proof of loss.
  if (waitReady(fd, POLLIN, nowMs() + kUdpRefusalWaitMs) == 1) {
    char ignored;
    if (recv(fd, &ignored, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) {
      *why = "connection refused: the port is unreachable";
      return false;
    }
  }
  return true;
}

// The text of the OpenSSL error that ended an operation, or `fallback`.
std::string sslErrorText(const char* fallback) {
  unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return reason != nullptr ? reason : fallback;
}

// Runs one TLS operation (`step` returns what SSL_connect, SSL_write or SSL_read return)
// until it completes, fails, or `deadline` passes. The SSL_get_error of the last call, or
// -1 on timeout.
template <typename Step>
int runTls(SSL* ssl, int fd, long long deadline, Step step, int* result) {
  for (;;) {
    ERR_clear_error();
    *result = step();
    if (*result > 0) return SSL_ERROR_NONE;
    int error = SSL_get_error(ssl, *result);
    short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                   : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
    if (events == 0) return error;
    if (waitReady(fd, events, deadline) == 0) return -1;
  }
}

bool sendTls(const Target& t, int fd, const std::string& frame, std::string* why) {
  if (t.caDir.empty() || access(t.caDir.c_str(), R_OK | X_OK) != 0) {
    *why = "TLS setup failed: no CA directory at " + (t.caDir.empty() ? "(none)" : t.caDir);
    return false;
  }
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), nullptr, t.caDir.c_str()) != 1) {
    *why = "TLS setup failed: cannot use the CA directory " + t.caDir;
    return false;
  }
  // The forwarding engine trusts every certificate of the installed ca.crt (a bundle too),
  // while the hash links name only its first subject: trust the file as well.
  const std::string caFile = t.caDir + "/ca.crt";
  if (access(caFile.c_str(), R_OK) == 0 &&
      SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    *why = "TLS setup failed: cannot use the CA file " + caFile;
    return false;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A server that ends the connection without close_notify after taking the record has
  // taken it; OpenSSL 3 would otherwise call that an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  const std::string cert = devicePath(kDeviceClientCert);
  const std::string key = devicePath(kDeviceClientKey);
  if (access(cert.c_str(), F_OK) == 0 && access(key.c_str(), F_OK) == 0) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      *why = "TLS setup failed: cannot use the device's client certificate " + cert;
      return false;
    }
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) {
    *why = "TLS setup failed: " + sslErrorText("out of memory");
    return false;
  }
  if (peerCheckFor(t.kind) == PeerCheck::ChainAndName) {
    std::string name = peerName(t.server);
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      *why = "TLS setup failed: " + sslErrorText("cannot set the server name");
      return false;
    }
  }

  SigpipeGuard noSigpipe;
  SSL_set_fd(ssl.get(), fd);
  int result = 0;
  int error = runTls(
      ssl.get(), fd, nowMs() + kHandshakeTimeoutMs, [&ssl] { return SSL_connect(ssl.get()); },
      &result);
  if (error != SSL_ERROR_NONE) {
    long verify = SSL_get_verify_result(ssl.get());
    if (error == -1) {
      *why = "TLS handshake failed: no answer within " +
             std::to_string(kHandshakeTimeoutMs / 1000) + " s";
    } else if (verify == X509_V_ERR_HOSTNAME_MISMATCH) {
      *why = "name mismatch: the server's certificate does not name " + t.server;
    } else if (verify != X509_V_OK) {
      *why = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify);
    } else {
      *why = "TLS handshake failed: " + sslErrorText("the server closed the connection");
    }
    return false;
  }
  error = runTls(
      ssl.get(), fd, nowMs() + kSendTimeoutMs,
      [&] { return SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size())); }, &result);
  if (error != SSL_ERROR_NONE) {
    *why = error == -1
               ? "send error: timed out after " + std::to_string(kSendTimeoutMs / 1000) + " s"
               : "send error: " + sslErrorText("the server closed the connection");
    return false;
  }
  // close_notify, then the server's answer: under TLS 1.3 a server that refuses the client's
  // certificate says so only after the client's handshake has finished.
  SSL_shutdown(ssl.get());
  char ignored[256];
  const long long deadline = nowMs() + kTlsCloseWaitMs;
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

std::string localHostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace
}  // namespace vexosyslog

int VexoSyslogSetting::SendTestLogMsg() {
  using namespace vexosyslog;
  Target t;
  t.server = impl_->server;
  t.port = impl_->port;
  t.tcp = impl_->transMode == 0;
  t.tls = impl_->ssl != 0;
  t.ietf = impl_->format == 1;
  t.caDir = impl_->certPath;
  const char* protocol = t.tls ? "tls" : t.tcp ? "tcp" : "udp";

  std::string reason;
  t.kind = classifyServer(t.server, &reason);
  if (t.kind == ServerKind::Invalid) {
    // The server text is not quoted: it is not known to be safe for a log line.
    syslog(LOG_ERR, "vexosyslog: test record (%s) not sent: invalid server: %s", protocol,
           reason.c_str());
    return -1;
  }
  const std::string where = "test record to " + t.server + " port " + std::to_string(t.port) +
                            " (" + protocol + ") not sent: ";
  if (t.port < 1 || t.port > 65535) {
    syslog(LOG_ERR, "vexosyslog: %sinvalid port: outside 1 to 65535", where.c_str());
    return -1;
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  const std::string record = testRecord(t.ietf, localHostName(), now, static_cast<int>(getpid()));
  const Framing framing = framingFor(t.tcp, t.tls, t.ietf);

  std::vector<sockaddr_storage> addresses;
  std::string why;
  if (!addressesOf(t, &addresses, &why)) {
    syslog(LOG_ERR, "vexosyslog: %s%s", where.c_str(), why.c_str());
    return -1;
  }
  const std::string frame = frameRecord(record, framing);
  Socket fd(
      connectTo(addresses.front(), framing == Framing::None ? SOCK_DGRAM : SOCK_STREAM, &why));
  if (fd.get() >= 0) {
    const bool sent = framing == Framing::None ? sendUdp(fd.get(), record, &why)
                      : t.tls                  ? sendTls(t, fd.get(), frame, &why)
                                               : sendAll(fd.get(), frame, &why);
    if (sent) return 0;
  }
  syslog(LOG_ERR, "vexosyslog: %s%s", where.c_str(), why.c_str());
  return -1;
}
