// The deadline watch of the HTTP host's connections.
#include "http_deadlines.h"

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <vector>

namespace VEXO {
namespace http {

namespace {

constexpr auto kWatchTick = std::chrono::milliseconds(100);
constexpr auto kWatchLogInterval = std::chrono::seconds(10);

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

void DeadlineWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Tracked* DeadlineWatch::Add(int fd) {
  auto* t = new Tracked;
  t->fd = fd;
  std::lock_guard<std::mutex> lock(mutex_);
  t->deadline = Clock::now() + headers_;
  bool wasEmpty = tracked_.empty();
  tracked_.insert(t);
  if (wasEmpty) cv_.notify_all();
  return t;
}

void DeadlineWatch::Remove(Tracked* t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tracked_.erase(t);
  }
  settled_.notify_all();
  delete t;
}

void DeadlineWatch::Enter(Tracked* t, Phase phase, vexo::CancelToken* cancel) {
  if (t == nullptr) return;
  bool settled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settled = t->phase == Phase::kHandling || t->phase == Phase::kReplying;
    t->phase = phase;
    t->cancel = phase == Phase::kHandling ? cancel : nullptr;
    t->deadline = Clock::now() + (phase == Phase::kHeaders ? headers_ : body_);
  }
  if (settled) settled_.notify_all();
}

bool DeadlineWatch::ClientGone(Tracked* t) {
  if (t == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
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
  size_t closed = 0;
  while (!stop_) {
    if (tracked_.empty() && closed == 0) {
      cv_.wait(lock, [this] { return stop_ || !tracked_.empty(); });
    } else {
      cv_.wait_for(lock, kWatchTick);
    }
    Clock::time_point now = Clock::now();
    for (Tracked* t : tracked_) {
      if (t->expired || t->phase == Phase::kHandling || now < t->deadline) continue;
      t->expired = true;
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
  }
}

// A suspended connection is not polled by libmicrohttpd, so its client's going away shows
// only here: the end of its input (or an error) on the socket.
void DeadlineWatch::cancelWhereClientsLeft() {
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
  auto* watch = static_cast<DeadlineWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socketContext = info != nullptr ? watch->Add(info->connect_fd) : nullptr;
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
