// The test record sender's outcome file, chosen by the test program: linking
// vexotest_outcome puts this in front of the sender's own (the device's state directory).
#pragma once

#include <string>

namespace vexotest {

// Where every later test record of this process keeps its outcome.
void SetTestOutcomeFile(const std::string& path);

}  // namespace vexotest
