// libvexolog: the host process's connection to the system log. Linked into the host
// program, these definitions stand in for the C library's, so every record of the
// process (the modules' included) goes as an RFC 3164 datagram to VEXO_LOG_SOCKET.
//
// Every thread writes through a socket of its own, so records of the serving threads never
// wait on each other; the shared settings (path, ident, options) are copied into a thread
// when they change, seen through one generation counter.
#include "vexo/log_sink.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "vexo/root.h"

namespace {

// A missing or dead socket is connected to again at most this often, unless a new socket
// appears at the path (a reader that starts binds a new one, seen by its inode and ctime).
constexpr long long kRetryNanoseconds = 1000000000LL;

struct LogState {
  std::mutex mutex;  // guards the fields below it; taken only when they change or are copied
  std::atomic<unsigned> generation{1};
  std::atomic<int> mask{0xff};
  std::string socketPath = VEXO_LOG_SOCKET;
  unsigned pathGeneration = 1;  // counts SetSocketPath calls: each one reconnects
  std::string ident;            // empty: the program's name
  int option = 0;
  int facility = LOG_USER;
  pthread_key_t threadKey;

  LogState();
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: records may come during exit
  return *s;
}

// Which socket file a connection attempt failed on: a new one is tried at once.
struct SocketFile {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  long long ctimeNs = 0;
  bool operator==(const SocketFile& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && ctimeNs == o.ctimeNs;
  }
};

SocketFile socketFile(const std::string& path) {
  SocketFile f;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  }
  return f;
}

long long monotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One thread's connection and its copy of the shared settings.
struct ThreadLog {
  unsigned generation = 0;
  unsigned pathGeneration = 0;
  std::string socketPath;
  std::string prefix;  // "IDENT[PID]: "
  int option = 0;
  int facility = LOG_USER;
  int fd = -1;
  bool failed = false;       // the last connection attempt failed
  SocketFile failedOn;       // ... on this socket file
  long long retryAfter = 0;  // ... and is not repeated before this time (monotonic ns)
  time_t stampSecond = -1;
  char stamp[32] = "";  // "Mmm dd hh:mm:ss " of stampSecond

  void Disconnect() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~ThreadLog() { Disconnect(); }
};

thread_local ThreadLog* tThreadLog = nullptr;

void destroyThreadLog(void* p) {
  delete static_cast<ThreadLog*>(p);
  tThreadLog = nullptr;  // a record logged later in this thread's exit starts afresh
}

// A forked child has another pid; its copy is refreshed before its next record.
void afterForkInChild() { state().generation.fetch_add(1, std::memory_order_acq_rel); }

LogState::LogState() {
  pthread_key_create(&threadKey, destroyThreadLog);
  pthread_atfork(nullptr, nullptr, afterForkInChild);
}

// A thread's ThreadLog is held by tThreadLog and by the key, whose destructor frees it
// at thread exit; the main thread's stays until the process ends, so records logged while
// the process exits still find it.
ThreadLog& threadLog(LogState& s) {
  ThreadLog* t = tThreadLog;
  if (t == nullptr) {
    t = new ThreadLog;
    tThreadLog = t;
    pthread_setspecific(s.threadKey, t);
  }
  unsigned generation = s.generation.load(std::memory_order_acquire);
  if (t->generation != generation) {
    std::lock_guard<std::mutex> lock(s.mutex);
    t->generation = s.generation.load(std::memory_order_acquire);
    if (t->pathGeneration != s.pathGeneration) {
      t->Disconnect();
      t->failed = false;
      t->socketPath = s.socketPath;
      t->pathGeneration = s.pathGeneration;
    }
    t->prefix = (s.ident.empty() ? std::string(program_invocation_short_name) : s.ident) + "[" +
                std::to_string(::getpid()) + "]: ";
    t->option = s.option;
    t->facility = s.facility;
  }
  return *t;
}

