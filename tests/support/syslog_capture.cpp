// Stands in for the C library's syslog so that tests see the formatted messages and
// nothing reaches the real system log. %m expands to the text of errno, as syslog does.
#include "syslog_capture.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Defines the C library's logging entry points, plain and fortified, so that the program's calls
// resolve here. The message-taking ones end in capture, which formats the message and appends it
// to gLines; tests read copies of that list and empty it with ClearLog. gMutex guards the list,
// since threads may log while a test reads.
std::mutex gMutex;
std::vector<vexotest::LogLine> gLines;

void capture(int priority, const char* format, va_list ap) {
  // Saved first, because the string work below may change errno: %m needs the caller's value, and
  // the caller gets it back at the end.
  int savedErrno = errno;
  std::string expanded;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      // Stays doubled for vsnprintf, and is skipped as a pair so that "%%m" is not taken for %m.
      expanded += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char* e = strerror(savedErrno); *e != '\0'; ++e) {
        if (*e == '%') expanded += '%';
        expanded += *e;
      }
      ++p;
    } else {
      expanded += *p;
    }
  }
  // The measuring pass uses up its va_list, so it gets a copy and ap is left for the writing pass.
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, expanded.c_str(), copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, expanded.c_str(), ap);
  std::lock_guard<std::mutex> lock(gMutex);
  // LOG_PRI drops the facility: LOG_USER|LOG_ERR is 8|3 = 11 and is stored as 3.
  gLines.push_back({LOG_PRI(priority), text});
  errno = savedErrno;
}

}  // namespace

namespace vexotest {

std::vector<LogLine> CapturedLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

std::vector<std::string> CapturedLogTexts() {
  std::vector<std::string> texts;
  for (const LogLine& line : CapturedLog()) texts.push_back(line.text);
  return texts;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

}  // namespace vexotest

extern "C" {

__attribute__((visibility("default"))) void openlog(const char*, int, int) {}
__attribute__((visibility("default"))) void closelog(void) {}

__attribute__((visibility("default"))) void vsyslog(int priority, const char* format, va_list ap) {
  capture(priority, format, ap);
}

__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  capture(priority, format, ap);
  va_end(ap);
}

// glibc's headers turn syslog calls into this one in fortified builds; the unnamed int is the
// fortify flag.
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format,
                                                         ...) {
  va_list ap;
  va_start(ap, format);
  capture(priority, format, ap);
  va_end(ap);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format,
                                                          va_list ap) {
  capture(priority, format, ap);
}

}  // extern "C"
