// The HTTP host of vexo-webapi: POST /webapi/entry on libmicrohttpd, bearer-token
// authentication, JSON, form and multipart requests, file replies; the settings page's files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "vexo/root.h"
#include "vexo/webapi_loader.h"

namespace VEXO {

// A default path as a string. Not inlined, so that each path stays one NUL-terminated string
// in the binary (where the device-path check looks for it).
__attribute__((noipa)) inline std::string defaultPath(const char* path) { return path; }

struct HttpOptions {
  std::string listen = "127.0.0.1:8080";
  std::string portFile;  // written with the bound port once serving; empty: none
  std::string tokenFile = defaultPath(VEXO_TOKEN_FILE);
  std::string uploadDir = defaultPath(VEXO_UPLOAD_DIR);
  // The client CA directory that modules' uploads write: what dead ones left is removed.
  std::string clientCaDir = defaultPath(VEXO_CLIENT_CA_DIR);
  std::string webRoot = defaultPath(VEXO_WEB_ROOT);  // the settings page, at GET /
  // HTTPS: its HOST:PORT (empty: none), the port file, the directory of the device CA and
  // of the server certificate it issues, the program that makes the CA when it is missing,
  // and how often the certificate is checked for renewal.
  std::string tlsListen;
  std::string tlsPortFile;
  std::string tlsDir = defaultPath(VEXO_DEVICE_KEYS_DIR);
  std::string mkcert = defaultPath(VEXO_MKCERT_SCRIPT);
  unsigned tlsCheckSeconds = 6 * 3600;
  // Connections kept, in all and per client address: past either, the oldest idle one is
  // closed for a new one (http_admission.h).
  unsigned connections = 2048;
  unsigned perAddress = 512;
  unsigned threads = 4;        // libmicrohttpd's connection workers
  unsigned methodThreads = 8;  // the threads that run modules' methods
  // A request's headers must arrive within headerDeadline of the connection's start (or of
  // the previous reply on a kept-alive connection), its body within bodyDeadline of its
  // headers, and the client must take the reply within bodyDeadline; bytes that trickle in
  // do not extend them.
  unsigned headerDeadlineSeconds = 10;
  unsigned bodyDeadlineSeconds = 30;
};

// Splits --listen's HOST:PORT ("[ADDRESS]:PORT" for IPv6) into a numeric address and a port
// of 0 to 65535 (0: the OS chooses); false with the reason in `why` otherwise.
inline bool ParseListen(const std::string& text, std::string* host, int* port, std::string* why) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *why = "--listen takes HOST:PORT ([ADDRESS]:PORT for IPv6)";
    return false;
  }
  std::string address = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  unsigned char raw[sizeof(in6_addr)];
  bool numeric = bracketed ? inet_pton(AF_INET6, address.c_str(), raw) == 1
                           : inet_pton(AF_INET, address.c_str(), raw) == 1;
  if (!numeric) {
    *why = "--listen: HOST must be a numeric IPv4 address, or an IPv6 address in brackets";
    return false;
  }
  long value = 0;
  bool ok = !digits.empty();
  for (size_t i = 0; ok && i < digits.size(); ++i) {
    ok = digits[i] >= '0' && digits[i] <= '9' && (value = value * 10 + (digits[i] - '0')) <= 65535;
  }
  if (!ok) {
    *why = "--listen: PORT must be a number from 1 to 65535 (0: the OS chooses)";
    return false;
  }
  *host = address;
  *port = static_cast<int>(value);
  return true;
}

// Serves until SIGTERM or SIGINT; returns the program's exit code.
int RunHttpHost(const ModuleRegistry& registry, const HttpOptions& options);

}  // namespace VEXO
