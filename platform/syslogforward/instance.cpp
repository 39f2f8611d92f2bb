// The forwarding instance: which instance of the engine is ours (its pid file and command line),
// and stopping it without losing what waits in its input socket (the kernel's sock_diag view of the
// socket's receive queue).
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine.h"
#include "service.h"
#include "service_internal.h"
#include "vexo/clock.h"
#include "vexo/files.h"
#include "vexo/processes.h"
#include "vexo/unique_fd.h"

namespace vexosyslog {

namespace {

using Fd = vexo::UniqueFd;

// Ours: an instance of the engine started with this instance's pid file, as the engine's
// command line names it.
bool isOurs(pid_t pid, const ServiceConfig& config) {
  const std::vector<std::string> ours = engineCommandLine(config);
  const auto named = std::find(ours.begin(), ours.end(), config.pidFile);
  if (named == ours.begin() || named == ours.end()) return false;
  const std::string& option = *(named - 1);
  std::vector<std::string> args = vexo::commandLineOf(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option && args[i + 1] == config.pidFile) return true;
  }
  return false;
}

pid_t pidInFile(const std::string& path) {
  std::string text = vexo::readSmallFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  long value = strtol(text.c_str(), nullptr, 10);
  return value > 0 ? static_cast<pid_t>(value) : 0;
}

enum class ReceiveQueue { Empty, Holding, Unknown };

// The receive queue of the unix socket bound to `path` (every such socket), as the kernel's
// sock_diag interface reports it: for a datagram socket the length of the first waiting
// record, so zero exactly when nothing waits.
ReceiveQueue inputQueueState(const std::string& path) {
  Fd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return ReceiveQueue::Unknown;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0U;
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return ReceiveQueue::Unknown;
  }
  bool holding = false;  // no socket bound there: nothing can be lost with it
  // The kernel sizes the parts of a dump to the reader's buffer.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t n = recv(diag.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReceiveQueue::Unknown;
    int left = static_cast<int>(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        return holding ? ReceiveQueue::Holding : ReceiveQueue::Empty;
      }
      if (h->nlmsg_type == NLMSG_ERROR) return ReceiveQueue::Unknown;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        continue;
      }
      unix_diag_msg* socketInfo = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int attributesLength = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *socketInfo));
      bool named = false;
      const unix_diag_rqlen* queue = nullptr;
      for (rtattr* a = reinterpret_cast<rtattr*>(socketInfo + 1); RTA_OK(a, attributesLength);
           a = RTA_NEXT(a, attributesLength)) {
        const char* data = static_cast<const char*>(RTA_DATA(a));
        size_t length = RTA_PAYLOAD(a);
        if (a->rta_type == UNIX_DIAG_NAME) {
          // The bound name without its terminating NUL, as bind() was given it.
          while (length > 0 && data[length - 1] == '\0') --length;
          named = std::string(data, length) == path;
        } else if (a->rta_type == UNIX_DIAG_RQLEN && length >= sizeof(unix_diag_rqlen)) {
          queue = reinterpret_cast<const unix_diag_rqlen*>(data);
        }
      }
      if (named && queue != nullptr && queue->udiag_rqueue != 0) holding = true;
    }
  }
}

// Waits until the instance has read every record waiting in its input socket, so that
// none goes with the socket when the instance stops.
void waitInputRead(const ServiceConfig& config) {
  long long deadline = vexo::monotonicMs() + config.drainWaitMs;
  for (;;) {
    ReceiveQueue state = inputQueueState(config.inputSocket);
    if (state == ReceiveQueue::Empty) return;
    if (state == ReceiveQueue::Unknown) {
      syslog(LOG_ERR, "vexosyslog: cannot see the receive queue of %s; stopping without waiting",
             config.inputSocket.c_str());
      return;
    }
    if (vexo::monotonicMs() >= deadline) {
      syslog(LOG_ERR,
             "vexosyslog: input socket %s still holds records after %d ms; stopping anyway",
             config.inputSocket.c_str(), config.drainWaitMs);
      return;
    }
    vexo::pauseMs(2);
  }
}

}  // namespace

bool isSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

pid_t servicePid(const ServiceConfig& config) {
  pid_t pid = pidInFile(config.pidFile);
  return pid != 0 && vexo::isAlive(pid) && isOurs(pid, config) ? pid : 0;
}

bool stopInstance(pid_t pid, const ServiceConfig& config, bool drain) {
  if (drain) waitInputRead(config);
  kill(pid, SIGTERM);
  if (!vexo::waitGone(pid, config.stopWaitMs)) {
    syslog(LOG_ERR, "vexosyslog: forwarding instance %d did not stop within %d ms; killing it",
           static_cast<int>(pid), config.stopWaitMs);
    kill(pid, SIGKILL);
    if (!vexo::waitGone(pid, 5000)) {
      syslog(LOG_ERR, "vexosyslog: cannot stop forwarding instance %d", static_cast<int>(pid));
      return false;
    }
  }
  return true;
}

}  // namespace vexosyslog
