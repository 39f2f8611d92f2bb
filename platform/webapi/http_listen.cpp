// Listening: the socket that --listen names, and how many connections the descriptors allow.
#include "http_listen.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "http_host.h"

namespace VEXO {
namespace http {

namespace {

constexpr rlim_t kSpareFiles = 64;  // descriptors kept for the rest
// The kernel silently caps this at net.core.somaxconn, so the queue can be shorter than asked.
constexpr int kListenBacklog = 1024;

}  // namespace

int ListenOn(const std::string& listen, int* boundPort) {
  std::string hostPart;
  int portNumber = 0;
  std::string why;
  if (!ParseListen(listen, &hostPart, &portNumber, &why)) {
    // ParseListen reports only through `why`, which is dropped here, so errno is set for the
    // caller.
    errno = EINVAL;
    return -1;
  }
  std::string portPart = std::to_string(portNumber);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Host and port are already numeric, so no name lookup can block here; the address itself
  // decides between IPv4 and IPv6.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(hostPart.c_str(), portPart.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this, a restart could fail with EADDRINUSE while connections of the previous run
  // linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "[::]" is every address, IPv4 ones included (as IPv4-mapped), whatever the system's
  // net.ipv6.bindv6only says; a given IPv6 address is that address only.
  if (found->ai_family == AF_INET6) {
    const in6_addr* six = &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr;
    int v6only = IN6_IS_ADDR_UNSPECIFIED(six) ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
    // close() may overwrite errno, and the caller needs the reason that bind or listen failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  // Port 0 lets the OS choose, so the port is read back from the bound socket.
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *boundPort = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// Works from the limits asked for and shrinks them only if the descriptors fall short: 2048 kept
// gives a ceiling of 4096 and needs 4160 files.
ConnectionLimits ConnectionLimitsFor(unsigned overall, unsigned perAddress) {
  ConnectionLimits limits;
  limits.overall = std::max(overall, 1u);
  limits.perAddress = std::min(std::max(perAddress, 1u), limits.overall);
  limits.ceiling = limits.overall * kCeilingTimes;
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return limits;
  const rlim_t wanted = limits.ceiling + kSpareFiles;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    struct rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    // If raising fails, `files` keeps the old limit, so what follows counts only descriptors that
    // can really be had.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return limits;
  // Up to 128 files, half go to connections, since subtracting the 64 spare ones would leave too
  // few or wrap below zero. A limit of 1024 gives a ceiling of 960 and 480 kept, which also cuts
  // 512 per address to 480; a limit of 100 gives 50 and 25.
  const unsigned fit = files.rlim_cur > 2 * kSpareFiles
                           ? static_cast<unsigned>(files.rlim_cur - kSpareFiles)
                           : std::max(static_cast<unsigned>(files.rlim_cur / 2), 2u);
  limits.ceiling = fit;
  limits.overall = std::max(fit / kCeilingTimes, 1u);
  limits.perAddress = std::min(limits.perAddress, limits.overall);
  syslog(LOG_WARNING,
         "open files are limited to %llu: at most %u connections open, %u kept (%u per address)",
         static_cast<unsigned long long>(files.rlim_cur), limits.ceiling, limits.overall,
         limits.perAddress);
  return limits;
}

}  // namespace http
}  // namespace VEXO
