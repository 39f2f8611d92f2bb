// What the forwarding service and the test record sender must agree on: the server's
// form, the framing of a record on a stream, how a TLS peer is checked, and the
// certificate files. See docs/tls.md.
#pragma once

#include <string>
#include <vector>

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

// How a TLS server's certificate is checked; the chain always against the CA.
enum class TlsAuth {
  Name,         // it carries one of the peers (the server field, or the permitted names)
  Fingerprint,  // its SHA-256 fingerprint is one of the peers ("SHA256:AB:...")
  ChainOnly,    // the chain alone (an address as the server, no permitted names)
};

// One destination's TLS as its connections make it (the forwarding engine's and the test
// record's alike): the CA file, the client certificate and key presented (both empty: none),
// and the peer check.
struct TlsConnection {
  std::string caFile;
  std::string certFile, keyFile;
  TlsAuth auth = TlsAuth::Name;
  std::vector<std::string> peers;  // names or fingerprints, as `auth` says
};

// Whether the certificate name `certName` (a DNS name of the certificate, or its CN) is the
// permitted name `permitted`: the same name, case ignored, or, for a permitted name whose
// first label is "*", one more label of any text before the rest.
inline bool permittedNameMatches(const std::string& permitted, const std::string& certName) {
  auto lowered = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  const std::string want = lowered(permitted), have = lowered(certName);
  if (want.rfind("*.", 0) != 0) return want == have;
  const size_t dot = have.find('.');
  return dot != std::string::npos && dot > 0 && have.substr(dot) == want.substr(1);
}

}  // namespace vexosyslog
