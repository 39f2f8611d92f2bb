// Listening: the socket that --listen names, and how many connections the descriptors allow.
#pragma once

#include <string>

#include "http_admission.h"

namespace VEXO {
namespace http {

// Connections cost no worker (epoll) and are closed at their deadline; past the limits the
// oldest idle one is closed for a new one, and the ceiling (twice the limit in all) bounds
// what is open while the closed ones go.
constexpr unsigned kCeilingTimes = 2;

// A listening socket on HOST:PORT ("[::1]:PORT" for IPv6), with the bound port in
// `*boundPort`; -1 (errno set) on failure.
int ListenOn(const std::string& listen, int* boundPort);

// The limits of `overall` connections kept, `perAddress` of them per client address, as
// far as the descriptors allow: the soft limit of open files is raised as far as the ceiling
// needs (not further: children inherit it), and when the hard limit is lower still the
// limits are lowered to fit, with a warning.
ConnectionLimits ConnectionLimitsFor(unsigned overall, unsigned perAddress);

}  // namespace http
}  // namespace VEXO
