// VexoSyslogSetting::SendTestLogMsg and sendTestRecord: one test record to a server over UDP,
// TCP, TLS or RELP (plain or over TLS), each step bounded in time, and one log line naming the
// step when it is not sent.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "destinations.h"
#include "host/vlibc.h"
#include "relp_exchange.h"
#include "send_test.h"
#include "sender_steps.h"
#include "setting_impl.h"
#include "test_outcome.h"
#include "test_record.h"
#include "transport.h"
#include "vexo/clock.h"
#include "vexo/error_text.h"
#include "vexo/unique_fd.h"
#include "vexo/vlibc_net.h"
#include "vlibc_internal.h"

namespace vexosyslog {
namespace {

using Socket = vexo::UniqueFd;

// How old the server check's lookup may be for the sender to use it: the two run one after
// the other in one request.
constexpr int kRecentLookupMs = 2000;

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
    // The request's server check looked the name up on this thread a moment ago: its
    // answer is used, not a second lookup that could answer otherwise.
    if (VEXONetLookupTakeRecent(t.server.c_str(), kRecentLookupMs, &area[0]) != 1 &&
        VEXONetLookupIP(t.server.c_str(), area, 1, 0) <= 0) {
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

// A non-blocking socket connected to `address`, or -1 with `why` set.
int connectTo(const sockaddr_storage& address, int type, std::string* why) {
  int fd = socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "connection failed: " + vexo::errnoText(errno);
    return -1;
  }
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      int ready = waitReady(fd, POLLOUT, vexo::monotonicMs() + kConnectTimeoutMs);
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
         : error == ECANCELED    ? std::string("connection failed: ") + kCancelledText
         : error == ETIMEDOUT    ? "connection timed out"
                                 : "connection failed: " + vexo::errnoText(error);
  return -1;
}

// Sends all of `data` on a stream socket within the send bound.
bool sendAll(int fd, const std::string& data, std::string* why) {
  const long long deadline = vexo::monotonicMs() + kSendTimeoutMs;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const int ready = waitReady(fd, POLLOUT, deadline);
      if (ready <= 0) {
        *why = ready == 0
                   ? "send error: timed out after " + std::to_string(kSendTimeoutMs / 1000) + " s"
                   : "send error: " +
                         std::string(errno == ECANCELED ? kCancelledText : vexo::errnoText(errno));
        return false;
      }
    } else {
      *why = "send error: " + vexo::errnoText(n < 0 ? errno : EPIPE);
      return false;
    }
  }
  return true;
}

// A RELP session on the plain socket: what it reads and writes, within its deadlines.
class SocketChannel : public RelpChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  bool Write(const std::string& data, long long deadline, std::string* why) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait(POLLOUT, deadline, why)) return false;
      } else {
        *why = "send error: " + vexo::errnoText(n < 0 ? errno : EPIPE);
        return false;
      }
    }
    return true;
  }
  bool Read(std::string* into, long long deadline, std::string* why) override {
    for (;;) {
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        into->append(buffer, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        *why = "send error: the server closed the connection";
        return false;
      }
      if (errno != EAGAIN && errno != EINTR) {
        *why = "send error: " + vexo::errnoText(errno);
        return false;
      }
      if (!wait(POLLIN, deadline, why)) return false;
    }
  }

 private:
  bool wait(short events, long long deadline, std::string* why) {
    const int ready = waitReady(fd_, events, deadline);
    if (ready > 0) return true;
    *why = ready == 0
               ? "send error: timed out after " + std::to_string(kSendTimeoutMs / 1000) + " s"
               : "send error: " +
                     std::string(errno == ECANCELED ? kCancelledText : vexo::errnoText(errno));
    return false;
  }
  int fd_;
};

bool sendUdp(int fd, const std::string& record, std::string* why) {
  if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) {
    *why = errno == ECONNREFUSED ? "connection refused" : "send error: " + vexo::errnoText(errno);
    return false;
  }
  // A server that is not there may say so with an ICMP "port unreachable", which a
  // connected socket reports; silence is not proof of receipt, but a refusal is proof of loss.
  if (waitReady(fd, POLLIN, vexo::monotonicMs() + kUdpRefusalWaitMs) == 1) {
    char ignored;
    if (recv(fd, &ignored, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) {
      *why = "connection refused: the port is unreachable";
      return false;
    }
  }
  return true;
}

