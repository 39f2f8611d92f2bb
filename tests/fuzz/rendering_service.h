// The forwarding service of the fuzz targets that drive the module: a start or restart
// renders the configuration it would start, and nothing runs (libvexofuzz_service, linked
// before libvexosyslog, defines VexoSyslogSetting::ServiceEnable so).
#pragma once

namespace vexofuzz {

// True when this process's VexoSyslogSetting::ServiceEnable is the rendering one.
bool ServiceRendersOnly();

}  // namespace vexofuzz
