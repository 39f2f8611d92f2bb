// Deadlines of the HTTP host's connections: a watch thread shuts the socket of a connection
// whose request or reply does not move on in time, so that slow or idle clients hold
// neither a worker nor a connection slot for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <microhttpd.h>

#include "http_admission.h"
#include "vexo/cancel.h"

namespace VEXO {
namespace http {

using Clock = std::chrono::steady_clock;

// Where a connection is in its request.
enum class Phase {
  kHeaders,   // until the access handler first sees the request
  kBody,      // the body is arriving
  kHandling,  // the module's method waits for or runs on a method thread: no deadline (the
              // module bounds its own work)
  kReplying,  // the reply is queued
};

// One connection, from libmicrohttpd's start notification to its close notification.
struct Tracked {
  int fd = -1;
  // A move to kBody or kReplying that its worker made without the watch's mutex (its phase in
  // the low two bits, the steady clock's nanoseconds above), taken in by whoever holds the
  // mutex next before it looks at the connection; 0: none.
  std::atomic<uint64_t> moved{0};
  Phase phase = Phase::kHeaders;
  Clock::time_point deadline;
  bool expired = false;                 // shut down at its deadline
  bool displaced = false;               // shut down for a newer connection
  vexo::CancelToken* cancel = nullptr;  // tripped when the client goes while its method runs
  AdmissionSlot admission;
};

// Watches every connection's deadline from a thread of its own and shuts the socket of one
// that passes it; libmicrohttpd then sees the connection end and closes it as any other. It
// also admits each new connection (http_admission.h) and shuts the sockets of those closed
// for it.
// The close notification comes before libmicrohttpd closes the socket, and both it and the
// watch hold the mutex, so a descriptor shut down is always still that connection's.
class DeadlineWatch {
 public:
  DeadlineWatch(unsigned headerSeconds, unsigned bodySeconds);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // The limits of admission; set before the first connection.
  void SetLimits(const ConnectionLimits& limits) { admission_.SetLimits(limits); }
  void Start();
  void Stop();

  // A new connection on `fd` from `peer`: its headers' deadline starts now. The connections
  // that it displaces are shut down; past the ceiling it is shut down itself.
  Tracked* Add(int fd, const sockaddr* peer);
  // The connection is closing: it is watched no more, and `t` is freed.
  void Remove(Tracked* t);
  // Moves `t` to `phase`; its deadline is counted from now. In kHandling, `cancel` (if
  // given) is tripped once the client has closed its end, so that its method stops. Called
  // by the worker that serves `t` only.
  void Enter(Tracked* t, Phase phase, vexo::CancelToken* cancel = nullptr);
  // `t`'s request is done and its connection waits for the next one's headers (kHeaders).
  // Returns how its access line ends when the host closed it: " (closed at its deadline)",
  // " (closed for a newer connection)", or "" when the host did not.
  const char* Completed(Tracked* t);
  // True when the watch shut `t`'s socket at its deadline.
  bool Expired(const Tracked* t);
  // True when `t`'s client has gone: its cancel token was tripped, or the socket shows the
  // end of the client's input now (then the token is tripped too). A method thread asks
  // this just before it starts a method, so that the watch's tick leaves no gap in which
  // a request whose client has closed could still start.
  bool ClientGone(Tracked* t);
  // Waits, at most `bound`, until no connection waits for its method or sends its reply;
  // false when some still do.
  bool WaitForReplies(Clock::duration bound);

 private:
  void run();
  void cancelWhereClientsLeft();
  // Moves `t` to `phase` at `now`, under the mutex; true when it left kHandling or kReplying.
  bool move(Tracked* t, Phase phase, vexo::CancelToken* cancel, Clock::time_point now);
  // Under the mutex: takes in `t`'s move made without it, if any; true as move() is.
  bool takeMoved(Tracked* t);
  // Under the mutex: takes in every connection's, in the order they were made.
  void takeAllMoved();
  static const char* closedBy(const Tracked* t);

  const Clock::duration headers_;
  const Clock::duration body_;
  const unsigned headerSeconds_;
  const unsigned bodySeconds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable settled_;  // a connection left kHandling or kReplying
  std::unordered_set<Tracked*> tracked_;
  Admission admission_;
  size_t displaced_ = 0;  // since the last log line
  size_t refused_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// libmicrohttpd's connection notification (MHD_OPTION_NOTIFY_CONNECTION, with the watch as
// its closure): starts and ends the watch of each connection.
void NotifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code);
// The watch entry of `connection`, or nullptr.
Tracked* TrackedOf(MHD_Connection* connection);

}  // namespace http
}  // namespace VEXO