// The TLS half, loaded from the directory this library was loaded from; null with `why` set
// when it cannot be.
SendTlsFunction tlsSender(std::string* why) {
  static std::once_flag once;
  static SendTlsFunction function = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::string path = kTlsLibrary;
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&tlsSender), &self) != 0 && self.dli_fname != nullptr) {
      std::string file = self.dli_fname;
      size_t slash = file.rfind('/');
      if (slash != std::string::npos) path = file.substr(0, slash + 1) + kTlsLibrary;
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
      function = reinterpret_cast<SendTlsFunction>(dlsym(library, kSendTlsSymbol));
    }
    if (function == nullptr) {
      const char* error = dlerror();
      failure = "TLS setup failed: cannot load " + path + ": " + (error != nullptr ? error : "");
    }
  });
  if (function == nullptr) *why = failure;
  return function;
}

bool sendTls(const Target& t, int fd, const std::string& frame, std::string* why) {
  SendTlsFunction send = tlsSender(why);
  return send != nullptr && send(&t, fd, &frame, why);
}

// The step a failure text names ("name lookup failed: ..." is the name lookup).
std::string stepOf(const std::string& why) {
  static const std::pair<const char*, const char*> kSteps[] = {
      {"invalid server", "invalid server"},
      {"invalid port", "invalid port"},
      {"name lookup failed", "name lookup"},
      {"connection refused", "connection refused"},
      {"connection timed out", "connection timed out"},
      {"connection failed", "connection"},
      {"TLS setup failed", "TLS setup"},
      {"TLS handshake failed", "TLS handshake"},
      {"certificate not trusted", "certificate not trusted"},
      {"name mismatch", "name mismatch"},
      {"send error", "send error"},
  };
  for (const auto& step : kSteps) {
    if (why.rfind(step.first, 0) == 0) return step.second;
  }
  return "send error";
}

std::string localHostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

int sendTestRecord(const Destination& d, const std::string& caDir, const TlsConnection* tls) {
  Target t;
  t.server = d.server;
  t.port = d.port;
  t.tcp = d.stream();
  t.tls = d.tls();
  t.ietf = d.ietf();
  t.relp = d.acknowledged();
  t.caDir = caDir;
  if (tls != nullptr) {
    t.ownTls = true;
    t.tlsConnection = *tls;
  }
  const char* protocol = transportName(d.transport);

  std::string reason;
  t.kind = classifyServer(t.server, &reason);
  if (t.kind == ServerKind::Invalid) {
    // The server text is not quoted: it is not known to be safe for a log line.
    syslog(LOG_ERR, "vexosyslog: test record (%s) not sent: invalid server: %s", protocol,
           reason.c_str());
    recordTestOutcome(false, "invalid server", "invalid server: " + reason,
                      std::string("(invalid server) (") + protocol + ")");
    return -1;
  }
  const std::string target = t.server + " port " + std::to_string(t.port) + " (" + protocol + ")";
  const std::string where = "test record to " + t.server + " port " + std::to_string(t.port) +
                            " (" + protocol + ") not sent: ";
  if (t.port < 1 || t.port > 65535) {
    syslog(LOG_ERR, "vexosyslog: %sinvalid port: outside 1 to 65535", where.c_str());
    recordTestOutcome(false, "invalid port", "invalid port: outside 1 to 65535", target);
    return -1;
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  const std::string record = testRecord(t.ietf, localHostName(), now, static_cast<int>(getpid()));
  // A RELP frame holds the record as it is.
  const Framing framing = t.relp ? Framing::None : framingFor(d.stream(), d.octetCounted());

  std::vector<sockaddr_storage> addresses;
  std::string why;
  if (!addressesOf(t, &addresses, &why)) {
    syslog(LOG_ERR, "vexosyslog: %s%s", where.c_str(), why.c_str());
    recordTestOutcome(false, stepOf(why), why, target);
    return -1;
  }
  const std::string frame = frameRecord(record, framing);
  Socket fd(connectTo(addresses.front(), t.tcp ? SOCK_STREAM : SOCK_DGRAM, &why));
  if (fd.get() >= 0) {
    SocketChannel channel(fd.get());
    const bool sent = !t.tcp   ? sendUdp(fd.get(), record, &why)
                      : t.tls  ? sendTls(t, fd.get(), frame, &why)
                      : t.relp ? sendRecordOverRelp(&channel, record, &why)
                               : sendAll(fd.get(), frame, &why);
    if (sent) {
      recordTestOutcome(true, "sent", "", target);
      return 0;
    }
  }
  syslog(LOG_ERR, "vexosyslog: %s%s", where.c_str(), why.c_str());
  recordTestOutcome(false, stepOf(why), why, target);
  return -1;
}

}  // namespace vexosyslog

int VexoSyslogSetting::SendTestLogMsg() {
  // The record goes where destination 1 of these settings would forward it, as it would.
  return vexosyslog::sendTestRecord(vexosyslog::firstDestination(*impl_), impl_->certPath, nullptr);
}
