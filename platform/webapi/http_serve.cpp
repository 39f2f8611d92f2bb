// The HTTP host's serving run, from start to signal: the token and upload directory, the
// listening sockets, the deadline watch and the method threads, one libmicrohttpd server per
// socket (plain HTTP handed its connections by an Accepter, HTTPS with a certificate that is
// renewed while serving), the port files, and the stop that lets replies go out first.
#include <errno.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <microhttpd.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "http_accept.h"
#include "http_deadlines.h"
#include "http_files.h"
#include "http_handlers.h"
#include "http_host.h"
#include "http_listen.h"
#include "http_methods.h"
#include "http_request.h"
#include "http_static.h"
#include "http_tls.h"

namespace VEXO {

namespace {

using namespace http;

constexpr size_t kConnectionMemory = 32 * 1024;  // per connection; bounds the headers
constexpr unsigned kIdleTimeoutSeconds = 10;     // no byte for this long: closed

// What every server of one run shares: the host, its watch, the library's limits.
struct Servers {
  Host* host;
  DeadlineWatch* watch;
  const HttpOptions* options;
  unsigned libraryLimit;
  unsigned perAddressCeiling;
};

// One server on the run's handlers. The plain one (no `key`) is handed its connections by an
// Accepter, which spreads them evenly over the workers; a TLS one (`fd`, and `key` and `cert`
// in PEM) accepts from its socket itself.
MHD_Daemon* startDaemon(const Servers& s, int fd, const std::string* key, const std::string* cert) {
  const bool tls = key != nullptr;
  return MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
          (tls ? MHD_USE_TLS : MHD_USE_NO_LISTEN_SOCKET),
      0, nullptr, nullptr, AccessHandler, s.host, MHD_OPTION_EXTERNAL_LOGGER, LibraryLog, nullptr,
      MHD_OPTION_THREAD_POOL_SIZE, s.options->threads, MHD_OPTION_CONNECTION_LIMIT, s.libraryLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.perAddressCeiling, MHD_OPTION_CONNECTION_TIMEOUT,
      s.host->idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, NotifyConnection, s.watch, MHD_OPTION_NOTIFY_COMPLETED,
      RequestCompleted, s.host, MHD_OPTION_URI_LOG_CALLBACK, RequestStarted, s.host,
      MHD_OPTION_UNESCAPE_CALLBACK, UnescapeUrl, nullptr,
      tls ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END, fd, MHD_OPTION_HTTPS_MEM_KEY,
      tls ? key->c_str() : nullptr, MHD_OPTION_HTTPS_MEM_CERT, tls ? cert->c_str() : nullptr,
      MHD_OPTION_HTTPS_PRIORITIES, kHttpsPriorities, MHD_OPTION_END);
}

// HTTPS: the server certificate is checked (and made or renewed) before serving and at every
// Check(); a renewed one is served by a new TLS server on the same port.
class TlsServer {
 public:
  explicit TlsServer(const Servers& servers) : s_(servers) {}
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // closes its socket
  }
  bool Start() {
    std::string address, why;
    ParseListen(s_.options->tlsListen, &address, &port_, &why);
    return serve(true);
  }
  // The certificate checked again; false when HTTPS is no longer served.
  bool Check() { return serve(false) || daemon_ != nullptr; }
  bool serving() const { return daemon_ != nullptr; }
  int port() const { return port_; }

 private:
  bool serve(bool first) {
    const HttpOptions& options = *s_.options;
    std::string key, cert, why;
    bool renewed = false;
    if (!EnsureServerCert(options.tlsDir, options.mkcert, DeviceNames(), &key, &cert, &renewed,
                          &why)) {
      syslog(LOG_ERR, "HTTPS: %s", why.c_str());
      return false;
    }
    if (renewed) {
      syslog(LOG_INFO, "HTTPS: made a new server certificate in %s (%s)", options.tlsDir.c_str(),
             why.c_str());
    }
    if (!first && !renewed) return true;
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    int bound = 0;
    std::string listen = options.tlsListen;
    if (!first) listen = listen.substr(0, listen.rfind(':')) + ":" + std::to_string(port_);
    int fd = ListenOn(listen, &bound);
    if (fd < 0) {
      syslog(LOG_ERR, "cannot listen on %s: %m", listen.c_str());
      return false;
    }
    daemon_ = startDaemon(s_, fd, &key, &cert);
    OPENSSL_cleanse(&key[0], key.size());
    if (daemon_ == nullptr) {
      syslog(LOG_ERR, "cannot start the HTTPS server on %s", listen.c_str());
      ::close(fd);
      return false;
    }
    port_ = bound;
    s_.host->tlsPort = port_;
    syslog(LOG_INFO, "serving HTTPS on %s, port %d, certificate %s/server.crt", listen.c_str(),
           port_, options.tlsDir.c_str());
    return true;
  }

