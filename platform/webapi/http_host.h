// The HTTP host of vexo-webapi: POST /webapi/entry on libmicrohttpd, bearer-token
// authentication, JSON, form and multipart requests, file replies; the settings page's files.
#pragma once

#include <string>

#include "vexo/root.h"
#include "vexo/webapi_loader.h"

namespace VEXO {

// A default path as a string. Not inlined, so that each path stays one NUL-terminated string
// in the binary (where the device-path check looks for it).
__attribute__((noipa)) inline std::string defaultPath(const char* path) { return path; }

struct HttpOptions {
  std::string listen = "127.0.0.1:8080";
  std::string portFile;  // written with the bound port once serving; empty: none
  std::string tokenFile = defaultPath(VEXO_ROOT "/etc/vexo-webapi/token");
  std::string uploadDir = defaultPath(VEXO_ROOT "/var/lib/vexo-webapi/uploads");
  std::string webRoot = defaultPath(VEXO_ROOT "/usr/vexo/www");  // the settings page, at GET /
  unsigned threads = 4;
};

// Serves until SIGTERM or SIGINT; returns the program's exit code.
int RunHttpHost(const ModuleRegistry& registry, const HttpOptions& options);

}  // namespace VEXO
