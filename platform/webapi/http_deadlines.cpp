// The deadline watch of the HTTP host's connections.
#include "http_deadlines.h"

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace VEXO {
namespace http {

namespace {

// A passed deadline or a departed client is noticed up to about this much late: a header deadline
// of 10 s closes its connection at roughly 10.0 to 10.1 s.
constexpr auto kWatchTick = std::chrono::milliseconds(100);
constexpr auto kWatchLogInterval = std::chrono::seconds(10);

// The workers hold the watch's mutex for a few list moves at a time, several times a
// request: one that finds it held tries again for a little while before it sleeps in the
// kernel, as the sleep and the wake-up cost far more than the wait (and the holder's wake-up
// of a sleeper more again).
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class QuickLock {
 public:
  explicit QuickLock(std::mutex& mutex) : mutex_(mutex) {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      relax();
    }
    mutex_.lock();
  }
  ~QuickLock() { mutex_.unlock(); }
  QuickLock(const QuickLock&) = delete;
  QuickLock& operator=(const QuickLock&) = delete;

 private:
  static constexpr int kTries = 200;
  std::mutex& mutex_;
};

}  // namespace

DeadlineWatch::DeadlineWatch(unsigned headerSeconds, unsigned bodySeconds)
    : headers_(std::chrono::seconds(headerSeconds)),
      body_(std::chrono::seconds(bodySeconds)),
      headerSeconds_(headerSeconds),
      bodySeconds_(bodySeconds) {}

DeadlineWatch::~DeadlineWatch() { Stop(); }

void DeadlineWatch::Start() {
  thread_ = std::thread([this] { run(); });
}

// May be called twice, as the destructor calls it again: the second call finds no joinable thread,
// and so does a call before Start. The mutex must be free at the join, because the watch thread
// needs it to finish its last pass.
void DeadlineWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Tracked* DeadlineWatch::Add(int fd, const sockaddr* peer) {
  auto* t = new Tracked;
  t->fd = fd;
  const std::string address = AddressKey(peer);
  std::lock_guard<std::mutex> lock(mutex_);
  t->deadline = Clock::now() + headers_;
  bool wasEmpty = tracked_.empty();
  tracked_.insert(t);
  std::vector<Tracked*> displaced;
  // The admission picks connections to close by their phases: the moves made without the
  // mutex are taken in first.
  if (admission_.MayClose(address)) takeAllMoved();
  if (!admission_.Admit(t, address, Clock::now(), &displaced)) {
    t->displaced = true;
    ::shutdown(fd, SHUT_RDWR);
    ++refused_;
  }
  for (Tracked* old : displaced) {
    old->displaced = true;
    ::shutdown(old->fd, SHUT_RDWR);
    ++displaced_;
  }
  if (wasEmpty) cv_.notify_all();
  return t;
}

// The entry leaves the admission's lists and tracked_ under the mutex before it is freed, so the
// watch thread cannot meet a dangling pointer. WaitForReplies is woken because this may have been
// the last connection it waited for.
void DeadlineWatch::Remove(Tracked* t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    admission_.Forget(t);
    tracked_.erase(t);
  }
  settled_.notify_all();
  delete t;
}

bool DeadlineWatch::move(Tracked* t, Phase phase, vexo::CancelToken* cancel,
                         Clock::time_point now) {
  const bool settled = t->phase == Phase::kHandling || t->phase == Phase::kReplying;
  t->phase = phase;
  admission_.Moved(t, now);
  t->cancel = phase == Phase::kHandling ? cancel : nullptr;
  t->deadline = now + (phase == Phase::kHeaders ? headers_ : body_);
  return settled;
}

namespace {

constexpr uint64_t kPhaseBits = 2;

uint64_t packMove(Phase phase, Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  return (static_cast<uint64_t>(ns.count()) << kPhaseBits) | static_cast<uint64_t>(phase);
}

Phase phaseOf(uint64_t moved) { return static_cast<Phase>(moved & ((1u << kPhaseBits) - 1)); }

Clock::time_point timeOf(uint64_t moved) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(moved >> kPhaseBits))));
}

}  // namespace

bool DeadlineWatch::takeMoved(Tracked* t) {
  if (t->moved.load(std::memory_order_acquire) == 0) return false;
  const uint64_t moved = t->moved.exchange(0, std::memory_order_acq_rel);
  return moved != 0 && move(t, phaseOf(moved), nullptr, timeOf(moved));
}

void DeadlineWatch::takeAllMoved() {
  std::vector<std::pair<uint64_t, Tracked*>> moves;  // by time (the phase bits below it)
  for (Tracked* t : tracked_) {
    if (t->moved.load(std::memory_order_acquire) == 0) continue;
    const uint64_t moved = t->moved.exchange(0, std::memory_order_acq_rel);
    if (moved != 0) moves.emplace_back(moved, t);
  }
  std::sort(moves.begin(), moves.end());
  bool settled = false;
  for (const auto& [moved, t] : moves) settled |= move(t, phaseOf(moved), nullptr, timeOf(moved));
  if (settled) settled_.notify_all();
}

const char* DeadlineWatch::closedBy(const Tracked* t) {
  return t->expired     ? " (closed at its deadline)"
         : t->displaced ? " (closed for a newer connection)"
                        : "";
}

