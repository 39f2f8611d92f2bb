// Module log lines without their source line numbers, for comparing with expected texts.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "syslog_capture.h"

namespace vexotest {

// "VEXO.Core.SyslogClient:123 Open CA file failed" -> "Open CA file failed"; every captured
// line must carry the module's prefix, otherwise it is returned whole, marked "!".
inline std::vector<std::string> ModuleLogTexts() {
  static const std::regex kPrefix("^VEXO\\.Core\\.SyslogClient:[0-9]+ ");
  std::vector<std::string> out;
  for (const LogLine& line : CapturedLog()) {
    if (line.priority == 3 && std::regex_search(line.text, kPrefix)) {
      out.push_back(
          std::regex_replace(line.text, kPrefix, "", std::regex_constants::format_first_only));
    } else {
      out.push_back("!" + std::to_string(line.priority) + " " + line.text);
    }
  }
  return out;
}

}  // namespace vexotest
