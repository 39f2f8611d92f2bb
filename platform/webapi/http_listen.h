// Listening: the socket that --listen names, and how many connections the descriptors allow.
#pragma once

#include <string>

namespace VEXO {
namespace http {

// Connections cost no worker (epoll) and are closed at their deadline, so the limit only
// bounds the memory and descriptors that a flood can take: half of them from one address.
constexpr unsigned kConnectionLimit = 2048;

// A listening socket on HOST:PORT ("[::1]:PORT" for IPv6), with the bound port in
// `*boundPort`; -1 (errno set) on failure.
int ListenOn(const std::string& listen, int* boundPort);

// The connection limit that the descriptors allow: the soft limit is raised as far as the
// connections need (not further: children inherit it).
unsigned ConnectionLimit();

}  // namespace http
}  // namespace VEXO
