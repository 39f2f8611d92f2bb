// The forwarding service's status report in the Prometheus text format, for
// node_exporter's textfile collector (vexo-syslogctl metrics).
#pragma once

#include <string>

#include <json/value.h>

namespace vexosyslog {

// The metrics of one status report (serviceStatus's JSON); a figure the report could not
// read is left out rather than given as 0.
std::string prometheusText(const Json::Value& status);

}  // namespace vexosyslog