// Every request moves a connection through its phases a few times: the clock is read before
// the mutex is taken, so that the workers hold it for the lists' moves alone.
// A request's moves to its body and its reply are left for the next holder of the mutex
// to take in (every look at the connection's phase takes them in first): a request then takes
// the mutex once, at its end, instead of three times.
void DeadlineWatch::Enter(Tracked* t, Phase phase, vexo::CancelToken* cancel) {
  if (t == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (phase != Phase::kHandling && phase != Phase::kHeaders) {
    t->moved.store(packMove(phase, now), std::memory_order_release);
    return;
  }
  bool settled = false;
  {
    QuickLock lock(mutex_);
    settled = takeMoved(t);
    settled |= move(t, phase, cancel, now);
  }
  if (settled) settled_.notify_all();
}

const char* DeadlineWatch::Completed(Tracked* t) {
  if (t == nullptr) return "";
  const Clock::time_point now = Clock::now();
  const char* ending = "";
  bool settled = false;
  {
    QuickLock lock(mutex_);
    settled = takeMoved(t);
    ending = closedBy(t);
    settled |= move(t, Phase::kHeaders, nullptr, now);
  }
  if (settled) settled_.notify_all();
  return ending;
}

bool DeadlineWatch::ClientGone(Tracked* t) {
  if (t == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  takeMoved(t);
  if (t->cancel != nullptr && t->cancel->Cancelled()) return true;
  struct pollfd p = {t->fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) {
    return false;
  }
  if (t->cancel != nullptr) t->cancel->Cancel();
  return true;
}

bool DeadlineWatch::WaitForReplies(Clock::duration bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return settled_.wait_for(lock, bound, [this] {
    takeAllMoved();
    for (const Tracked* t : tracked_) {
      if (t->phase == Phase::kHandling || t->phase == Phase::kReplying) return false;
    }
    return true;
  });
}

bool DeadlineWatch::Expired(const Tracked* t) {
  if (t == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return t->expired;
}

void DeadlineWatch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point lastLog = Clock::now() - kWatchLogInterval;  // the first batch at once
  Clock::time_point lastDisplacedLog = lastLog;
  size_t closed = 0;
  while (!stop_) {
    if (tracked_.empty() && closed == 0 && displaced_ == 0 && refused_ == 0) {
      cv_.wait(lock, [this] { return stop_ || !tracked_.empty(); });
    } else {
      cv_.wait_for(lock, kWatchTick);
    }
    takeAllMoved();
    Clock::time_point now = Clock::now();
    for (Tracked* t : tracked_) {
      if (t->expired || t->displaced || t->phase == Phase::kHandling || now < t->deadline) continue;
      t->expired = true;
      admission_.Release(t);
      ::shutdown(t->fd, SHUT_RDWR);
      ++closed;
    }
    cancelWhereClientsLeft();
    // One line for all that a flood brings, at most every few seconds.
    if (closed > 0 && (now - lastLog >= kWatchLogInterval || stop_)) {
      syslog(LOG_NOTICE,
             "closed %zu connections at their deadline (headers within %u s, body and reply "
             "within %u s each)",
             closed, headerSeconds_, bodySeconds_);
      closed = 0;
      lastLog = now;
    }
    if ((displaced_ > 0 || refused_ > 0) &&
        (now - lastDisplacedLog >= kWatchLogInterval || stop_)) {
      const ConnectionLimits& limits = admission_.limits();
      if (displaced_ > 0) {
        syslog(LOG_NOTICE,
               "closed %zu connections for newer ones, the oldest idle first (at most %u per "
               "address, %u in all)",
               displaced_, limits.perAddress, limits.overall);
      }
      if (refused_ > 0) {
        syslog(LOG_WARNING,
               "closed %zu new connections at once: over %u were open and their addresses "
               "held %u each already",
               refused_, limits.ceiling, limits.perAddress);
      }
      displaced_ = 0;
      refused_ = 0;
      lastDisplacedLog = now;
    }
  }
}

// A suspended connection is not polled by libmicrohttpd, so its client's going away shows
// only here: the end of its input (or an error) on the socket.
void DeadlineWatch::cancelWhereClientsLeft() {
  // The two vectors run in parallel: running[i] is the connection polled in fds[i]. Tokens already
  // tripped are left out, so a client that has gone is not polled again at every tick.
  std::vector<Tracked*> running;
  std::vector<struct pollfd> fds;
  for (Tracked* t : tracked_) {
    if (t->phase != Phase::kHandling || t->cancel == nullptr || t->cancel->Cancelled()) continue;
    running.push_back(t);
    fds.push_back({t->fd, POLLRDHUP, 0});
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
      running[i]->cancel->Cancel();
  }
}

void NotifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  // The socket context carries the Tracked entry from the start notification to the close. It is
  // null when no descriptor was to be had, and Remove, unlike Enter and the queries, does not
  // accept null.
  auto* watch = static_cast<DeadlineWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    *socketContext = info != nullptr ? watch->Add(info->connect_fd,
                                                  peer != nullptr ? peer->client_addr : nullptr)
                                     : nullptr;
  } else if (*socketContext != nullptr) {
    watch->Remove(static_cast<Tracked*>(*socketContext));
    *socketContext = nullptr;
  }
}

Tracked* TrackedOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Tracked*>(info->socket_context) : nullptr;
}

}  // namespace http
}  // namespace VEXO
