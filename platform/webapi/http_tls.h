// HTTPS: the server certificate that the device's own CA issues for the device's names and
// addresses, the rule that keeps plain HTTP to loopback clients, and HSTS on TLS replies.
#pragma once

#include <sys/socket.h>

#include <ctime>
#include <string>
#include <vector>

#include <microhttpd.h>

namespace VEXO {
namespace http {

// A server certificate is renewed when it expires within this many days; a new one is valid
// for kServerCertDays.
constexpr int kServerCertRenewDays = 30;
constexpr int kServerCertDays = 397;

// The GnuTLS priority string of the HTTPS server: TLS 1.3 and 1.2 only, and in 1.2 only the
// AEAD ciphers (no CBC, no SHA-1 MAC) with an ephemeral key exchange; docs/tls.md.
constexpr const char* kHttpsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";

// The subjectAltNames that the server certificate must carry.
struct ServerNames {
  std::vector<std::string> dns;        // the host name, "localhost"
  std::vector<std::string> addresses;  // numeric IPv4 and IPv6 addresses
};

// The device's host name (and its short form), "localhost", and every address of its
// interfaces but IPv6 link-local ones (they need a zone, which no certificate names).
ServerNames DeviceNames();

// Why the certificate `certPem` must be replaced (empty: it need not): it does not parse, is
// not issued by `caPem`'s CA, is not a server certificate, expires within `renewDays` days of
// `now`, or lacks one of `names`.
std::string ServerCertDue(const std::string& certPem, const std::string& caPem,
                          const ServerNames& names, int renewDays, time_t now);

// Makes sure DIR holds a server certificate (server.crt) and key (server.key, 0600) issued by
// DIR's CA (ca.crt, ca.key, made by `mkcert` when missing) for `names`: a missing or due one
// is replaced, the key with it. Fills the PEM texts; false with the reason in `why`.
bool EnsureServerCert(const std::string& dir, const std::string& mkcert, const ServerNames& names,
                      std::string* keyPem, std::string* certPem, bool* renewed, std::string* why);

// Plain HTTP is served to loopback clients only (the sandbox, the tests, the examples).
bool PlainHttpAllowed(const sockaddr* peer);

// Where a plain request from another address is sent: https://HOST:PORT then the request's
// path and query as they came (`target`, the raw request target). HOST is never the client's
// text: it is the device's own name (of `deviceNames`, the host name first; "localhost" aside)
// when the request's Host header names that one, otherwise the address the client connected to
// (`local`, the connection's getsockname), otherwise the device's host name. The certificate names
// them all.
std::string HttpsLocation(const char* hostHeader, const std::vector<std::string>& deviceNames,
                          const sockaddr* local, int tlsPort, const char* target);

// The reply to a plain request from another address: a GET or HEAD is sent to `location`
// (308) when HTTPS is served, anything else is refused (403) with a sentence that names it.
// Sets `*status` to the status sent.
MHD_Result QueuePlainRefused(MHD_Connection* connection, const char* method,
                             const std::string& location, int* status);

// Whether `connection` came in over TLS.
bool IsTlsConnection(MHD_Connection* connection);

// MHD_queue_response, with Strict-Transport-Security on a TLS connection.
MHD_Result QueueResponse(MHD_Connection* connection, unsigned status, MHD_Response* response);

}  // namespace http
}  // namespace VEXO
