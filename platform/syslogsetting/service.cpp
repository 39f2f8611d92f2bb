// The forwarding service: starting, stopping and restarting the private rsyslogd instance
// (its own configuration, pid file, input socket and work directory) under its supervisor,
// and VexoSyslogSetting::ServiceEnable on the device's paths.
#include "file_guards.h"
#include "service.h"
#include "service_internal.h"

#include <dirent.h>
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
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vexosyslog {

void pauseMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long monotonicMs() {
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

namespace {

void pause(int ms) { pauseMs(ms); }
long long nowMs() { return monotonicMs(); }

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

}  // namespace

// Alive: exists and is not a zombie waiting for a parent that does not reap it.
bool isAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

pid_t parentOf(pid_t pid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::string cmdline = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool waitGone(pid_t pid, int ms) {
  long long deadline = monotonicMs() + ms;
  while (isAlive(pid)) {
    if (monotonicMs() >= deadline) return false;
    pauseMs(2);
  }
  return true;
}

namespace {

// Ours: an rsyslogd started with this instance's pid file.
bool isOurs(pid_t pid, const ServiceConfig& config) {
  std::vector<std::string> args = commandLineOf(pid);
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
const char* const kSupervisor = VEXO_ROOT "/usr/vexo/bin/vexo-syslog-supervisor";
const char* const kStateDir = VEXO_ROOT "/run/vexosyslog";
const char* const kDeviceCA = VEXO_ROOT "/usr/vexo/etc/vexosyslog/keys/ca.crt";
const char* const kTestOutcomeFile = VEXO_ROOT "/run/vexosyslog/last-test";

struct TestOutcomePath {
  std::mutex mutex;
  std::string path;
};
TestOutcomePath& testOutcomePath() {
  static TestOutcomePath* p = new TestOutcomePath;  // never destroyed: used until exit
  return *p;
}


const char* protocolOf(const VexoSyslogSetting::Impl& settings) {
  return settings.ssl != 0 ? "tls" : settings.transMode == 0 ? "tcp" : "udp";
}

// "127.0.0.1 port 5514 (tcp)": a target in log lines and outcomes. Only a server that
// passed the form check is ever quoted.
std::string targetText(const VexoSyslogSetting::Impl& settings) {
  return settings.server + " port " + std::to_string(settings.port) + " (" +
         protocolOf(settings) + ")";
}

// Logs a failure as "vexosyslog: TEXT" and keeps TEXT for the caller.
int failWith(std::string* why, const std::string& text) {
  syslog(LOG_ERR, "vexosyslog: %s", text.c_str());
  if (why != nullptr) *why = text;
  return -1;
}

void removeStatistics(const ServiceConfig& config) {
  unlink(statePath(config, kStatsLog).c_str());
  unlink(statePath(config, kStatsPrevious).c_str());
}

// Starts the supervisor in a session of its own, so that it outlives the process that
// started it and is never that process's child to reap. Only async-signal-safe calls
// between fork and exec: the caller may be a threaded host. The supervisor's pid, or 0
// with `why` set.
pid_t spawnSupervisor(const ServiceConfig& config, std::string* why) {
  std::vector<std::string> args = {config.supervisor,
                                   "--rsyslogd", config.rsyslogd,
                                   "--conf", config.confFile,
                                   "--pid-file", config.pidFile,
                                   "--state-dir", config.stateDir,
                                   "--socket", config.inputSocket,
                                   "--drain-ms", std::to_string(config.drainWaitMs),
                                   "--stop-ms", std::to_string(config.stopWaitMs),
                                   "--restart-ms", std::to_string(config.restartDelayMs),
                                   "--restart-max-ms", std::to_string(config.restartDelayMaxMs),
                                   "--stable-ms", std::to_string(config.stableMs)};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  int report[2];
  if (devNull.get() < 0 || pipe2(report, O_CLOEXEC) != 0) {
    *why = std::string("cannot start the supervisor: ") + strerror(errno);
    return 0;
  }
  Fd reportRead(report[0]), reportWrite(report[1]);
  pid_t first = fork();
  if (first < 0) {
    *why = std::string("cannot start the supervisor: ") + strerror(errno);
    return 0;
  }
  if (first == 0) {
    setsid();
    pid_t second = fork();
    if (second != 0) {
      if (second > 0) (void)!write(reportWrite.get(), &second, sizeof second);
      _exit(second < 0 ? 1 : 0);
    }
    dup2(devNull.get(), 0);
    dup2(devNull.get(), 1);
    dup2(devNull.get(), 2);
    dup2(reportWrite.get(), 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    closefrom(4);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) signal(sig, SIG_DFL);
    execv(argv[0], argv.data());
    int error = errno;
    (void)!write(3, &error, sizeof error);
    _exit(127);
  }
  reportWrite.reset();
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // The supervisor's pid, then (only when its exec failed) the exec's errno; the pipe ends
  // once it runs.
  pid_t supervisor = 0;
  int execError = 0;
  char buffer[sizeof supervisor + sizeof execError];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof buffer &&
         ((n = read(reportRead.get(), buffer + got, sizeof buffer - got)) > 0 ||
          (n < 0 && errno == EINTR))) {
    if (n > 0) got += static_cast<size_t>(n);
  }
  if (got >= sizeof supervisor) memcpy(&supervisor, buffer, sizeof supervisor);
  if (got == sizeof buffer) memcpy(&execError, buffer + sizeof supervisor, sizeof execError);
  if (supervisor <= 0 || execError != 0) {
    *why = "cannot start the supervisor " + config.supervisor + ": " +
           strerror(execError != 0 ? execError : ECHILD);
    return 0;
  }
  return supervisor;
}

// Asks the supervisor to start no further instance and waits until it says so. The
// instance it runs (0: none) in `instance`; false when it did not answer in time.
bool holdSupervisor(pid_t supervisor, const ServiceConfig& config, pid_t* instance) {
  *instance = 0;
  kill(supervisor, SIGUSR1);
  long long deadline = nowMs() + config.holdWaitMs;
  for (;;) {
    KeyValues state = readKeyValues(statePath(config, kSupervisorState));
    if (numberOf(state, "supervisor") == supervisor && numberOf(state, "hold") == 1) {
      *instance = static_cast<pid_t>(numberOf(state, "instance"));
      return true;
    }
    if (!isAlive(supervisor)) return true;
    if (nowMs() >= deadline) return false;
    pause(2);
  }
}

}  // namespace

ServiceConfig::ServiceConfig()
    : rsyslogd(devicePath("/usr/sbin/rsyslogd")),
      confFile(devicePath(kConfFile)),
      pidFile(devicePath(kPidFile)),
      workDir(devicePath(kWorkDir)),
      inputSocket(devicePath(VEXO_FORWARD_SOCKET)),
      logSocket(devicePath(VEXO_LOG_SOCKET)),
      caFile(devicePath(kClientCAFile)),
      clientCert(devicePath(kDeviceClientCert)),
      clientKey(devicePath(kDeviceClientKey)),
      deviceCA(devicePath(kDeviceCA)),
      supervisor(devicePath(kSupervisor)),
      stateDir(devicePath(kStateDir)) {}

std::string statePath(const ServiceConfig& config, const char* name) {
  return config.stateDir + "/" + name;
}

KeyValues readKeyValues(const std::string& path) {
  KeyValues values;
  std::string text = readSmallFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

bool writeKeyValues(const std::string& path, const KeyValues& values) {
  std::string text;
  for (const auto& entry : values) {
    std::string value = entry.second;
    for (char& c : value) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text += entry.first + "=" + value + "\n";
  }
  RemoveOnExit temporary;
  // One temporary per writing thread: two requests of one process (two "test"s writing the
  // last outcome) must not write into the same file.
  temporary.path = path + ".tmp." + std::to_string(getpid()) + "." +
                   std::to_string(static_cast<long>(syscall(SYS_gettid)));
  Fd file(open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (close(file.release()) != 0 || rename(temporary.path.c_str(), path.c_str()) != 0) {
    return false;
  }
  temporary.keep = true;
  return true;
}

long long numberOf(const KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? 0 : strtoll(found->second.c_str(), nullptr, 10);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return "ended (status " + std::to_string(status) + ")";
}

pid_t servicePid(const ServiceConfig& config) {
  pid_t pid = pidInFile(config.pidFile);
  return pid != 0 && isAlive(pid) && isOurs(pid, config) ? pid : 0;
}

pid_t supervisorPid(const ServiceConfig& config) {
  pid_t pid = static_cast<pid_t>(numberOf(readKeyValues(statePath(config, kSupervisorState)),
                                          "supervisor"));
  if (pid <= 0 || !isAlive(pid)) return 0;
  std::vector<std::string> args = commandLineOf(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--pid-file" && args[i + 1] == config.pidFile) return pid;
  }
  return 0;
}

bool stopInstance(pid_t pid, const ServiceConfig& config) {
  waitInputRead(config);
  kill(pid, SIGTERM);
  if (!waitGone(pid, config.stopWaitMs)) {
    syslog(LOG_ERR, "vexosyslog: forwarding instance %d did not stop within %d ms; killing it",
           static_cast<int>(pid), config.stopWaitMs);
    kill(pid, SIGKILL);
    if (!waitGone(pid, 5000)) {
      syslog(LOG_ERR, "vexosyslog: cannot stop forwarding instance %d", static_cast<int>(pid));
      return false;
    }
  }
  return true;
}

int serviceStop(const ServiceConfig& config) {
  // The supervisor first, so that it does not start the instance again once it is stopped.
  pid_t supervisor = supervisorPid(config);
  pid_t held = 0;
  if (supervisor != 0 && !holdSupervisor(supervisor, config, &held)) {
    syslog(LOG_ERR,
           "vexosyslog: forwarding supervisor %d did not take the stop within %d ms; killing it",
           static_cast<int>(supervisor), config.holdWaitMs);
    kill(supervisor, SIGKILL);
    waitGone(supervisor, 5000);
  }
  pid_t pid = servicePid(config);
  // The instance the supervisor has just started may not have written its pid file yet.
  if (held != 0 && held != pid && isAlive(held) && parentOf(held) == supervisor) pid = held;
  if (pid != 0 && !stopInstance(pid, config)) return -1;
  if (supervisor != 0 && !waitGone(supervisor, 5000)) {
    kill(supervisor, SIGKILL);
    waitGone(supervisor, 5000);
  }
  unlink(config.pidFile.c_str());  // stale or absent: nothing is left to stop
  unlink(statePath(config, kInstanceTarget).c_str());
  return 0;
}

int serviceStart(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                 std::string* why) {
  std::string text, reason;
  if (!renderForwardConfig(settings, config, &text, &reason)) {
    return failWith(why, "cannot start forwarding: " + reason);
  }
  // The checker does not notice a missing CA file; the TLS driver would fail on every send.
  if (settings.ssl != 0 && access(config.caFile.c_str(), R_OK) != 0) {
    return failWith(why, "cannot start forwarding: TLS chosen but no CA file at " + config.caFile);
  }
  const std::string confDir = directoryOf(config.confFile);
  if (!makeDirectories(confDir, 0755) || !makeDirectories(directoryOf(config.pidFile), 0755) ||
      !makeDirectories(config.workDir, 0700) ||
      !makeDirectories(directoryOf(config.inputSocket), 0755) ||
      !makeDirectories(config.stateDir, 0755)) {
    return failWith(why, std::string("cannot start forwarding: cannot create its directories: ") +
                             strerror(errno));
  }
  RemoveOnExit candidate;
  candidate.path = config.confFile + ".new";
  if (!writeConfig(candidate.path, text)) {
    return failWith(why, "cannot start forwarding: cannot write " + candidate.path + ": " +
                             strerror(errno));
  }
  std::string output;
  int checked = runProgram({config.rsyslogd, "-N1", "-f", candidate.path}, 30000, &output);
  if (checked != 0) {
    return failWith(why, "cannot start forwarding: rsyslogd refused the configuration: " +
                             complaint(output));
  }
  if (serviceStop(config) != 0) {
    return failWith(why, "cannot start forwarding: the running instance did not stop");
  }
  if (rename(candidate.path.c_str(), config.confFile.c_str()) != 0) {
    return failWith(why, "cannot start forwarding: cannot replace " + config.confFile + ": " +
                             strerror(errno));
  }
  candidate.keep = true;
  // A socket left by a killed instance would look like the new one's.
  if (isSocket(config.inputSocket)) unlink(config.inputSocket.c_str());
  // Statistics and exits of an earlier instance are not this one's.
  removeStatistics(config);
  unlink(statePath(config, kSupervisorState).c_str());

  pid_t supervisor = spawnSupervisor(config, &reason);
  if (supervisor == 0) return failWith(why, "forwarding instance did not come up: " + reason);
  long long deadline = nowMs() + config.startWaitMs;
  pid_t pid = 0;
  KeyValues state;
  for (;;) {
    pid = servicePid(config);
    state = readKeyValues(statePath(config, kSupervisorState));
    // Up: its socket is there, and the supervisor watches it.
    if (pid != 0 && isSocket(config.inputSocket) && numberOf(state, "instance") == pid) break;
    // An instance that ended before it came up will not come up by itself.
    if (!isAlive(supervisor) || numberOf(state, "restarts") > 0 || nowMs() >= deadline) {
      pid = 0;
      break;
    }
    pause(2);
  }
  if (pid != 0) {
    writeKeyValues(statePath(config, kInstanceTarget),
                   {{"server", settings.server},
                    {"port", std::to_string(settings.port)},
                    {"protocol", settings.transMode == 0 || settings.ssl != 0 ? "tcp" : "udp"},
                    {"ssl", settings.ssl != 0 ? "1" : "0"},
                    {"format", settings.format == 1 ? "ietf" : "bsd"}});
    return 0;
  }
  std::string ended = state.count("last_exit") != 0 ? state["last_exit"]
                      : isAlive(supervisor)
                          ? "not up within " + std::to_string(config.startWaitMs) + " ms"
                          : "its supervisor ended";
  std::string said = complaint(readSmallFile(statePath(config, "instance.log")));
  serviceStop(config);
  return failWith(why, "forwarding instance did not come up (" + ended + ")" +
                           (said.empty() ? "" : ": " + said));
}

namespace {

// What killed commands and writers left: the candidate configuration, which exists only
// within a command under the command lock, and the temporary files
// "<name>.tmp.<pid>.<thread>" of the state files whose writer process is gone.
void removeLeftovers(const ServiceConfig& config) {
  unlink((config.confFile + ".new").c_str());
  DIR* entries = opendir(config.stateDir.c_str());
  if (entries == nullptr) return;
  while (const dirent* e = readdir(entries)) {
    const char* mark = strstr(e->d_name, ".tmp.");
    if (mark == nullptr || mark[5] < '0' || mark[5] > '9') continue;
    char* end = nullptr;
    long pid = strtol(mark + 5, &end, 10);
    if ((*end != '\0' && *end != '.') || pid <= 0) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(dirfd(entries), e->d_name, 0);
    }
  }
  closedir(entries);
}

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
    removeLeftovers(config);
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

// Keeps a command's outcome for the status report.
void recordCommand(const ServiceConfig& config, const char* command, bool ok,
                   const std::string& reason) {
  if (!makeDirectories(config.stateDir, 0755)) return;
  writeKeyValues(statePath(config, kLastCommand), {{"command", command},
                                                   {"ok", ok ? "1" : "0"},
                                                   {"reason", reason},
                                                   {"time", std::to_string(time(nullptr))}});
}

const char* commandName(SYSLOG_SERVICE_ENABLE_CMD command) {
  switch (command) {
    case SYSLOG_SERVICE_START: return "start";
    case SYSLOG_SERVICE_STOP: return "stop";
    case SYSLOG_SERVICE_RESTART: return "restart";
  }
  return "unknown";
}

// Start or restart under the lock; the outcome recorded as `name`.
int startRecorded(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                  const char* name, std::string* outcome) {
  std::string why;
  if (serviceStart(settings, config, &why) != 0) {
    recordCommand(config, name, false, why);
    if (outcome != nullptr) *outcome = why;
    return -1;
  }
  std::string done = "forwarding to " + targetText(settings);
  recordCommand(config, name, true, done);
  if (outcome != nullptr) *outcome = done;
  return 0;
}

}  // namespace

int serviceCommand(const VexoSyslogSetting::Impl& settings, SYSLOG_SERVICE_ENABLE_CMD command,
                   const ServiceConfig& config) {
  CommandLock lock(config);
  if (!lock.held()) {
    std::string why = "cannot lock the forwarding service (" + lock.path() + "): " + strerror(errno);
    syslog(LOG_ERR, "vexosyslog: %s", why.c_str());
    recordCommand(config, commandName(command), false, why);
    return -1;
  }
  switch (command) {
    case SYSLOG_SERVICE_START:
    case SYSLOG_SERVICE_RESTART:
      // The engine does not reload on SIGHUP: both replace any running instance.
      return startRecorded(settings, config, commandName(command), nullptr);
    case SYSLOG_SERVICE_STOP: {
      bool stopped = serviceStop(config) == 0;
      recordCommand(config, "stop", stopped,
                    stopped ? "stopped" : "the forwarding instance did not stop");
      return stopped ? 0 : -1;
    }
  }
  syslog(LOG_ERR, "vexosyslog: unknown forwarding service command %d", static_cast<int>(command));
  return -1;
}

namespace {
std::atomic<ServiceCommandHook> gServiceCommandHook{nullptr};
}  // namespace

void setServiceCommandHook(ServiceCommandHook hook) { gServiceCommandHook = hook; }

void setTestOutcomeFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(testOutcomePath().mutex);
  testOutcomePath().path = path;
}

std::string testOutcomeFile() {
  std::lock_guard<std::mutex> lock(testOutcomePath().mutex);
  return testOutcomePath().path.empty() ? devicePath(kTestOutcomeFile) : testOutcomePath().path;
}

void recordTestOutcome(bool ok, const std::string& step, const std::string& reason,
                       const std::string& target) {
  const std::string path = testOutcomeFile();
  if (!makeDirectories(directoryOf(path), 0755)) return;
  writeKeyValues(path, {{"ok", ok ? "1" : "0"},
                        {"step", step},
                        {"reason", reason},
                        {"target", target},
                        {"time", std::to_string(time(nullptr))}});
}

int serviceBoot(const std::string& settingsFile, const ServiceConfig& config,
                std::string* outcome) {
  VexoSyslogSetting setting;
  if (setting.SettingLoad(settingsFile) < 0) {
    *outcome = "cannot read the settings file " + settingsFile;
    syslog(LOG_ERR, "vexosyslog: boot: forwarding not started: %s", outcome->c_str());
    recordCommand(config, "boot", false, *outcome);
    return -1;
  }
  VexoSyslogSetting::Impl settings;
  settings.service = setting.ServiceGet();
  settings.server = setting.ServerGet();
  settings.port = setting.PortGet();
  settings.transMode = setting.TransModeGet();
  settings.ssl = setting.SSLGet();
  settings.format = setting.FormatGet();
  settings.severity = setting.SeverityStrGet();
  settings.facilities = setting.FacilityFilterGet();

  CommandLock lock(config);
  if (!lock.held()) {
    *outcome = "cannot lock the forwarding service (" + lock.path() + "): " + strerror(errno);
    syslog(LOG_ERR, "vexosyslog: boot: forwarding not started: %s", outcome->c_str());
    recordCommand(config, "boot", false, *outcome);
    return -1;
  }
  if (settings.service == 0) {
    // Nothing may forward while the switch is off, whatever an earlier run left.
    if (serviceStop(config) != 0) {
      *outcome = "forwarding is off, but the running instance did not stop";
      syslog(LOG_ERR, "vexosyslog: boot: %s", outcome->c_str());
      recordCommand(config, "boot", false, *outcome);
      return -1;
    }
    *outcome = "forwarding is off";
    syslog(LOG_INFO, "vexosyslog: boot: forwarding is off");
    recordCommand(config, "boot", true, *outcome);
    return 0;
  }
  if (startRecorded(settings, config, "boot", outcome) != 0) {
    syslog(LOG_ERR, "vexosyslog: boot: forwarding not started: %s", outcome->c_str());
    return -1;
  }
  syslog(LOG_INFO, "vexosyslog: boot: %s", outcome->c_str());
  return 0;
}

}  // namespace vexosyslog

int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  if (vexosyslog::ServiceCommandHook hook = vexosyslog::gServiceCommandHook) {
    return hook(*impl_, command);
  }
  return vexosyslog::serviceCommand(*impl_, command, vexosyslog::ServiceConfig());
}
