// The test record sender's last outcome: a key=value state file (ok, step, reason, target,
// time) that the forwarding service's status report reads.
#pragma once

#include <string>

namespace vexosyslog {

// The outcome file's name in the forwarding service's state directory.
inline constexpr char kLastTest[] = "last-test";

// Where the test record sender keeps its last outcome (the device's state directory unless
// set otherwise, as a test does).
void setTestOutcomeFile(const std::string& path);
std::string testOutcomeFile();

// Keeps one test outcome: `step` names where it ended ("sent" when it was sent).
void recordTestOutcome(bool ok, const std::string& step, const std::string& reason,
                       const std::string& target);

}  // namespace vexosyslog
