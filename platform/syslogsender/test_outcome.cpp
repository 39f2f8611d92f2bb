// The test record sender's last outcome, kept in a state file for the status report.
#include <time.h>

#include <string>

#include "test_outcome.h"
#include "vexo/files.h"
#include "vexo/state_file.h"

namespace vexosyslog {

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
