// Tests of the cancellation token: a poll that includes the calling thread's token ends
// once the token is tripped, and behaves as poll() otherwise.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "vexo/cancel.h"

namespace {

// Gives a test a descriptor that is not readable until the test writes a byte to the other end.
// Both ends start at -1, so the destructor closes nothing when pipe() failed.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(Cancel, WithoutATokenPollIsPoll) {
  Pipe pipe;
  struct pollfd p = {pipe.fds[0], POLLIN, 0};
  EXPECT_EQ(vexo::PollUnlessCancelled(&p, 1, 0), 0);
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  // The byte is already in the pipe, so the wait without a time limit returns at once; it would
  // hang if readiness were missed.
  EXPECT_EQ(vexo::PollUnlessCancelled(&p, 1, -1), 1);
  EXPECT_TRUE(p.revents & POLLIN);
}

TEST(Cancel, AnUntrippedTokenLeavesReadinessAsItIs) {
  Pipe pipe;
  vexo::CancelToken token;
  // Declared after the token and therefore destroyed before it, so the thread is never left bound
  // to a token that is gone.
  vexo::CancelScope scope(&token);
  struct pollfd p = {pipe.fds[0], POLLIN, 0};
  EXPECT_EQ(vexo::PollUnlessCancelled(&p, 1, 0), 0);
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  EXPECT_EQ(vexo::PollUnlessCancelled(&p, 1, -1), 1);
}

TEST(Cancel, ATokenTrippedBeforeEndsTheWaitAtOnce) {
  Pipe pipe;
  vexo::CancelToken token;
  token.Cancel();
  vexo::CancelScope scope(&token);
  struct pollfd p = {pipe.fds[0], POLLIN, 0};
  // Cleared so that ECANCELED below can come from nothing but this call. The pipe stays empty and
  // the wait has no limit, which leaves the token as the one thing that can end it.
  errno = 0;
  EXPECT_EQ(vexo::PollUnlessCancelled(&p, 1, -1), -1);
  EXPECT_EQ(errno, ECANCELED);
}

TEST(Cancel, AnotherThreadEndsAWaitWithNoBound) {
  Pipe pipe;
  vexo::CancelToken token;
  int result = 0;
  int error = 0;
  std::thread waiter([&] {
    // The scope is opened inside the waiting thread because a token is bound per thread; one
    // opened in the test's own thread would not reach this poll.
    vexo::CancelScope scope(&token);
    struct pollfd p = {pipe.fds[0], POLLIN, 0};
    result = vexo::PollUnlessCancelled(&p, 1, -1);
    // errno belongs to the thread too, so it is copied out here, before the thread ends.
    error = errno;
  });
  // This may run before the waiter has reached its poll. Either order passes, since a token stays
  // tripped.
  token.Cancel();
  token.Cancel();  // again is harmless
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ECANCELED);
}

TEST(Cancel, TheScopeBindsTheTokenToItsThreadOnly) {
  vexo::CancelToken outer;
  vexo::CancelToken inner;
  EXPECT_EQ(vexo::CurrentCancelToken(), nullptr);
  {
    vexo::CancelScope a(&outer);
    {
      vexo::CancelScope b(&inner);
      EXPECT_EQ(vexo::CurrentCancelToken(), &inner);
      // Starts as a non-null pointer, so the null expected below proves that the new thread really
      // stored its own value.
      vexo::CancelToken* seen = &inner;
      std::thread([&] { seen = vexo::CurrentCancelToken(); }).join();
      EXPECT_EQ(seen, nullptr);
    }
    EXPECT_EQ(vexo::CurrentCancelToken(), &outer);
  }
  EXPECT_EQ(vexo::CurrentCancelToken(), nullptr);
}

}  // namespace
