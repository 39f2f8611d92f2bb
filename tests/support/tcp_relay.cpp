// The test relay (tcp_relay.h): one thread polls the listening socket and every joined pair.
#include "tcp_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vexotest {
namespace {

// A connection's end closed with a reset (SO_LINGER 0): the peer sees ECONNRESET, and what
// either side had not read is gone.
void resetClose(int fd) {
  struct linger now = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

int connectTarget(const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One joined connection: the client's end, the target's, and what waits to be written to
// each.
struct Pair {
  int client = -1, target = -1;
  std::string toTarget, toClient;
};

// Reads what `from` has and appends it to `into`; false once `from` ended or failed.
bool readInto(int from, std::string* into) {
  char buffer[16384];
  ssize_t n = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what it can of `pending` to `to`; false when `to` failed.
bool writeFrom(int to, std::string* pending) {
  if (pending->empty()) return true;
  ssize_t n = send(to, pending->data(), pending->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    pending->erase(0, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

}  // namespace

TcpRelay::TcpRelay(std::string targetAddress, int targetPort)
    : targetAddress_(std::move(targetAddress)), targetPort_(targetPort) {}

TcpRelay::~TcpRelay() {
  stop_ = true;
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "s", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool TcpRelay::Start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
      pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = std::string("relay cannot listen: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(at.sin_port);
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

size_t TcpRelay::Cut() {
  std::lock_guard<std::mutex> lock(cutMutex_);
  const size_t before = cutCount_.load();
  cut_ = true;
  (void)!write(wakeFds_[1], "c", 1);
  // The relay's thread resets every pair at its next turn, then clears the flag.
  while (cut_.load() && running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cutCount_.load() - before;
}

void TcpRelay::run() {
  std::vector<Pair> pairs;
  while (!stop_) {
    if (cut_) {
      for (Pair& p : pairs) {
        resetClose(p.client);
        resetClose(p.target);
      }
      cutCount_ += pairs.size();
      pairs.clear();
      char drained[64];
      while (read(wakeFds_[0], drained, sizeof drained) > 0) {
      }
      cut_ = false;
    }
    std::vector<pollfd> polled = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    for (const Pair& p : pairs) {
      polled.push_back(
          {p.client, static_cast<short>(POLLIN | (p.toClient.empty() ? 0 : POLLOUT)), 0});
      polled.push_back(
          {p.target, static_cast<short>(POLLIN | (p.toTarget.empty() ? 0 : POLLOUT)), 0});
    }
    if (poll(polled.data(), polled.size(), 100) < 0 && errno != EINTR) break;
    if (polled[0].revents & POLLIN) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        ++taken_;
        int target = connectTarget(targetAddress_, targetPort_);
        if (target < 0) {
          resetClose(client);  // as a refused connection
        } else {
          pairs.push_back({client, target, "", ""});
        }
      }
    }
    // Each pair: read what came, pass it on; an end that closed closes the other.
    for (size_t i = 0; i < pairs.size();) {
      Pair& p = pairs[i];
      const pollfd& c = polled[2 + 2 * i];
      const pollfd& t = polled[3 + 2 * i];
      bool alive = true;
      if (i < (polled.size() - 2) / 2) {
        if (c.revents & (POLLIN | POLLHUP | POLLERR)) alive = readInto(p.client, &p.toTarget);
        if (alive && (t.revents & (POLLIN | POLLHUP | POLLERR)))
          alive = readInto(p.target, &p.toClient);
      }
      alive = alive && writeFrom(p.target, &p.toTarget) && writeFrom(p.client, &p.toClient);
      if (!alive) {
        close(p.client);
        close(p.target);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        // The poll entries no longer line up with the pairs after this one: they wait for
        // the next turn.
        break;
      }
      ++i;
    }
  }
  for (Pair& p : pairs) {
    close(p.client);
    close(p.target);
  }
  running_ = false;  // a Cut() waiting for this thread waits no more
}

}  // namespace vexotest
