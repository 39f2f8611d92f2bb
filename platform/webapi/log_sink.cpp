// libvexolog: the host process's connection to the system log. Linked into the host
// program, these definitions stand in for the C library's, so every record of the
// process (the modules' included) goes as an RFC 3164 datagram to VEXO_LOG_SOCKET.
#include "vexo/log_sink.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "vexo/root.h"

namespace {

struct LogState {
  std::mutex mutex;
  std::string socketPath = VEXO_LOG_SOCKET;
  std::string ident;  // empty: the program's name
  int option = 0;
  int facility = LOG_USER;
  int mask = 0xff;
  int fd = -1;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: records may come during exit
  return *s;
}

void disconnectLocked(LogState& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

// A missing socket leaves fd at -1; the record is then dropped.
void connectLocked(LogState& s) {
  if (s.fd >= 0) return;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (s.socketPath.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, s.socketPath.c_str(), s.socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  s.fd = fd;
}

// Never blocks: a full socket drops the record; a gone reader gets one reconnect.
void sendLocked(LogState& s, const std::string& record) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    connectLocked(s);
    if (s.fd < 0) return;
    if (::send(s.fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE) return;
    disconnectLocked(s);
  }
}

// `format` with %m replaced by the text of `savedErrno`, ready for vsnprintf.
std::string expandErrno(const char* format, int savedErrno) {
  std::string out;
  char buf[256];
  const char* text = strerror_r(savedErrno, buf, sizeof buf);
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char* e = text; *e != '\0'; ++e) {
        if (*e == '%') out += '%';
        out += *e;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void logRecord(int priority, const char* format, va_list ap) {
  int savedErrno = errno;
  LogState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if ((s.mask & LOG_MASK(LOG_PRI(priority))) == 0) return;
  }
  std::string expanded = expandErrno(format != nullptr ? format : "", savedErrno);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, expanded.c_str(), copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, expanded.c_str(), ap);

  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);

  std::lock_guard<std::mutex> lock(s.mutex);
  int pri = priority & (LOG_FACMASK | LOG_PRIMASK);
  if ((pri & LOG_FACMASK) == 0) pri |= s.facility;
  const std::string& ident =
      s.ident.empty() ? std::string(program_invocation_short_name) : s.ident;
  char head[64];
  snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", pri, kMonths[tm.tm_mon % 12],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string body = ident + "[" + std::to_string(::getpid()) + "]: " + text;
  sendLocked(s, head + body);
  if ((s.option & LOG_PERROR) != 0) {
    body += '\n';
    ssize_t ignored = ::write(STDERR_FILENO, body.data(), body.size());
    (void)ignored;
  }
  errno = savedErrno;
}

}  // namespace

namespace vexolog {

void SetSocketPath(const char* path) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  disconnectLocked(s);
  s.socketPath = path != nullptr ? path : VEXO_LOG_SOCKET;
}

const char* SocketPath() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.socketPath.c_str();
}

}  // namespace vexolog

extern "C" {

void openlog(const char* ident, int option, int facility) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ident = ident != nullptr ? ident : "";
  s.option = option;
  if (facility != 0) s.facility = facility & LOG_FACMASK;
  if ((option & LOG_NDELAY) != 0) connectLocked(s);
}

void closelog(void) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  disconnectLocked(s);
  s.ident.clear();
  s.option = 0;
}

int setlogmask(int mask) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int old = s.mask;
  if (mask != 0) s.mask = mask;
  return old;
}

void vsyslog(int priority, const char* format, va_list ap) { logRecord(priority, format, ap); }

void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logRecord(priority, format, ap);
  va_end(ap);
}

void __syslog_chk(int priority, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logRecord(priority, format, ap);
  va_end(ap);
}

void __vsyslog_chk(int priority, int, const char* format, va_list ap) {
  logRecord(priority, format, ap);
}

}  // extern "C"
