// Cancellation tokens: an eventfd per token, one token per thread at a time.
#include "vexo/cancel.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "vexo/clock.h"

namespace vexo {

namespace {

// Lets one thread end another's wait in poll. CancelScope makes a token current for its thread,
// and PollUnlessCancelled watches that token's eventfd beside the caller's descriptors. The
// token's flag decides whether a wait was cancelled; the eventfd only wakes it.
thread_local CancelToken* tCurrent = nullptr;

}  // namespace

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::Cancel() {
  // The flag is set before the write, so a woken poll finds it set. Later calls return here.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

CancelScope::CancelScope(CancelToken* token) : previous_(tCurrent) { tCurrent = token; }

// Restores the outer token, so nested scopes must end in reverse order on the same thread.
CancelScope::~CancelScope() { tCurrent = previous_; }

CancelToken* CurrentCancelToken() { return tCurrent; }

int PollUnlessCancelled(struct pollfd* fds, nfds_t count, int timeoutMs) {
  CancelToken* token = tCurrent;
  if (token != nullptr && token->Cancelled()) {
    errno = ECANCELED;
    return -1;
  }
  // A fixed end time keeps interruptions from extending the wait: 500 ms interrupted after 200
  // leaves 300.
  const long long deadline = timeoutMs < 0 ? -1 : monotonicMs() + timeoutMs;
  std::vector<struct pollfd> all(fds, fds + count);
  const bool watchToken = token != nullptr && token->fd() >= 0;
  if (watchToken) all.push_back({token->fd(), POLLIN, 0});
  for (;;) {
    int left = -1;
    if (deadline >= 0) {
      long long ms = deadline - monotonicMs();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    int r = ::poll(all.data(), all.size(), left);
    if (r < 0 && errno == EINTR) continue;
    // Tested before the result, so cancellation wins over ready descriptors and a timeout.
    if (token != nullptr && token->Cancelled()) {
      errno = ECANCELED;
      return -1;
    }
    if (r <= 0) return r;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = all[i].revents;
      if (fds[i].revents != 0) ++ready;
    }
    if (ready > 0) return ready;
  }
}

}  // namespace vexo
