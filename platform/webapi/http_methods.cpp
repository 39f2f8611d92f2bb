// The method threads and the host's rule for how each method runs.
#include "http_methods.h"

#include <cstring>

namespace VEXO {
namespace http {

namespace {

struct MethodRule {
  const char* api;
  int version;
  const char* method;
  MethodRun run;
};

// Methods that the host runs other than on a method thread. The modules' tables say nothing
// of how long a method takes, so the host keeps this list.
const MethodRule kMethodRules[] = {
    // Reads the settings file (one stat() when it is unchanged): handing it to another
    // thread would cost more than it does.
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "get", MethodRun::kInline},
    // Resolves a name, connects and handshakes with a remote server: up to seconds a step.
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "test", MethodRun::kLong},
    // The same test record, to a stored further destination.
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "test",
     MethodRun::kLong},
};

}  // namespace

MethodRun HowToRun(const std::string& api, int version, const std::string& method) {
  for (const MethodRule& rule : kMethodRules) {
    if (rule.version == version && api == rule.api && method == rule.method) return rule.run;
  }
  return MethodRun::kThread;
}

MethodThreads::MethodThreads(unsigned threads, unsigned longAtOnce)
    : threads_(threads), longAtOnce_(longAtOnce) {}

MethodThreads::~MethodThreads() { Stop(); }

void MethodThreads::Start() {
  for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this] { serve(); });
}

bool MethodThreads::TakeLongPlace() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (longRunning_ >= longAtOnce_) return false;
  ++longRunning_;
  return true;
}

void MethodThreads::ReturnLongPlace() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (longRunning_ > 0) --longRunning_;
}

void MethodThreads::Run(std::function<void(bool start)> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  // The host is stopping: a request that came after the signal never runs, so that no method
  // starts whose reply could be cut off by the connections' close.
  job(false);
}

void MethodThreads::Stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    cv_.notify_all();
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
    stopped_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : pool_) t.join();
  pool_.clear();
}

void MethodThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped, and nothing left
    std::function<void(bool)> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job(true);
    job = nullptr;
    lock.lock();
    --running_;
    if (stopping_ && jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace http
}  // namespace VEXO
