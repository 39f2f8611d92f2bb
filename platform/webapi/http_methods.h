// The method threads: a module's method runs on one of them, off libmicrohttpd's connection
// workers, while its connection is suspended; methods that wait on remote servers for
// seconds run a bounded number at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VEXO {
namespace http {

// How the host runs a method.
enum class MethodRun {
  kInline,  // on the connection's worker: it answers from a local file in microseconds
  kThread,  // on a method thread
  kLong,    // on a method thread, one of at most LongAtOnce() such methods at a time
};

// How the host runs (api, version, method); kThread for any method it does not name.
MethodRun HowToRun(const std::string& api, int version, const std::string& method);

// The most long methods that run at once with enough method threads.
constexpr unsigned kLongMethodsAtOnce = 4;

class MethodThreads {
 public:
  // `threads` method threads; long methods may take at most `longAtOnce` of them.
  MethodThreads(unsigned threads, unsigned longAtOnce);
  ~MethodThreads();
  MethodThreads(const MethodThreads&) = delete;
  MethodThreads& operator=(const MethodThreads&) = delete;

  void Start();
  // Takes a long method's place; false when all LongAtOnce() places are taken.
  bool TakeLongPlace();
  // Gives back a place that TakeLongPlace took.
  void ReturnLongPlace();
  unsigned LongAtOnce() const { return longAtOnce_; }

  // Runs `job(true)` on the first method thread that is free (the jobs run in the order
  // given). Once Stop has begun, a job given is not run: `job(false)` is called on the
  // caller's thread, so that it can end its request unanswered and unrun.
  void Run(std::function<void(bool start)> job);
  // Waits until every job given before it has run, then ends the threads.
  void Stop();

 private:
  void serve();

  const unsigned threads_;
  const unsigned longAtOnce_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void(bool)>> jobs_;
  unsigned running_ = 0;
  unsigned longRunning_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::thread> pool_;
};

}  // namespace http
}  // namespace VEXO
