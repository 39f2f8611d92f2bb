// A destination's TLS in rsyslog's words (engine_tls.h). The ossl driver of 8.2302 checks
// permitted names (x509/name, a "*." first label as a wildcard) or SHA-256 fingerprints
// (x509/fingerprint, which still verifies the chain against the CA file), each list joined
// by commas; the rule table lets no comma, quote or blank into either. omrelp (librelp 1.11)
// checks permitted names (tls.authMode "name", "*." wildcards too) or the chain alone
// ("certvalid"), each permitted name an element of its array.
#include "engine_tls.h"

#include <algorithm>
#include <string>

#include "names.h"

namespace vexosyslog {

bool engineTlsOf(const Destination& d, const ServiceConfig& config, EngineTls* tls,
                 std::string* reason) {
  if (brokenRule(d, reason) != nullptr) return false;
  const TlsConnection c = tlsConnectionOf(d, config);
  EngineTls out;
  if (!quoted(c.caFile, &out.caFile) ||
      (!c.certFile.empty() && !quoted(c.certFile, &out.certFile)) ||
      (!c.keyFile.empty() && !quoted(c.keyFile, &out.keyFile))) {
    *reason = "a service path holds a control character";
    return false;
  }
  out.auth = c.auth;
  std::string peers;
  for (const std::string& peer : c.peers) peers += (peers.empty() ? "" : ",") + peer;
  if (!peers.empty()) quoted(peers, &out.permittedPeers);
  *tls = out;
  return true;
}

std::string streamDriverParameters(const EngineTls& tls) {
  std::string out =
      "  StreamDriver=\"ossl\" StreamDriverMode=\"1\" StreamDriver.CAFile=" + tls.caFile + "\n";
  switch (tls.auth) {
    case TlsAuth::Name:
      out +=
          "  StreamDriverAuthMode=\"x509/name\" StreamDriverPermittedPeers=" + tls.permittedPeers +
          "\n";
      break;
    case TlsAuth::Fingerprint:
      out += "  StreamDriverAuthMode=\"x509/fingerprint\" StreamDriverPermittedPeers=" +
             tls.permittedPeers + "\n";
      break;
    case TlsAuth::ChainOnly:
      out += "  StreamDriverAuthMode=\"x509/certvalid\"\n";
      break;
  }
  if (!tls.certFile.empty() && !tls.keyFile.empty()) {
    out +=
        "  StreamDriver.CertFile=" + tls.certFile + " StreamDriver.KeyFile=" + tls.keyFile + "\n";
  }
  return out;
}

std::string relpTlsParameters(const EngineTls& tls) {
  std::string out = "  tls=\"on\" tls.caCert=" + tls.caFile + "\n";
  if (tls.auth == TlsAuth::ChainOnly) {
    out += "  tls.authMode=\"certvalid\"\n";
  } else {
    // One quoted list "a,b" for omfwd; omrelp takes an array of names.
    std::string peers;
    const std::string list = tls.permittedPeers.size() >= 2
                                 ? tls.permittedPeers.substr(1, tls.permittedPeers.size() - 2)
                                 : std::string();
    size_t start = 0;
    while (start <= list.size()) {
      const size_t comma = std::min(list.find(',', start), list.size());
      std::string one;
      quoted(list.substr(start, comma - start), &one);
      peers += (peers.empty() ? "" : ", ") + one;
      start = comma + 1;
    }
    out += std::string("  tls.authMode=\"") +
           (tls.auth == TlsAuth::Fingerprint ? "fingerprint" : "name") + "\" tls.permittedPeer=[" +
           peers + "]\n";
  }
  if (!tls.certFile.empty() && !tls.keyFile.empty()) {
    out += "  tls.myCert=" + tls.certFile + " tls.myPrivKey=" + tls.keyFile + "\n";
  }
  return out;
}

}  // namespace vexosyslog
