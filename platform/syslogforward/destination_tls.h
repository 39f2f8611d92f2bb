// A destination's TLS, whatever carries it (a TLS stream, RELP over TLS): the files it uses
// (its own uploaded CA, client certificate and key, or the service's), how its server is
// checked (the name, permitted names, pinned fingerprints, the chain alone), and the rules of
// its permitted names and fingerprints. Every engine's renderer and the test record take
// their TLS from here.
#pragma once

#include <string>
#include <vector>

#include "destination.h"
#include "service.h"
#include "transport.h"

namespace vexosyslog {

// The files of destination `id`'s own TLS, under `config.tlsDir`: "N/ca.crt",
// "N/client.crt", "N/client.key".
enum class TlsFile { Ca, ClientCert, ClientKey };
std::string ownTlsPath(const ServiceConfig& config, int id, TlsFile file);

// Destination `d`'s TLS as a connection makes it (transport.h's TlsConnection).
TlsConnection tlsConnectionOf(const Destination& d, const ServiceConfig& config);

// Whether RELP over TLS checks the server as `tls` says: librelp 1.11 checks the server's name
// (or permitted names) only when the device presents a client certificate; without one it
// checks the chain alone, so a name check needs one.
bool relpTlsChecksPeer(const TlsConnection& tls);
inline constexpr char kRelpTlsNeedsClientCert[] =
    "relp-tls checks the server's name only when the device presents a client certificate, and "
    "none is installed (the device's own comes with its CA; or upload this destination's)";

// Every file a configuration for `all` reads at start that lies outside it (the service's CA,
// client certificate and key, and each TLS destination's own): what a change of it changes.
std::vector<std::string> tlsFilesRead(const std::vector<Destination>& all,
                                      const ServiceConfig& config);

// The rules of a permitted name: a host name by the utility library's rule, or one whose first
// label is "*" ("*.example.net"), at most 253 bytes.
bool permittedPeerValid(const std::string& name);
// A fingerprint in the form the engine compares: "SHA256:" and 32 bytes as upper-case hex
// pairs joined by ":".
bool fingerprintValid(const std::string& fingerprint);
// `text` in that form when it is one in any case, with or without the "SHA256:" prefix;
// otherwise `text` unchanged (for the rule to refuse).
std::string canonicalFingerprint(const std::string& text);

}  // namespace vexosyslog
