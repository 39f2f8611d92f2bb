// The thread-safe errno and signal texts are the C library's strerror and strsignal texts,
// unknown numbers included (they end up in log lines and the status).
#include "vexo/error_text.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, ErrnoTextIsStrerrorsText) {
  for (int error : {0, ENOENT, EACCES, ECONNREFUSED, ETIMEDOUT, 999, -1}) {
    EXPECT_EQ(vexo::errnoText(error), strerror(error)) << error;
  }
}

TEST(ErrorText, SignalTextIsStrsignalsText) {
  for (int signal : {SIGKILL, SIGTERM, SIGSEGV, SIGRTMIN, SIGRTMIN + 2, SIGRTMAX, 0, 99, -1}) {
    EXPECT_EQ(vexo::signalText(signal), strsignal(signal)) << signal;
  }
}

}  // namespace
