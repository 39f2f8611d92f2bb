// The test record sender's last outcome, kept in a state file for the status report.
#include <time.h>

#include <mutex>
#include <string>

#include "test_outcome.h"
#include "vexo/files.h"
#include "vexo/root.h"
#include "vexo/state_file.h"

namespace vexosyslog {

namespace {

// Not inlined, so that the device path stays one NUL-terminated string in the binary.
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

const char* const kTestOutcomeFile = VEXO_ROOT "/run/vexosyslog/last-test";

struct TestOutcomePath {
  std::mutex mutex;
  std::string path;
};
TestOutcomePath& testOutcomePath() {
  static TestOutcomePath* p = new TestOutcomePath;  // never destroyed: used until exit
  return *p;
}

}  // namespace

void setTestOutcomeFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(testOutcomePath().mutex);
  testOutcomePath().path = path;
}

std::string testOutcomeFile() {
  std::lock_guard<std::mutex> lock(testOutcomePath().mutex);
  return testOutcomePath().path.empty() ? devicePath(kTestOutcomeFile) : testOutcomePath().path;
}

void recordTestOutcome(bool ok, const std::string& step, const std::string& reason,
                       const std::string& target) {
  const std::string path = testOutcomeFile();
  if (!vexo::makeDirectories(vexo::directoryOf(path), 0755)) return;
  vexo::writeKeyValues(path, {{"ok", ok ? "1" : "0"},
                        {"step", step},
                        {"reason", reason},
                        {"target", target},
                        {"time", std::to_string(time(nullptr))}});
}

}  // namespace vexosyslog
