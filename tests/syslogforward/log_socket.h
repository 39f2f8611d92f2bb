// A sender for tests: writes BSD records to a forwarding instance's input socket, as the C
// library's syslog does.
#pragma once

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace vexotest {

// Sends records to the instance's input socket (unconnected, one datagram each).
class LogSocket {
 public:
  explicit LogSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    addr_.sun_family = AF_UNIX;
    snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", path.c_str());
  }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;
  ~LogSocket() { close(fd_); }
  // One record "<PRI>Mmm dd hh:mm:ss PROGRAM: MSG"; true when the socket took all of it.
  bool Send(int priority, const std::string& program, const std::string& msg) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string record = "<" + std::to_string(priority) + ">" + stamp + " " + program + ": " + msg;
    return sendto(fd_, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&addr_),
                  sizeof addr_) == static_cast<ssize_t>(record.size());
  }

 private:
  int fd_;
  sockaddr_un addr_{};
};

}  // namespace vexotest
