// One destination's part of a forwarding service's status report, as the tests read it.
#pragma once

#include <json/value.h>

#include "service.h"
#include "status.h"

namespace vexotest {

// Destination `id` of the status report of `config` now (null when the report has none).
inline Json::Value DestinationStatus(const vexosyslog::ServiceConfig& config, int id) {
  const Json::Value report = vexosyslog::serviceStatus(config.settingsFile, config);
  for (const Json::Value& d : report["destinations"]) {
    if (d["id"].asInt() == id) return d;
  }
  return Json::Value();
}

}  // namespace vexotest
