// Where the test record sender keeps its last outcome on the device. Alone in its file, so
// that a test links a definition of its own in front of it (tests/support) and no setter
// lives in the product.
#include <string>

#include "test_outcome.h"
#include "vexo/root.h"

namespace vexosyslog {

namespace {

// Not inlined, so that the device path stays one NUL-terminated string in the binary.
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

const char* const kTestOutcomeFile = VEXO_TEST_OUTCOME_FILE;

}  // namespace

std::string testOutcomeFile() { return devicePath(kTestOutcomeFile); }

}  // namespace vexosyslog