  Servers s_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

// Until SIGTERM or SIGINT (blocked in every thread), checking the HTTPS certificate every
// tlsCheckSeconds while HTTPS is served; the signal.
int waitForStop(const sigset_t& stopSignals, TlsServer* tls, unsigned tlsCheckSeconds) {
  int sig = 0;
  const timespec check = {static_cast<time_t>(std::max(1u, tlsCheckSeconds)), 0};
  for (;;) {
    if (!tls->serving()) {
      if (sigwait(&stopSignals, &sig) == 0) return sig;
      continue;
    }
    sig = sigtimedwait(&stopSignals, nullptr, &check);
    if (sig > 0) return sig;
    if (errno == EAGAIN && !tls->Check()) {
      syslog(LOG_ERR, "HTTPS is not served until the host restarts");
    }
  }
}

// Both port files, once every server serves; false (logged) when one cannot be written.
bool writePortFiles(const HttpOptions& options, int port, const TlsServer& tls) {
  if (!options.portFile.empty() && !WritePortFile(options.portFile, port)) {
    syslog(LOG_ERR, "cannot write the port file %s: %m", options.portFile.c_str());
    return false;
  }
  if (tls.serving() && !options.tlsPortFile.empty() &&
      !WritePortFile(options.tlsPortFile, tls.port())) {
    syslog(LOG_ERR, "cannot write the port file %s: %m", options.tlsPortFile.c_str());
    return false;
  }
  return true;
}

}  // namespace

int RunHttpHost(const ModuleRegistry& registry, const HttpOptions& options) {
  Host host;
  host.registry = &registry;
  host.webRoot = options.webRoot;
  // Before any worker runs: the names that an HTTPS redirect may give.
  if (!options.tlsListen.empty()) host.deviceNames = DeviceNames().dns;
  if (!LoadToken(options.tokenFile, &host.token)) return 3;

  UploadDir uploads;
  if (!uploads.Create(options.uploadDir, options.clientCaDir)) return 3;
  host.uploadDir = uploads.path();
  host.uploads = &uploads;

  int port = 0;
  int listenFd = ListenOn(options.listen, &port);
  if (listenFd < 0) {
    syslog(LOG_ERR, "cannot listen on %s: %m", options.listen.c_str());
    return 3;
  }

  // Signals are taken by sigwait below; the server's threads inherit the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const ConnectionLimits limits = ConnectionLimitsFor(options.connections, options.perAddress);
  DeadlineWatch watch(options.headerDeadlineSeconds, options.bodyDeadlineSeconds);
  watch.SetLimits(limits);
  host.watch = &watch;
  host.idleSeconds = std::min(kIdleTimeoutSeconds, options.headerDeadlineSeconds);
  watch.Start();
  // Long methods leave at least one method thread to the others when there are two or more.
  const unsigned longAtOnce =
      std::min(kLongMethodsAtOnce, options.methodThreads > 1 ? options.methodThreads - 1 : 1u);
  MethodThreads methods(options.methodThreads, longAtOnce);
  host.methods = &methods;
  methods.Start();
  // libmicrohttpd's own limits refuse a new connection instead of closing an older one, so
  // they stand past the ceiling that the watch's admission keeps (each worker's share of it
  // the whole ceiling, as a TLS server's workers accept unevenly).
  const Servers servers{&host, &watch, &options, limits.ceiling * options.threads, limits.ceiling};
  MHD_Daemon* daemon = startDaemon(servers, -1, nullptr, nullptr);
  Accepter accepter;
  if (daemon == nullptr || !accepter.Start(listenFd, daemon)) {
    syslog(LOG_ERR, "cannot start the HTTP server on %s: %m", options.listen.c_str());
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    methods.Stop();
    ::close(listenFd);
    return 3;
  }
  syslog(LOG_INFO,
         "serving %s on %s, port %d, %u threads, %u method threads (at most %u long methods "
         "at once), %u connections kept (%u per address; past them the oldest idle is closed "
         "for a new one), %u open at most, headers within %u s, body and reply within %u s each",
         kHttpEntryUrl, options.listen.c_str(), port, options.threads, options.methodThreads,
         longAtOnce, limits.overall, limits.perAddress, limits.ceiling,
         options.headerDeadlineSeconds, options.bodyDeadlineSeconds);
  int rc = 0;
  {
    TlsServer tls(servers);
    if (!options.tlsListen.empty() && !tls.Start()) rc = 3;
    if (rc == 0 && !writePortFiles(options, port, tls)) rc = 3;
    if (rc == 0) {
      const int sig = waitForStop(stopSignals, &tls, options.tlsCheckSeconds);
      syslog(LOG_INFO, "stopping on signal %d", sig);
    }
    accepter.Stop();  // no new connection from here on
    methods.Stop();   // the methods in progress end and wake their connections
    // Their replies go out before the connections close (each within the reply's deadline).
    if (!watch.WaitForReplies(std::chrono::seconds(options.bodyDeadlineSeconds + 1))) {
      syslog(LOG_WARNING, "stopping with replies not yet taken by their clients");
    }
  }                         // the HTTPS server stops here
  MHD_stop_daemon(daemon);  // waits for the requests in progress
  ::close(listenFd);
  watch.Stop();
  syslog(LOG_INFO, "stopped");
  return rc;
}

}  // namespace VEXO
