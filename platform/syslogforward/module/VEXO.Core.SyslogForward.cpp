// The forwarding service's web API module: VEXO.Core.SyslogForward version 1 "status",
// the status report of libvexosyslog (the same one `vexo-syslogctl status --json` prints).
#include <json/value.h>

#include "host/webapi.h"
#include "status.h"
#include "vexo/root.h"

namespace {

const char* const kSettingsFile = VEXO_SETTINGS_FILE;

// A device path as a string. Not inlined, so that the path stays one NUL-terminated string
// in the binary (where the device-path check looks for it).
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

// "status" takes no parameters; any that come are ignored, as the other modules do.
bool NoParamCheck(VEXO::APIRequest* /*request*/, VEXO::APIResponse* /*response*/) { return true; }

// Nothing thrown (only memory can run out here) crosses into the host: the request then
// has no outcome, which the host answers as its own failure.
void SyslogForwardStatus(VEXO::APIRequest* /*request*/, VEXO::APIResponse* response) {
  try {
    response->SetSuccess(
        vexosyslog::serviceStatus(devicePath(kSettingsFile), vexosyslog::ServiceConfig()));
  } catch (...) {
  }
}

const APIMethodEntry gAPITable[] = {
    /* api, version, method, handler */
    {/* api */ "VEXO.Core.SyslogForward", /* version */ 1, /* method */ "status",
     /* handler */ SyslogForwardStatus},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APICheckEntry gCheckTable[] = {
    /* api, version, method, check, reserved1, reserved2 */
    {/* api */ "VEXO.Core.SyslogForward", /* version */ 1, /* method */ "status",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* check */ nullptr,
     /* reserved1 */ nullptr, /* reserved2 */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}

extern "C" __attribute__((visibility("default"))) const APICheckEntry* GetAPICheckTable(void) {
  return gCheckTable;
}
