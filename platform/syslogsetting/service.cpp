// VexoSyslogSetting::ServiceEnable: the forwarding service (not yet available).
#include <syslog.h>

#include "setting_impl.h"

int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  syslog(LOG_ERR, "vexosyslog: forwarding service command %d: not available in this build",
         static_cast<int>(command));
  return -1;
}