// Leaves fd at -1 when the socket is missing (the record is then dropped). After a failed
// attempt, the same socket file is tried again only once the retry time has come.
void connectSocket(ThreadLog& t) {
  if (t.fd >= 0) return;
  SocketFile file;
  if (t.failed) {
    file = socketFile(t.socketPath);
    if (file == t.failedOn && monotonicNs() < t.retryAfter) return;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (t.socketPath.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, t.socketPath.c_str(), t.socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
    t.fd = fd;
    t.failed = false;
    return;
  }
  if (fd >= 0) ::close(fd);
  if (!t.failed) file = socketFile(t.socketPath);
  t.failed = true;
  t.failedOn = file;
  t.retryAfter = monotonicNs() + kRetryNanoseconds;
}

// Never blocks: a full socket drops the record; a gone reader gets one reconnect.
void sendRecord(ThreadLog& t, const char* record, size_t size) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    connectSocket(t);
    if (t.fd < 0) return;
    if (::send(t.fd, record, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMSGSIZE) return;
    t.Disconnect();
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

// "Mmm dd hh:mm:ss " of now, formatted once a second per thread.
const char* timeStamp(ThreadLog& t) {
  time_t now = time(nullptr);
  if (now != t.stampSecond) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(t.stamp, sizeof t.stamp, "%s %2d %02d:%02d:%02d ", kMonths[tm.tm_mon % 12], tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    t.stampSecond = now;
  }
  return t.stamp;
}

// Writes "<PRI>STAMPPREFIX" at the start of `out` when it fits with room to spare; its
// length either way.
size_t appendHead(char* out, size_t room, int pri, const char* stamp, const std::string& prefix) {
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof digits, pri);
  const size_t priSize = static_cast<size_t>(r.ptr - digits);
  const size_t stampSize = strlen(stamp);
  const size_t head = 1 + priSize + 1 + stampSize + prefix.size();
  if (head >= room) return head;
  char* p = out;
  *p++ = '<';
  memcpy(p, digits, priSize);
  p += priSize;
  *p++ = '>';
  memcpy(p, stamp, stampSize);
  p += stampSize;
  memcpy(p, prefix.data(), prefix.size());
  p[prefix.size()] = '\0';
  return head;
}

void logRecord(int priority, const char* format, va_list ap) {
  int savedErrno = errno;
  LogState& s = state();
  if ((s.mask.load(std::memory_order_relaxed) & LOG_MASK(LOG_PRI(priority))) == 0) return;
  if (format == nullptr) format = "";
  std::string expanded;
  if (strstr(format, "%m") != nullptr) {
    expanded = expandErrno(format, savedErrno);
    format = expanded.c_str();
  }
  ThreadLog& t = threadLog(s);
  int pri = priority & (LOG_FACMASK | LOG_PRIMASK);
  if ((pri & LOG_FACMASK) == 0) pri |= t.facility;

  // Most records fit the stack buffer; a longer one is formatted again into a string. The
  // head "<PRI>STAMP PREFIX" and a text given as a plain "%s" (the access log's lines) are
  // copied, not formatted: the formatting cost more than the rest of such a record.
  char buffer[2048];
  const char* stamp = timeStamp(t);
  const size_t head = appendHead(buffer, sizeof buffer, pri, stamp, t.prefix);
  const size_t room = head < sizeof buffer ? sizeof buffer - head : 0;
  const char* record = buffer;
  std::string longRecord;
  auto longHead = [&] {
    longRecord = "<" + std::to_string(pri) + ">" + stamp + t.prefix;
    return &longRecord;
  };
  size_t size = 0;
  if (strcmp(format, "%s") == 0) {
    va_list copy;
    va_copy(copy, ap);
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    if (text == nullptr) text = "(null)";  // as glibc's printf writes it
    const size_t textSize = strlen(text);
    size = head + textSize;
    if (textSize < room) {
      memcpy(buffer + head, text, textSize + 1);
    } else {
      longHead()->append(text, textSize);
      record = longRecord.data();
    }
  } else {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(room > 0 ? buffer + head : nullptr, room, format, copy);
    va_end(copy);
    size_t textSize = n > 0 ? static_cast<size_t>(n) : 0;
    size = head + textSize;
    if (textSize >= room) {
      longHead()->resize(size);
      vsnprintf(&longRecord[head], textSize + 1, format, ap);
      record = longRecord.data();
    }
  }
  sendRecord(t, record, size);
  if ((t.option & LOG_PERROR) != 0) {
    // The copy on stderr is the record without its priority and time stamp.
    size_t skip = head - t.prefix.size();
    std::string line(record + skip, size - skip);
    line += '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  errno = savedErrno;
}

// The shared settings changed: every thread copies them before its next record.
void changedLocked(LogState& s) { s.generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

namespace vexolog {

void SetSocketPath(const char* path) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.socketPath = path != nullptr ? path : VEXO_LOG_SOCKET;
  ++s.pathGeneration;
  changedLocked(s);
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
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ident = ident != nullptr ? ident : "";
    s.option = option;
    if (facility != 0) s.facility = facility & LOG_FACMASK;
    changedLocked(s);
  }
  if ((option & LOG_NDELAY) != 0) connectSocket(threadLog(s));
}

// Closes the calling thread's connection; other threads keep theirs.
void closelog(void) {
  LogState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ident.clear();
    s.option = 0;
    changedLocked(s);
  }
  if (tThreadLog != nullptr) tThreadLog->Disconnect();
}

int setlogmask(int mask) {
  LogState& s = state();
  if (mask == 0) return s.mask.load(std::memory_order_relaxed);
  return s.mask.exchange(mask, std::memory_order_relaxed);
}

void vsyslog(int priority, const char* format, va_list ap) { logRecord(priority, format, ap); }

void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logRecord(priority, format, ap);
  va_end(ap);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's fortified name, stood in for
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logRecord(priority, format, ap);
  va_end(ap);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's fortified name, stood in for
void __vsyslog_chk(int priority, int, const char* format, va_list ap) {
  logRecord(priority, format, ap);
}

}  // extern "C"
