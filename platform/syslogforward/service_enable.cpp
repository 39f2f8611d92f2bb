// VexoSyslogSetting::ServiceEnable: the module's start, stop and restart, run by the
// forwarding service on the device's paths. Alone in its file, so that a program that
// drives the module without the service (a fuzz target) links a definition of its own.
#include <unistd.h>

#include "service.h"

int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  // The settings as saved, read again under the command lock, not this object's copy: of
  // two "set"s at once, the one whose save came last is what runs.
  vexosyslog::ServiceConfig config;
  int result = vexosyslog::serviceApplyStored(command, config);
  // Switched off: what is logged from now on is not to be forwarded when it is switched on
  // again, so the instance's place in the journal is forgotten (a stop at shutdown keeps it).
  // A stop whose file a later save switched on again started the instance: its place stays.
  if (command == SYSLOG_SERVICE_STOP && result == 0 && !config.journalState.empty() &&
      vexosyslog::servicePid(config) == 0) {
    unlink(config.journalState.c_str());
  }
  return result;
}
