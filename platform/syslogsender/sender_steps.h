// What the test record sender's two halves share: the server the record goes to and the
// bounds of each step. The TLS half lives in libvexosyslogtls, loaded on first use, so
// that a plain UDP or TCP test record never loads OpenSSL.
#pragma once

#include <errno.h>
#include <poll.h>

#include <string>

#include "transport.h"
#include "vexo/cancel.h"
#include "vexo/clock.h"

namespace vexosyslog {

// The bounds of each step (docs/test-record.md). The name lookup has its own (5 s).
constexpr int kConnectTimeoutMs = 5000;
constexpr int kHandshakeTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 5000;
// After a UDP datagram: how long an ICMP "port unreachable" is waited for.
constexpr int kUdpRefusalWaitMs = 300;
// After close_notify: how long the TLS server's answer (its close_notify or an alert that
// refuses the client's certificate) is waited for.
constexpr int kTlsCloseWaitMs = 3000;

// What a step that was waiting says when the request that runs it is cancelled (its client
// went away).
constexpr char kCancelledText[] = "cancelled: the request's client went away";

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready, 0 timed out, -1 error
// (errno ECANCELED: the calling thread's work was cancelled).
inline int waitReady(int fd, short events, long long deadline) {
  long long left = deadline - vexo::monotonicMs();
  if (left <= 0) return 0;
  struct pollfd p = {fd, events, 0};
  int r = vexo::PollUnlessCancelled(&p, 1, static_cast<int>(left));
  return r <= 0 ? r : 1;
}

struct Target {
  std::string server;
  ServerKind kind;
  int port;
  bool tcp, tls, ietf;
  bool relp = false;  // the record goes in a RELP session, `frame` being the record itself
  std::string caDir;
  // The destination's own TLS, when the caller names it: its CA file, client certificate and
  // peer check in place of the CA directory, the device's certificate and the server's name.
  bool ownTls = false;
  TlsConnection tlsConnection;
};

// The TLS half's entry point: handshake on the connected `fd`, send `frame` (or, for RELP,
// the session that sends it), close. False with `why` set (the step and its reason) when the
// record was not taken.
using SendTlsFunction = bool (*)(const Target* target, int fd, const std::string* frame,
                                 std::string* why);
inline constexpr char kSendTlsSymbol[] = "VexoSyslogSendTls";
inline constexpr char kTlsLibrary[] = "libvexosyslogtls.so";

}  // namespace vexosyslog
