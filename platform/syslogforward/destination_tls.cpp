// A destination's TLS files and peer check (destination_tls.h).
#include "destination_tls.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport.h"

namespace vexosyslog {

std::string ownTlsPath(const ServiceConfig& config, int id, TlsFile file) {
  const char* name = file == TlsFile::Ca           ? "ca.crt"
                     : file == TlsFile::ClientCert ? "client.crt"
                                                   : "client.key";
  return config.tlsDir + "/" + std::to_string(id) + "/" + name;
}

// Reads the disk for the service's client pair, so the result can differ between two calls with
// the same arguments. certFile and keyFile are set together or both stay empty.
TlsConnection tlsConnectionOf(const Destination& d, const ServiceConfig& config) {
  const DestinationTls& options = d.tlsOptions;
  TlsConnection c;
  // Destination 1's CA is always the syslog client's: its module uploads it.
  c.caFile = options.ownCa && d.id != kFirstDestination ? ownTlsPath(config, d.id, TlsFile::Ca)
                                                        : config.caFile;
  // The destination's own pair is named without a look at the disk, so a missing file does not
  // fall back to the service's pair. The service's pair is taken only when both files are
  // readable.
  if (options.ownClient) {
    c.certFile = ownTlsPath(config, d.id, TlsFile::ClientCert);
    c.keyFile = ownTlsPath(config, d.id, TlsFile::ClientKey);
  } else if (!config.clientCert.empty() && !config.clientKey.empty() &&
             access(config.clientCert.c_str(), R_OK) == 0 &&
             access(config.clientKey.c_str(), R_OK) == 0) {
    c.certFile = config.clientCert;
    c.keyFile = config.clientKey;
  }
  // Pinned fingerprints win over permitted names, and those over the server field's own name.
  // Without any of them, peers stays empty and the chain alone is checked.
  if (!options.fingerprints.empty()) {
    c.auth = TlsAuth::Fingerprint;
    c.peers = options.fingerprints;
  } else if (!options.peers.empty()) {
    c.auth = TlsAuth::Name;
    c.peers = options.peers;
  } else if (peerCheckFor(classifyServer(d.server, nullptr)) == PeerCheck::ChainAndName) {
    c.auth = TlsAuth::Name;
    c.peers = {peerName(d.server)};
  } else {
    c.auth = TlsAuth::ChainOnly;
  }
  return c;
}

// A chain-only check passes without a client certificate, since it asks for no name.
bool relpTlsChecksPeer(const TlsConnection& tls) {
  return tls.auth == TlsAuth::ChainOnly || (!tls.certFile.empty() && !tls.keyFile.empty());
}

std::vector<std::string> tlsFilesRead(const std::vector<Destination>& all,
                                      const ServiceConfig& config) {
  // Listed even when empty, unreadable or used by no destination, so a client pair that
  // tlsConnectionOf leaves out for now is still among them.
  std::vector<std::string> files = {config.caFile, config.clientCert, config.clientKey};
  for (const Destination& d : all) {
    if (!d.tls()) continue;
    const TlsConnection c = tlsConnectionOf(d, config);
    for (const std::string* path : {&c.caFile, &c.certFile, &c.keyFile}) {
      if (!path->empty() && std::find(files.begin(), files.end(), *path) == files.end())
        files.push_back(*path);
    }
  }
  return files;
}

bool permittedPeerValid(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  // Only a leading "*." is cut: "*.example.net" is judged as "example.net".
  const std::string rest = name.rfind("*.", 0) == 0 ? name.substr(2) : name;
  return classifyServer(rest, nullptr) == ServerKind::HostName && rest.back() != '.';
}

namespace {

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool fingerprintValid(const std::string& fingerprint) {
  static const std::string kPrefix = "SHA256:";
  // 32 pairs and 31 colons.
  if (fingerprint.size() != kPrefix.size() + 32 * 3 - 1 || fingerprint.rfind(kPrefix, 0) != 0)
    return false;
  for (size_t i = kPrefix.size(); i < fingerprint.size(); ++i) {
    // Position within a group of three: 0 and 1 are hex digits, 2 is the colon. The last of the 95
    // characters has offset 94, position 1, so the text ends on a digit.
    const size_t at = (i - kPrefix.size()) % 3;
    if (at == 2 ? fingerprint[i] != ':' : !upperHex(fingerprint[i])) return false;
  }
  return true;
}

std::string canonicalFingerprint(const std::string& text) {
  std::string out = text;
  const std::string prefix = "sha256:";
  std::string lowered = text.substr(0, prefix.size());
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // The prefix goes before the upper-casing, which touches a to f only, and is put back in its one
  // spelling: "sha256:ab:..." becomes "AB:...", then "SHA256:AB:...".
  if (lowered == prefix) out = text.substr(prefix.size());
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  out = "SHA256:" + out;
  return fingerprintValid(out) ? out : text;
}

}  // namespace vexosyslog
