// Fuzz target: the HTTP host's request parsing (request line, headers, JSON, form and
// multipart bodies, chunked transfer) on the real host serving the real module, in the
// module targets' world (fuzz_world.h) with its loopback interface up. An input is the
// raw bytes a client sends on one connection; the client then half-closes and reads what
// the host answers until the host closes, which it must do within a bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "child.h"
#include "fuzz_support.h"
#include "fuzz_world.h"
#include "http_host.h"

namespace {

// The bearer token of the fuzz host; the seed corpus and the dictionary carry it.
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// From the connection on, the host must have answered and closed within this: three times
// its idle timeout.
constexpr int kCloseBoundMs = 30000;

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The host of this process, serving on a loopback port of the OS's choosing until the
// process ends (or a stop signal reaches it, which ends the process too).
int hostPort() {
  static const int port = [] {
    const vexofuzz::World& world = vexofuzz::world(true);
    static VEXO::HttpOptions options;
    options.listen = "127.0.0.1:0";
    options.portFile = world.scratch() / "port";
    options.tokenFile = world.scratch() / "token";
    options.uploadDir = world.scratch() / "uploads";
    options.threads = 2;
    vexotest::WriteFile(options.tokenFile, std::string(kToken) + "\n", 0600);
    std::thread([&world] {
      // The host's threads leave libFuzzer's timer signal to the fuzzing thread.
      sigset_t timer;
      sigemptyset(&timer);
      sigaddset(&timer, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &timer, nullptr);
      int code = VEXO::RunHttpHost(world.registry(), options);
      fprintf(stderr, "HTTP host stopped (exit %d)\n", code);
      _exit(code == 0 ? 0 : 1);
    }).detach();
    std::string line = vexotest::WaitForFile(options.portFile, 30);
    vexofuzz::require(!line.empty(), "the HTTP host serves within 30 s");
    return std::stoi(line);
  }();
  return port;
}

// The host's end of the connection whose client end is `client`: the descriptor of this
// process whose addresses are the client's swapped; -1 while there is none.
int hostEnd(int client) {
  sockaddr_in local = {}, peer = {};
  socklen_t length = sizeof local;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  length = sizeof peer;
  if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    int fd = atoi(entry.path().filename().c_str());
    sockaddr_in a = {}, b = {};
    socklen_t la = sizeof a, lb = sizeof b;
    if (fd == client || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0 || la != sizeof a ||
        lb != sizeof b) {
      continue;
    }
    if (a.sin_port == peer.sin_port && b.sin_port == local.sin_port &&
        a.sin_addr.s_addr == peer.sin_addr.s_addr && b.sin_addr.s_addr == local.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// The bytes that the host has not read yet of what the client sent; -1 when the host's end
// is not there (not accepted yet, or closed).
int unreadByHost(int client) {
  int host = hostEnd(client);
  int unread = 0;
  return host >= 0 && ioctl(host, FIONREAD, &unread) == 0 ? unread : -1;
}

// Waits until the host has read every byte sent (or closed, or `deadline` passed),
// reading its answers meanwhile. The half-close that follows then reaches the host as an
// event of its own: libmicrohttpd notices an end of input that arrives together with the
// last bytes only at its idle timeout.
void waitAllRead(int client, long long deadline, std::string* answer) {
  char buffer[65536];
  while (nowMs() < deadline) {
    ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      answer->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;  // the host closed
    if (unreadByHost(client) == 0) return;
    struct pollfd p = {client, POLLIN, 0};
    poll(&p, 1, 1);
  }
}

// Sends `request` on a fresh connection, half-closes, and returns all the host answers;
// `whole` says whether the host closed in order (a reset may cut its last answer short).
std::string converse(int port, const std::string& request, bool* whole) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  vexofuzz::require(fd >= 0, "socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected;
  do {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);  // libFuzzer's timer ticks in this thread
  vexofuzz::require(connected == 0,
                    std::string("the HTTP host takes a connection: ") + strerror(errno));
  std::string answer;
  char buffer[65536];
  // Written in pieces while reading, so that neither side's buffer stalls the other; the
  // host may answer and close before it has read everything.
  size_t sent = 0;
  bool writing = true;
  const long long start = nowMs();
  const long long deadline = start + kCloseBoundMs;  // writing to loopback takes no time
  for (;;) {
    if (writing && sent == request.size()) {
      waitAllRead(fd, deadline, &answer);
      shutdown(fd, SHUT_WR);
      writing = false;
    }
    long long left = deadline - nowMs();
    struct pollfd p = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int ready = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer ticks in this thread
    vexofuzz::require(ready > 0, "the host answers and closes within " +
                                     std::to_string(kCloseBoundMs) + " ms (sent " +
                                     std::to_string(sent) + " of " +
                                     std::to_string(request.size()) + " bytes, " +
                                     std::to_string(unreadByHost(fd)) +
                                     " unread by the host; answered so far:\n" + answer + ")");
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      *whole = n == 0;
      if (n <= 0) break;  // closed (or reset after an answer to a request cut short)
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        writing = false;  // the host closed its side first
        shutdown(fd, SHUT_WR);
      } else {
        sent += static_cast<size_t>(n);
      }
    }
  }
  // A reset instead of a lingering close: a long run leaves no TIME_WAIT behind.
  struct linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = hostPort();
  vexofuzz::world(true).reset();
  bool whole = false;
  const std::string answer =
      converse(port, std::string(reinterpret_cast<const char*>(data), size), &whole);
  if (getenv("VEXO_FUZZ_SHOW_ANSWER") != nullptr) fprintf(stderr, "%s\n", answer.c_str());
  if (answer.empty()) return 0;  // a request cut short may go unanswered
  vexofuzz::require(answer.rfind("HTTP/1.", 0) == 0, "an answer is an HTTP response");
  // A status line of 500, whole with its line end: a body that echoes a client's text (a
  // JSON string) holds no raw line end, so "HTTP/1.1 500 " in an echoed name is no finding.
  vexofuzz::require(answer.find("HTTP/1.1 500 Internal Server Error\r\n") == std::string::npos &&
                        answer.find("HTTP/1.0 500 Internal Server Error\r\n") == std::string::npos,
                    "the host fails no request inside:\n" + answer.substr(0, 2000));
  // Whatever a client sent or a module stored, the host answers in UTF-8 (its headers are
  // ASCII, its bodies JSON, certificates or the settings page's text files).
  vexofuzz::require(!whole || vexofuzz::validUtf8(answer),
                    "every answer is valid UTF-8:\n" + answer.substr(0, 2000));
  return 0;
}
