// The entry point of the HTTP host's shared object: `vexo-webapi serve` loads it with
// dlopen, so that `call` and `list` never map libmicrohttpd and its TLS libraries.
#include "http_host.h"

extern "C" int VexoRunHttpHost(const VEXO::ModuleRegistry* registry,
                               const VEXO::HttpOptions* options) {
  return VEXO::RunHttpHost(*registry, *options);
}
