// The forwarding service: starting, stopping and restarting the private rsyslogd instance
// (its own configuration, pid file, input socket and work directory), and
// VexoSyslogSetting::ServiceEnable on the device's paths.
#include "file_guards.h"
#include "service.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace vexosyslog {

namespace {


void pause(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  std::string parent = directoryOf(dir);
  if (parent != dir && !makeDirectories(parent, 0755)) return false;
  return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

std::string readSmallFile(const std::string& path) {
  std::string out;
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(file.get(), buffer, sizeof buffer)) > 0 && out.size() < 65536) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// The checker's output for a log line: printable, one line, bounded.
std::string complaint(const std::string& output) {
  std::string out;
  for (char c : output) {
    if (out.size() >= 400) break;
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      if (!out.empty() && out.back() != ' ') out += " | ";
    } else {
      out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
  }
  return out;
}

// runProgram's answer when the child was reaped elsewhere (SIGCHLD ignored, another
// waitpid) and its exit status is unknown.
constexpr int kStatusUnknown = -2;

// Runs a program with an argument vector (no shell) and waits at most `timeoutMs`.
// Its standard output and error are collected in `output`. Returns its exit status, -1
// when it could not run, died from a signal or was ended for taking too long, or
// kStatusUnknown.
int runProgram(const std::vector<std::string>& args, int timeoutMs, std::string* output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A memory file, not a pipe: a daemon that keeps the descriptor cannot hold us up.
  Fd capture(memfd_create("vexosyslog-run", MFD_CLOEXEC));
  Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (capture.get() < 0 || devNull.get() < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(devNull.get(), 0);
    dup2(capture.get(), 1);
    dup2(capture.get(), 2);
    closefrom(3);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  long long deadline = nowMs() + timeoutMs;
  pid_t ended;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && nowMs() < deadline) pause(2);
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (output != nullptr) {
    output->clear();
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(capture.get(), buffer, sizeof buffer, offset)) > 0 && output->size() < 65536) {
      output->append(buffer, static_cast<size_t>(n));
      offset += n;
    }
  }
  if (ended < 0) return errno == ECHILD ? kStatusUnknown : -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Alive: exists and is not a zombie waiting for a parent that does not reap it.
bool isAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Ours: an rsyslogd started with this instance's pid file.
bool isOurs(pid_t pid, const ServiceConfig& config) {
  std::string cmdline = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i" && args[i + 1] == config.pidFile) return true;
  }
  return false;
}

pid_t pidInFile(const std::string& path) {
  std::string text = readSmallFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  long value = strtol(text.c_str(), nullptr, 10);
  return value > 0 ? static_cast<pid_t>(value) : 0;
}

bool isSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool waitGone(pid_t pid, int ms) {
  long long deadline = nowMs() + ms;
  while (isAlive(pid)) {
    if (nowMs() >= deadline) return false;
    pause(2);
  }
  return true;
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
  long long deadline = nowMs() + config.drainWaitMs;
  for (;;) {
    ReceiveQueue state = inputQueueState(config.inputSocket);
    if (state == ReceiveQueue::Empty) return;
    if (state == ReceiveQueue::Unknown) {
      syslog(LOG_ERR, "vexosyslog: cannot see the receive queue of %s; stopping without waiting",
             config.inputSocket.c_str());
      return;
    }
    if (nowMs() >= deadline) {
      syslog(LOG_ERR,
             "vexosyslog: input socket %s still holds records after %d ms; stopping anyway",
             config.inputSocket.c_str(), config.drainWaitMs);
      return;
    }
    pause(2);
  }
}

bool writeConfig(const std::string& path, const std::string& text) {
  Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(file.get()) != 0) return false;
  return close(file.release()) == 0;
}

// Not inlined, so that each device path stays one NUL-terminated string in the binary.
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

const char* const kConfFile = VEXO_ROOT "/etc/vexosyslog/rsyslog-forward.conf";
const char* const kPidFile = VEXO_ROOT "/run/vexosyslog/rsyslogd.pid";
const char* const kWorkDir = VEXO_ROOT "/var/spool/vexosyslog";

}  // namespace

ServiceConfig::ServiceConfig()
    : rsyslogd(devicePath("/usr/sbin/rsyslogd")),
      confFile(devicePath(kConfFile)),
      pidFile(devicePath(kPidFile)),
      workDir(devicePath(kWorkDir)),
      inputSocket(devicePath(VEXO_FORWARD_SOCKET)),
      caFile(devicePath(kClientCAFile)),
      clientCert(devicePath(kDeviceClientCert)),
      clientKey(devicePath(kDeviceClientKey)) {}

pid_t servicePid(const ServiceConfig& config) {
  pid_t pid = pidInFile(config.pidFile);
  return pid != 0 && isAlive(pid) && isOurs(pid, config) ? pid : 0;
}

