// A network namespace of a test's own, whose loopback interface also holds an address that
// is not a loopback one (TEST-NET-1's): "another address" of the host, never a real peer.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vexotest {

// Moves this thread (and the programs it starts) into a network namespace of its own whose
// loopback interface is up and also holds `address`, which is not a loopback address: a
// client there is "another address" to the host. "" when done, or why it cannot be.
inline std::string EnterPrivateNetwork(const char* address) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq up{};
  strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  ifreq alias{};
  strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, address, &in->sin_addr);
  std::string why;
  if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &up) != 0 || ::ioctl(fd, SIOCSIFADDR, &alias) != 0) {
    why = std::string("the private network's addresses: ") + strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  return why;
}

}  // namespace vexotest
