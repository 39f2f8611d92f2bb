// A destination's TLS in the engine's words, for every action that carries TLS (omfwd's
// stream driver here; RELP's TLS takes the same values): its files quoted for the
// configuration, how the peer is checked, and the permitted peers as one list.
#pragma once

#include <string>

#include "destination.h"
#include "destination_tls.h"
#include "service.h"

namespace vexosyslog {

struct EngineTls {
  std::string caFile;             // quoted
  std::string certFile, keyFile;  // quoted; both empty: no client certificate
  TlsAuth auth = TlsAuth::Name;
  std::string permittedPeers;  // quoted, "a,b"; empty with TlsAuth::ChainOnly
};

// Destination `d`'s TLS (its values judged by the rule table first). False with `reason`.
bool engineTlsOf(const Destination& d, const ServiceConfig& config, EngineTls* tls,
                 std::string* reason);

// omfwd's stream driver parameters for `tls`, each line indented by two blanks.
std::string streamDriverParameters(const EngineTls& tls);
// omrelp's TLS parameters for `tls` (librelp's OpenSSL back end, which the configuration
// loads), each line indented by two blanks. librelp compares SHA-1 fingerprints only: a
// RELP destination never pins SHA-256 ones (the rule table refuses them).
std::string relpTlsParameters(const EngineTls& tls);

}  // namespace vexosyslog
