// libvexolog: the host's connection to the system log. It stands in for the C library's
// openlog/closelog/syslog/vsyslog (and their fortified forms) for the whole process.
#pragma once

namespace vexolog {

// Sends later records to the unix datagram socket at `path` instead of VEXO_LOG_SOCKET.
void SetSocketPath(const char* path);
// The socket path records currently go to.
const char* SocketPath();

}  // namespace vexolog
