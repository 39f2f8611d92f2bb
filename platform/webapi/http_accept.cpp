// The plain-HTTP server's accepting (http_accept.h).
#include "http_accept.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <system_error>

namespace VEXO {
namespace http {

namespace {

// Out of descriptors or memory: the connections stay queued in the listening socket and
// accepting is tried again after this long.
constexpr int kRetryMilliseconds = 100;

}  // namespace

bool Accepter::Start(int listenFd, MHD_Daemon* daemon) {
  const int flags = fcntl(listenFd, F_GETFL);
  if (flags < 0 || fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return false;
  listenFd_ = listenFd;
  daemon_ = daemon;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    ::close(wakeFd_);
    wakeFd_ = -1;
    errno = e.code().value();
    return false;
  }
  return true;
}

void Accepter::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void Accepter::run() {
  bool failing = false;  // the last accept failed for want of descriptors or memory
  for (;;) {
    pollfd fds[2] = {{failing ? -1 : listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, failing ? kRetryMilliseconds : -1);
    if (ready < 0 && errno != EINTR) {
      syslog(LOG_ERR, "http: cannot wait for new connections: %m");
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    for (;;) {
      sockaddr_storage addr;
      socklen_t size = sizeof addr;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          failing = false;
          break;
        }
        if (!failing) syslog(LOG_ERR, "http: cannot accept a connection: %m");
        failing = true;
        break;
      }
      failing = false;
      // The library closes the socket when it refuses it (its limits), and says why.
      MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&addr), size);
    }
  }
}

}  // namespace http
}  // namespace VEXO
