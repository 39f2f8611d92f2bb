// Captures the messages that the process sends to the system log, formatted.
#pragma once

#include <string>
#include <vector>

namespace vexotest {

struct LogLine {
  int priority;
  std::string text;
};

// Everything logged since the last ClearLog, in order.
std::vector<LogLine> CapturedLog();
// Only the texts.
std::vector<std::string> CapturedLogTexts();
void ClearLog();

}  // namespace vexotest
