// vexosyslog::testOutcomeFile for the test programs: the file the test chose, in place of
// the device's (a shared library linked before libvexosyslog, so its definition wins).
#include "test_outcome_file.h"

#include <mutex>
#include <string>

namespace {

std::mutex gMutex;
std::string gPath;

}  // namespace

namespace vexotest {

void SetTestOutcomeFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPath = path;
}

}  // namespace vexotest

namespace vexosyslog {

std::string testOutcomeFile() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gPath;
}

}  // namespace vexosyslog
