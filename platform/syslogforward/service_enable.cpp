// VexoSyslogSetting::ServiceEnable: the module's start, stop and restart, run by the
// forwarding service on the device's paths. Alone in its file, so that a program that
// drives the module without the service (a fuzz target) links a definition of its own.
#include "service.h"

int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  // The settings as saved, read again under the command lock, not this object's copy: of
  // two "set"s at once, the one whose save came last is what runs.
  return vexosyslog::serviceApplyStored(command, vexosyslog::ServiceConfig());
}
