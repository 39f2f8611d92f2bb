// The syslog client module: the method table and the handlers of
// VEXO.Core.SyslogClient ("get", "set", "test") and VEXO.Core.SyslogClient.CA
// ("upload", "download").
#include "syslogclient.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "host/vexosyslogsetting.h"
#include "host/vlibc.h"
#include "host/webapi.h"
#include "vexo/root.h"

// ---- settings: "get" and "set" ----------------------------------------------------

// ---- test record: "test" ----------------------------------------------------------

// ---- CA content check ---------------------------------------------------------------

namespace {

// Closes a stdio file at scope end.
struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Frees a getline buffer at scope end.
struct LineBuffer {
  char* text = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { free(text); }
};

}  // namespace

// Only the first line is judged: valid UTF-8 that names "CERTIFICATE". The byte-order
// mark is stripped only once the line has passed, while the file is still open.
int checkCAContent(const char* path) {
  FilePtr file(fopen(path, "r"));
  if (!file) {
    SYSLOGCLIENT_LOG("Open CA file failed");
    return -1;
  }
  LineBuffer line;
  if (getline(&line.text, &line.capacity, file.get()) < 0) {
    SYSLOGCLIENT_LOG("Read CA file failed");
    return -1;
  }
  if (VLIBCUnicodeIsUTF8(line.text) == 0) return -1;
  if (strstr(line.text, "CERTIFICATE") == nullptr) return -1;
  if (VLIBCFileUTF8BomStrip(path) != 0) {
    SYSLOGCLIENT_LOG("Failed to strip utf8 BOM");
    return -1;
  }
  return 0;
}

// ---- CA certificates: "upload" and "download" -------------------------------------

// ---- method table -------------------------------------------------------------------

static const APIMethodEntry gAPITable[] = {
    /* api, version, method, handler */
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}