int serviceStop(const ServiceConfig& config) {
  pid_t pid = servicePid(config);
  if (pid == 0) {
    unlink(config.pidFile.c_str());  // stale or absent: nothing is left to stop
    return 0;
  }
  waitInputRead(config);
  kill(pid, SIGTERM);
  if (!waitGone(pid, config.stopWaitMs)) {
    syslog(LOG_ERR, "vexosyslog: forwarding instance %d did not stop within %d ms; killing it",
           static_cast<int>(pid), config.stopWaitMs);
    kill(pid, SIGKILL);
    if (!waitGone(pid, 5000)) {
      syslog(LOG_ERR, "vexosyslog: cannot stop forwarding instance %d", static_cast<int>(pid));
      return -1;
    }
  }
  unlink(config.pidFile.c_str());
  return 0;
}

int serviceStart(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config) {
  std::string text, reason;
  if (!renderForwardConfig(settings, config, &text, &reason)) {
    syslog(LOG_ERR, "vexosyslog: cannot start forwarding: %s", reason.c_str());
    return -1;
  }
  // The checker does not notice a missing CA file; the TLS driver would fail on every send.
  if (settings.ssl != 0 && access(config.caFile.c_str(), R_OK) != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot start forwarding: TLS chosen but no CA file at %s",
           config.caFile.c_str());
    return -1;
  }
  const std::string confDir = directoryOf(config.confFile);
  if (!makeDirectories(confDir, 0755) || !makeDirectories(directoryOf(config.pidFile), 0755) ||
      !makeDirectories(config.workDir, 0700) ||
      !makeDirectories(directoryOf(config.inputSocket), 0755)) {
    syslog(LOG_ERR, "vexosyslog: cannot start forwarding: cannot create its directories: %s",
           strerror(errno));
    return -1;
  }
  RemoveOnExit candidate;
  candidate.path = config.confFile + ".new";
  if (!writeConfig(candidate.path, text)) {
    syslog(LOG_ERR, "vexosyslog: cannot start forwarding: cannot write %s: %s",
           candidate.path.c_str(), strerror(errno));
    return -1;
  }
  std::string output;
  int checked = runProgram({config.rsyslogd, "-N1", "-f", candidate.path}, 30000, &output);
  if (checked != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot start forwarding: rsyslogd refused the configuration: %s",
           complaint(output).c_str());
    return -1;
  }
  if (serviceStop(config) != 0) return -1;
  if (rename(candidate.path.c_str(), config.confFile.c_str()) != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot start forwarding: cannot replace %s: %s",
           config.confFile.c_str(), strerror(errno));
    return -1;
  }
  candidate.keep = true;
  // A socket left by a killed instance would look like the new one's.
  if (isSocket(config.inputSocket)) unlink(config.inputSocket.c_str());

  // rsyslogd daemonises: its first process returns once the instance has initialised.
  int started = runProgram({config.rsyslogd, "-f", config.confFile, "-i", config.pidFile},
                           config.startWaitMs, &output);
  if (started == kStatusUnknown) started = 0;  // reaped elsewhere: judged by readiness alone
  long long deadline = nowMs() + config.startWaitMs;
  pid_t pid = 0;
  while ((pid = servicePid(config)) == 0 || !isSocket(config.inputSocket)) {
    if (nowMs() >= deadline || (started != 0 && pid == 0)) break;
    pause(2);
  }
  if (pid != 0 && isSocket(config.inputSocket)) return 0;
  syslog(LOG_ERR, "vexosyslog: forwarding instance did not come up (exit %d): %s", started,
         complaint(output).c_str());
  if (pid != 0) {
    kill(pid, SIGKILL);
    waitGone(pid, 5000);
  }
  return -1;
}

namespace {

// Holds the instance's lock file (beside its pid file) locked for one command, so that
// concurrent requests start and stop the instance one after the other: the candidate
// configuration, the pid file and the input socket are never shared between two commands.
class CommandLock {
 public:
  explicit CommandLock(const ServiceConfig& config) : path_(config.pidFile + ".lock") {
    if (!makeDirectories(directoryOf(path_), 0755)) return;
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
  ~CommandLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

int serviceCommand(const VexoSyslogSetting::Impl& settings, SYSLOG_SERVICE_ENABLE_CMD command,
                   const ServiceConfig& config) {
  CommandLock lock(config);
  if (!lock.held()) {
    syslog(LOG_ERR, "vexosyslog: cannot lock the forwarding service (%s): %s",
           lock.path().c_str(), strerror(errno));
    return -1;
  }
  switch (command) {
    case SYSLOG_SERVICE_START:
    case SYSLOG_SERVICE_RESTART:
      // The engine does not reload on SIGHUP: both replace any running instance.
      return serviceStart(settings, config) == 0 ? 0 : -1;
    case SYSLOG_SERVICE_STOP:
      return serviceStop(config) == 0 ? 0 : -1;
  }
  syslog(LOG_ERR, "vexosyslog: unknown forwarding service command %d", static_cast<int>(command));
  return -1;
}

namespace {
std::atomic<ServiceCommandHook> gServiceCommandHook{nullptr};
}  // namespace

void setServiceCommandHook(ServiceCommandHook hook) { gServiceCommandHook = hook; }

}  // namespace vexosyslog

int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  if (vexosyslog::ServiceCommandHook hook = vexosyslog::gServiceCommandHook) {
    return hook(*impl_, command);
  }
  return vexosyslog::serviceCommand(*impl_, command, vexosyslog::ServiceConfig());
}
