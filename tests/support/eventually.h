// Waiting for a condition in a test: polled until it holds or a bound has passed, with a
// failure message that says what was awaited and what was seen at the last look.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace vexotest {

// Polls `condition` until it returns true or `bound` has passed; it is looked at at once,
// then after a pause that grows from 1 ms to `every`, and a last time at the bound.
// `condition` is `bool()` or `bool(std::ostream& seen)`: what it writes to `seen` at its last
// look goes into the failure message. Use as ASSERT_TRUE(Eventually("...", 5s, [&] {...})).
template <typename Condition>
::testing::AssertionResult Eventually(
    const std::string& awaited, std::chrono::milliseconds bound, Condition&& condition,
    std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + bound;
  std::chrono::milliseconds pause(1);
  std::string seen;
  for (long looks = 1;; ++looks) {
    const bool last = Clock::now() >= deadline;
    bool held;
    if constexpr (std::is_invocable_r_v<bool, Condition&, std::ostream&>) {
      std::ostringstream out;
      held = condition(static_cast<std::ostream&>(out));
      seen = out.str();
    } else {
      held = condition();
    }
    if (held) return ::testing::AssertionSuccess();
    if (last) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ::testing::AssertionResult failure = ::testing::AssertionFailure();
      failure << "waited " << waited.count() << " ms (bound " << bound.count() << " ms, " << looks
              << " looks) for " << awaited;
      if (!seen.empty()) failure << "; last seen: " << seen;
      return failure;
    }
    const Clock::duration left = deadline - Clock::now();
    const Clock::duration sleep = left < pause ? left : Clock::duration(pause);
    if (sleep > Clock::duration::zero()) std::this_thread::sleep_for(sleep);
    if (pause < every) pause = pause * 2 < every ? pause * 2 : every;
  }
}

// Waits (at most `bound`) for the file `path` to hold a whole line, as a port or pid file
// does once its writer is done; `line` gets the line without its newline.
inline ::testing::AssertionResult EventuallyLine(const std::string& path, std::string* line,
                                                 std::chrono::milliseconds bound) {
  std::string text;
  ::testing::AssertionResult written =
      Eventually("a line in " + path, bound, [&](std::ostream& seen) {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        seen << (in.is_open() ? "\"" + text + "\"" : std::string("no such file"));
        return text.find('\n') != std::string::npos;
      });
  if (written) *line = text.substr(0, text.find('\n'));
  return written;
}

}  // namespace vexotest
