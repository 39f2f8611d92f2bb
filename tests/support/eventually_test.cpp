// The tests' bounded wait: it returns once its condition holds, and a condition that never
// holds fails with what was awaited and what was seen at the last look.
#include "eventually.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Eventually, ReturnsAtTheFirstLookThatHolds) {
  int looks = 0;
  EXPECT_TRUE(vexotest::Eventually("the third look", 20s, [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
  looks = 0;
  EXPECT_TRUE(vexotest::Eventually("the first look", 0ms, [&] { return ++looks == 1; }));
  EXPECT_EQ(looks, 1);
}

TEST(Eventually, FailureSaysWhatWasAwaitedAndWhatWasSeenLast) {
  int looks = 0;
  ::testing::AssertionResult r =
      vexotest::Eventually("the answer to be 42", 30ms, [&](std::ostream& seen) {
        seen << "answer " << ++looks;
        return false;
      });
  ASSERT_FALSE(r);
  const std::string message = r.message();
  EXPECT_NE(message.find("for the answer to be 42; last seen: answer " + std::to_string(looks)),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("bound 30 ms, " + std::to_string(looks) + " looks"), std::string::npos)
      << message;
  EXPECT_GE(looks, 2);  // at once and at the bound
  // Without a description there is nothing seen to report.
  r = vexotest::Eventually("nothing", 0ms, [] { return false; });
  EXPECT_EQ(std::string(r.message()).find("last seen"), std::string::npos) << r.message();
}

}  // namespace
