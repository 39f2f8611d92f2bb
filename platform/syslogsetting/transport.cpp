// Classifying a server text before it is used for a connection or in a configuration.
#include "transport.h"

#include <arpa/inet.h>

#include <string>

namespace vexosyslog {

namespace {

bool isLabelByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isHostName(const std::string& name, std::string* reason) {
  std::string text = name;
  // Drops one final dot: "host." is checked as "host", while "host.." still ends in an empty label
  // and fails.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.size() > 253) {
    *reason = "host name is empty or longer than 253 bytes";
    return false;
  }
  size_t labelStart = 0;
  // Runs one step past the last byte so that the final label, which no dot follows, gets the same
  // checks.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      size_t length = i - labelStart;
      if (length == 0 || length > 63) {
        *reason = "host name has an empty label or one longer than 63 bytes";
        return false;
      }
      // The length test above ensures that both indexes lie inside the label.
      if (text[labelStart] == '-' || text[i - 1] == '-') {
        *reason = "host name label starts or ends with '-'";
        return false;
      }
      labelStart = i + 1;
    } else if (!isLabelByte(static_cast<unsigned char>(text[i]))) {
      *reason = "host name holds a character other than letters, digits, '-', '_' and '.'";
      return false;
    }
  }
  return true;
}

}  // namespace

ServerKind classifyServer(const std::string& server, std::string* reason) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  // inet_pton stops at the first NUL, so it would judge only the part before it.
  if (server.find('\0') != std::string::npos) {
    *reason = "server holds a NUL byte";
    return ServerKind::Invalid;
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, server.c_str(), address) == 1) return ServerKind::IPv4;
  if (inet_pton(AF_INET6, server.c_str(), address) == 1) return ServerKind::IPv6;
  if (isHostName(server, reason)) return ServerKind::HostName;
  return ServerKind::Invalid;
}

}  // namespace vexosyslog
