// What the forwarding service and the test record sender must agree on: the server's
// form, the framing of a record on a stream, how a TLS peer is checked, and the
// certificate files. See docs/tls.md.
#pragma once

#include <string>

#include "vexo/root.h"

namespace vexosyslog {

// The client's CA directory (hash-link layout) and the CA file in it. Pointers to literals,
// so that each path stays one NUL-terminated string in a binary.
inline constexpr const char* kClientCADir = VEXO_CLIENT_CA_DIR;
inline constexpr const char* kClientCAFile = VEXO_CLIENT_CA_FILE;
// The device's client certificate and key, presented when both exist (mutual TLS).
inline constexpr const char* kDeviceClientCert = VEXO_DEVICE_CLIENT_CERT;
inline constexpr const char* kDeviceClientKey = VEXO_DEVICE_CLIENT_KEY;

enum class ServerKind { Invalid, HostName, IPv4, IPv6 };

// Classifies a server text: an IPv4 or IPv6 literal (no brackets), a host name by the
// utility library's one rule (VEXONetHostNameValid: RFC 1123 labels, the last one no
// number), or Invalid with a reason that never quotes the text.
ServerKind classifyServer(const std::string& server, std::string* reason);

inline bool isIpLiteral(ServerKind kind) {
  return kind == ServerKind::IPv4 || kind == ServerKind::IPv6;
}

enum class Framing { None, LineFeed, OctetCounted };

// How records are framed: on a stream (TCP and TLS alike) as the record's format says
// (`octetCounted`, the destination's format table), LF-terminated otherwise; UDP has no
// framing.
inline Framing framingFor(bool stream, bool octetCounted) {
  if (!stream) return Framing::None;
  return octetCounted ? Framing::OctetCounted : Framing::LineFeed;
}

// The name that the server's certificate must carry: the host name without a final dot.
inline std::string peerName(const std::string& server) {
  return !server.empty() && server.back() == '.' ? server.substr(0, server.size() - 1) : server;
}

enum class PeerCheck { ChainAndName, ChainOnly };

// How a TLS server is verified. The chain is always verified against the client CA
// directory. A host name is also matched against the certificate (X509_check_host). The
// forwarding engine can match names only, so for an IP literal both the engine and the
// sender verify the chain alone.
inline PeerCheck peerCheckFor(ServerKind kind) {
  return isIpLiteral(kind) ? PeerCheck::ChainOnly : PeerCheck::ChainAndName;
}

}  // namespace vexosyslog
