// The services' key=value state files (vexo/state_file.h).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "vexo/state_file.h"

namespace {

using vexotest::ScratchDir;

// Threads of one process (two "test" requests of the host) writing the same state file: a
// reader sees one writer's values whole, never a mix.
TEST(StateFile, ConcurrentWritersOfOneProcessNeverMix) {
  ScratchDir dir;
  const std::string path = dir / "last-test";
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&path, t] {
      const vexo::KeyValues values = {{"writer", std::to_string(t)},
                                      {"pad", std::string(4096 + 1000 * t, 'a' + t)}};
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(vexo::writeKeyValues(path, values));
    });
  }
  int mixed = 0;
  std::thread reader([&] {
    while (!done) {
      vexo::KeyValues read = vexo::readKeyValues(path);
      if (read.empty()) continue;
      const int t = atoi(read["writer"].c_str());
      if (read.size() != 2 || read["pad"] != std::string(4096 + 1000 * t, 'a' + t)) ++mixed;
    }
  });
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(vexo::readKeyValues(path).size(), 2u);
}

// Every value comes back as it was written, whatever bytes it holds; one line a pair.
TEST(StateFile, ValuesComeBackWhole) {
  ScratchDir dir;
  const std::string path = dir / "state";
  const vexo::KeyValues written = {{"plain", "forwarding to 127.0.0.1 port 514 (udp)"},
                                   {"lines", "first\nsecond\r\n"},
                                   {"backslash", "C:\\dir\\n"},
                                   {"controls", std::string("\x01\t\x7f", 3)},
                                   {"utf8", "r\xc3\xa9sum\xc3\xa9"},
                                   {"empty", ""}};
  ASSERT_TRUE(vexo::writeKeyValues(path, written));
  EXPECT_EQ(vexo::readKeyValues(path), written);
  const std::string text = vexotest::ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(written.size()));
}

// A value with a backslash that starts no escape is taken as it stands.
TEST(StateFile, UnescapedValueIsTakenAsWritten) {
  ScratchDir dir;
  const std::string path = dir / "state";
  vexotest::WriteFile(path, "reason=bad \\q escape\nok=1\n");
  const vexo::KeyValues read = vexo::readKeyValues(path);
  EXPECT_EQ(read.at("reason"), "bad \\q escape");
  EXPECT_EQ(vexo::numberOf(read, "ok"), 1);
}

}  // namespace
