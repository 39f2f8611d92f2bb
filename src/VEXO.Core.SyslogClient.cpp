// The syslog client module: the method table and the handlers of
// VEXO.Core.SyslogClient ("get", "set", "test") and VEXO.Core.SyslogClient.CA
// ("upload", "download").
#include "syslogclient.h"

#include "host/vexosyslogsetting.h"
#include "host/vlibc.h"
#include "host/webapi.h"
#include "vexo/root.h"

// ---- settings: "get" and "set" ----------------------------------------------------

// ---- test record: "test" ----------------------------------------------------------

// ---- CA certificates: "upload" and "download" -------------------------------------

// ---- method table -------------------------------------------------------------------

static const APIMethodEntry gAPITable[] = {
    /* api, version, method, handler */
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}
