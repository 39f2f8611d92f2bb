// Classifying a server text before it is used for a connection or in a configuration.
#include "transport.h"

#include <arpa/inet.h>

#include <string>

#include "vexo/vlibc_net.h"

namespace vexosyslog {

ServerKind classifyServer(const std::string& server, std::string* reason) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  if (server.find('\0') != std::string::npos) {
    *reason = "server holds a NUL byte";
    return ServerKind::Invalid;
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, server.c_str(), address) == 1) return ServerKind::IPv4;
  if (inet_pton(AF_INET6, server.c_str(), address) == 1) return ServerKind::IPv6;
  const char* why = nullptr;
  if (VEXONetHostNameValid(server.c_str(), &why) != 0) return ServerKind::HostName;
  *reason = why;
  return ServerKind::Invalid;
}

}  // namespace vexosyslog
