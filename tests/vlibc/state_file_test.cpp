// The services' key=value state files (vexo/state_file.h).
#include <stdlib.h>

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

}  // namespace
