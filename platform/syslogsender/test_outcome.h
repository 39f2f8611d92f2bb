// The test record sender's last outcome: a key=value state file (ok, step, reason, target,
// time) that the forwarding service's status report reads from its state directory.
#pragma once

#include <string>

namespace vexosyslog {

// The outcome file's name in the forwarding service's state directory.
inline constexpr char kLastTest[] = "last-test";

// Where the test record sender keeps its last outcome: "last-test" in the forwarding
// service's state directory on the device.
std::string testOutcomeFile();

// Keeps one test outcome: `step` names where it ended ("sent" when it was sent).
void recordTestOutcome(bool ok, const std::string& step, const std::string& reason,
                       const std::string& target);

}  // namespace vexosyslog
