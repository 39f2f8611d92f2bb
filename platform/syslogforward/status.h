// The forwarding service's status report, each part from its own source: the settings file,
// the supervisor's state, rsyslog's own statistics (impstats), the last command and test
// outcomes, and the certificate files. Served by vexo-syslogctl and VEXO.Core.SyslogForward.
#pragma once

#include <string>

#include <json/value.h>

#include "service.h"

namespace vexosyslog {

// The report as one JSON object (docs/forwarding.md, "Status").
Json::Value serviceStatus(const std::string& settingsFile, const ServiceConfig& config);

// The report as text for a person.
std::string statusText(const Json::Value& status);

}  // namespace vexosyslog
