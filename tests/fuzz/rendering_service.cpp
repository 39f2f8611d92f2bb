// VexoSyslogSetting::ServiceEnable for the fuzz targets: renders in place of starting.
#include "rendering_service.h"

#include <string>

#include "fuzz_support.h"
#include "service.h"
#include "setting_impl.h"

namespace vexofuzz {

bool ServiceRendersOnly() { return true; }

}  // namespace vexofuzz

// Starting or restarting forwarding renders the configuration that would be started;
// a refused rendering fails the command as the service would. Stopping always succeeds.
int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  if (command == SYSLOG_SERVICE_STOP) return 0;
  std::string text, reason;
  if (!vexosyslog::renderForwardConfig(*impl_, vexosyslog::ServiceConfig(), &text, &reason)) {
    vexofuzz::require(!reason.empty(), "a refused rendering gives its reason");
    return -1;
  }
  return 0;
}
