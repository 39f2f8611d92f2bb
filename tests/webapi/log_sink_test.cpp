// libvexolog: records reach the log socket as RFC 3164 datagrams with %m expanded, a
// missing socket drops them without blocking, and LOG_PERROR copies them to stderr.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "scratch_dir.h"
#include "vexo/log_sink.h"

// Checks the syslog entry points from the receiving end. The fixture binds a datagram socket in a
// scratch directory, points the library at it and opens the log; each test then logs through the
// ordinary calls and mostly compares the next datagram with a regular expression built by
// header(). The socket path, log identity, mask and errno are process-wide or thread-wide state,
// so tests that change them depend on the order of their steps.
extern "C" void __syslog_chk(int priority, int flag, const char* format, ...);
extern "C" void __vsyslog_chk(int priority, int flag, const char* format, va_list ap);

namespace {

using namespace std::chrono_literals;

// A unix datagram socket bound in a scratch directory, as the log reader holds one.
class LogReader {
 public:
  explicit LogReader(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LogReader() {
    if (fd_ >= 0) close(fd_);
    // Unlinks the path even when bind failed, so a second reader on the same path must not overlap
    // the first.
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // The next datagram, waiting at most five seconds; empty when none came.
  std::string Next() {
    struct pollfd p = {fd_, POLLIN, 0};
    // A timeout and a poll error both end here, so a caller sees a missing record as an empty
    // string that fails its match.
    if (poll(&p, 1, 5000) != 1) return std::string();
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  bool Empty() {
    struct pollfd p = {fd_, POLLIN, 0};
    // Looks only at what is already queued and does not wait, so call it after Next() has taken
    // the expected record.
    return poll(&p, 1, 0) == 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A va_list can only be made inside a variadic function, hence this wrapper; it leaves errno alone
// before the call so that %m still sees the caller's value.
void viaVsyslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

void viaVsyslogChk(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  __vsyslog_chk(priority, 1, format, ap);
  va_end(ap);
}

// Returns regular expression text, not a literal: the brackets around the pid are escaped, and the
// day may be padded with a space, as in "Jan  7". `pri` is facility plus severity, so LOG_USER (8)
// with LOG_ERR (3) gives 11.
std::string header(int pri) {
  return "<" + std::to_string(pri) +
         ">(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
         "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] vexo-webapi\\[" +
         std::to_string(getpid()) + "\\]: ";
}

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reader binds before the first record is logged, since a record sent to an absent socket
    // is lost.
    reader_ = std::make_unique<LogReader>(dir_ / "log");
    ASSERT_TRUE(reader_->ok());
    vexolog::SetSocketPath((dir_ / "log").c_str());
    openlog("vexo-webapi", LOG_PID, LOG_USER);
  }
  void TearDown() override {
    closelog();
    vexolog::SetSocketPath(nullptr);
  }
  vexotest::ScratchDir dir_;
  std::unique_ptr<LogReader> reader_;
};

TEST_F(LogSink, EveryEntryPointSendsOneDatagramWithErrnoExpanded) {
  struct Entry {
    const char* label;
    void (*send)();
  };
  const Entry entries[] = {
      {"syslog",
       [] {
         errno = ENOENT;
         syslog(LOG_ERR, "%s:%d cannot open: %m", "Mod", 7);
       }},
      {"vsyslog",
       [] {
         errno = ENOENT;
         viaVsyslog(LOG_ERR, "%s:%d cannot open: %m", "Mod", 7);
       }},
      {"__syslog_chk",
       [] {
         errno = ENOENT;
         __syslog_chk(LOG_ERR, 1, "%s:%d cannot open: %m", "Mod", 7);
       }},
      {"__vsyslog_chk",
       [] {
         errno = ENOENT;
         viaVsyslogChk(LOG_ERR, "%s:%d cannot open: %m", "Mod", 7);
       }},
  };
  for (const Entry& e : entries) {
    e.send();
    std::string record = reader_->Next();
    EXPECT_TRUE(std::regex_match(
        record, std::regex(header(11) + "Mod:7 cannot open: No such file or directory")))
        << e.label << ": " << record;
  }
}

TEST_F(LogSink, ErrnoIsKeptAndPercentSignsSurvive) {
  errno = EACCES;
  syslog(LOG_ERR, "100%% of %s: %m", "x");
  // Checked before Next(), whose own system calls could change errno.
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(
      std::regex_match(reader_->Next(), std::regex(header(11) + "100% of x: Permission denied")));
}

TEST_F(LogSink, PriorityCarriesTheFacility) {
  syslog(LOG_DAEMON | LOG_INFO, "explicit facility");
  // LOG_DAEMON is 24 and LOG_INFO 6, so 30: a facility in the call overrides the one given to
  // openlog.
  EXPECT_TRUE(std::regex_match(reader_->Next(), std::regex(header(30) + "explicit facility")));
  closelog();
  openlog("vexo-webapi", LOG_PID, LOG_LOCAL0);
  syslog(LOG_WARNING, "default facility");
  // LOG_LOCAL0 is 128 and LOG_WARNING 4, so 132.
  EXPECT_TRUE(std::regex_match(reader_->Next(), std::regex(header(132) + "default facility")));
}

TEST_F(LogSink, MissingSocketDropsTheRecordAndALaterOneIsSent) {
  // Reset first: assigning directly would bind the new reader while the old path still exists, and
  // bind would fail.
  reader_.reset();  // the reader goes away
  syslog(LOG_ERR, "dropped");
  reader_ = std::make_unique<LogReader>(dir_ / "log");
  ASSERT_TRUE(reader_->ok());
  syslog(LOG_ERR, "delivered");
  EXPECT_TRUE(std::regex_match(reader_->Next(), std::regex(header(11) + "delivered")));
  // Shows that the dropped record was not kept and sent later.
  EXPECT_TRUE(reader_->Empty());
}

// The count includes "." and ".." and the descriptor of the listing itself, so only the difference
// between two counts means anything.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST_F(LogSink, OtherThreadsSendTheSameRecordAndCloseTheirSocketAtExit) {
  syslog(LOG_ERR, "from the main thread");
  EXPECT_TRUE(std::regex_match(reader_->Next(), std::regex(header(11) + "from the main thread")));
  // Counted after the main thread has logged, so a descriptor it keeps open is in both counts.
  size_t before = openDescriptors();
  for (int i = 0; i < 3; ++i) {
    // join() returns only after the thread's exit cleanup has run, so a socket left open would
    // show in the final count.
    std::thread([i] { syslog(LOG_ERR, "from thread %d", i); }).join();
    EXPECT_TRUE(std::regex_match(reader_->Next(),
                                 std::regex(header(11) + "from thread " + std::to_string(i))));
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A text formatted, and one given as a plain "%s" (copied, not formatted: the access log's
// lines), short, around the 2 KiB of the record buffer and long: each arrives whole.
TEST_F(LogSink, RecordsOfEverySizeAreSentWhole) {
  for (size_t n : {0, 1, 100, 1990, 2000, 2010, 2020, 2047, 2048, 6000}) {
    const std::string text(n, 'y');
    const std::string whole = "long " + text + " end";
    const std::regex expected(header(11) + "long y{" + std::to_string(n) + "} end");
    syslog(LOG_ERR, "long %s end", text.c_str());
    EXPECT_TRUE(std::regex_match(reader_->Next(), expected)) << "formatted, " << n;
    syslog(LOG_ERR, "%s", whole.c_str());
    EXPECT_TRUE(std::regex_match(reader_->Next(), expected)) << "plain, " << n;
  }
}

TEST_F(LogSink, FullSocketNeverBlocksAndLaterRecordsGoOnceItDrains) {
  // Nobody reads: the socket's queue fills up and later records are dropped. The writer runs
  // on a thread of its own so that a sink that blocks fails the wait instead of the run.
  auto written = std::make_shared<std::atomic<bool>>(false);
  std::thread writer([written] {
    std::string big(4000, 'x');
    for (int i = 0; i < 2000; ++i) syslog(LOG_ERR, "%d %s", i, big.c_str());
    *written = true;
  });
  const bool done = vexotest::Eventually("2000 records written to a full socket", 20s,
                                         [&] { return written->load(); });
  // A blocked writer must not hang the test too.
  if (done) {
    writer.join();
  } else {
    writer.detach();
  }
  ASSERT_TRUE(done);
  // The queue was full: far fewer than 2000 records wait in it.
  size_t queued = 0;
  while (!reader_->Empty()) {
    if (reader_->Next().empty()) break;
    ++queued;
  }
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 2000u);
  // Drained, the socket takes the next record.
  syslog(LOG_ERR, "after the flood");
  EXPECT_TRUE(std::regex_match(reader_->Next(), std::regex(header(11) + "after the flood")));
}

TEST_F(LogSink, LogPerrorCopiesEachRecordToStderr) {
  closelog();
  openlog("vexo-webapi", LOG_PID | LOG_PERROR, LOG_USER);
  std::string copy = dir_ / "stderr";
  int saved = dup(2);
  int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Asserted before descriptor 2 is replaced, so a failure here leaves stderr as it was.
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  errno = ENOENT;
  syslog(LOG_ERR, "copied: %m");
  dup2(saved, 2);
  close(saved);
  // The copy has no priority or timestamp and ends in a newline, which the datagram lacks.
  EXPECT_EQ(vexotest::ReadFile(copy),
            "vexo-webapi[" + std::to_string(getpid()) + "]: copied: No such file or directory\n");
  EXPECT_TRUE(std::regex_match(reader_->Next(),
                               std::regex(header(11) + "copied: No such file or directory")));
}

TEST_F(LogSink, MaskedPrioritiesAreNotSent) {
  // LOG_UPTO(LOG_WARNING) passes severities 0 to 4, so LOG_ERR (3) goes out and LOG_DEBUG (7) does
  // not. A leaked "masked" record would arrive first and fail the match.
  int old = setlogmask(LOG_UPTO(LOG_WARNING));
  syslog(LOG_DEBUG, "masked");
  syslog(LOG_ERR, "kept");
  setlogmask(old);
  EXPECT_TRUE(std::regex_match(reader_->Next(), std::regex(header(11) + "kept")));
}

}  // namespace
