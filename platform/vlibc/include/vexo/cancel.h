// Cancellation of a thread's current work: a token that another thread trips, bound to the
// thread that does the work, so that a wait deep in the platform (the test-record sender's
// connect, handshake and send) ends at once when the work is no longer wanted.
#pragma once

#include <poll.h>

#include <atomic>

namespace vexo {

// Tripped once by any thread; its descriptor becomes readable then, so a poll() can wait
// for it beside its own descriptors.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Trips the token (again is harmless).
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once tripped; -1 when no descriptor could be had (then only Cancelled() tells).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_;
};

// Binds `token` to the calling thread for the scope (the previous one comes back after it).
class CancelScope {
 public:
  explicit CancelScope(CancelToken* token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* previous_;
};

// The token bound to the calling thread, or nullptr.
CancelToken* CurrentCancelToken();

// poll() that also ends when the calling thread's token is tripped: as poll() (EINTR
// retried with the time left), or -1 with errno ECANCELED once the token is tripped.
int PollUnlessCancelled(struct pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace vexo
