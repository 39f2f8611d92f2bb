// The syslog client module: the method table and the handlers of
// VEXO.Core.SyslogClient ("get", "set", "test") and VEXO.Core.SyslogClient.CA
// ("upload", "download").
#include "syslogclient.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <json/value.h>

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

namespace {

// The client's CA directory, kept by "upload", and the device's own CA, handed out by
// "download".
constexpr const char* kClientKeysDir = VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys/";
constexpr const char* kClientCAFile = VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys/ca.crt";
constexpr const char* kOpensslProgram = VEXO_ROOT "/usr/vexo/bin/openssl";
constexpr const char* kDeviceKeysDir = VEXO_ROOT "/usr/vexo/etc/vexosyslog/keys";
constexpr const char* kDeviceCAFile = VEXO_ROOT "/usr/vexo/etc/vexosyslog/keys/ca.crt";
constexpr const char* kMkcertScript = VEXO_ROOT "/usr/vexo/syslog/scripts/cert/mkcert.sh";

// Path, hash and link texts: at most 255 bytes, cut beyond.
constexpr size_t kCABufferSize = 256;

// Closes a command stream with pclose at scope end.
struct PipeCloser {
  void operator()(FILE* stream) const { pclose(stream); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// A parameter as text; a value that has no text form (an array or object) reads as empty,
// like a missing one, since the JSON library would throw on it.
std::string paramText(const Json::Value& value) {
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

}  // namespace

// The subject-name hash that openssl prints for the certificate, trimmed, into `hash`
// (kCABufferSize bytes). 0 on success, -1 on failure; the program's exit status is not
// looked at, only whether a line came.
static int getCertHash(const char* certPath, char* hash) {
  memset(hash, 0, kCABufferSize);
  PipePtr stream(VLIBCPopen(kOpensslProgram, "r", "x509", "-noout", "-hash", "-in", certPath,
                            static_cast<const char*>(nullptr)));
  if (!stream) {
    SYSLOGCLIENT_LOG("Command failed: %s x509 -noout -hash -in '%s'", kOpensslProgram, certPath);
    return -1;
  }
  LineBuffer line;
  if (getline(&line.text, &line.capacity, stream.get()) < 0) {
    SYSLOGCLIENT_LOG("Get md5 failed");
    return -1;
  }
  snprintf(hash, kCABufferSize, "%s", line.text);
  if (VLIBCStrTrimSpace(hash, hash) < 0) {
    SYSLOGCLIENT_LOG("Fail to trim space");
    return -1;
  }
  return 0;
}

void SyslogClientCAUpload(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    char certPath[kCABufferSize] = {0};
    char hash[kCABufferSize] = {0};
    char linkPath[kCABufferSize] = {0};
    snprintf(certPath, sizeof(certPath), "%s",
             paramText(request->GetParam("upload_crt_tmp", Json::Value())).c_str());

    if (checkCAContent(certPath) != 0) {
      SYSLOGCLIENT_LOG("ProcessJsonReq: checkCAContent failed");
      response->SetError(5007, Json::Value());
      return;
    }
    if (VEXOFSMkdirP(kClientKeysDir, 0, 0, -1, -1, 0755) < 0) {
      SYSLOGCLIENT_LOG("CA VEXOFSMkdirP command failed: '%s'", kClientKeysDir);
      response->SetError(5001, Json::Value());
      return;
    }
    if (VLIBCExecl("/bin/cp", VLIBC_EXEC_STANDARD, certPath, kClientCAFile,
                   static_cast<const char*>(nullptr)) < 0) {
      SYSLOGCLIENT_LOG("CA copy command failed: /bin/cp '%s' '%s'", certPath, kClientCAFile);
      response->SetError(5001, Json::Value());
      return;
    }
    // The hash comes from the uploaded file, which the copy must equal.
    if (getCertHash(certPath, hash) != 0) {
      SYSLOGCLIENT_LOG("get md5 failed crt=%s", certPath);
      response->SetError(5007, Json::Value());
      return;
    }
    memset(linkPath, 0, sizeof(linkPath));
    snprintf(linkPath, sizeof(linkPath), "%s%s.0", kClientKeysDir, hash);
    unlink(linkPath);  // a missing link is no error; ln -s would not replace one
    if (VLIBCExecl("/bin/ln", VLIBC_EXEC_STANDARD, "-s", kClientCAFile, linkPath,
                   static_cast<const char*>(nullptr)) < 0) {
      SYSLOGCLIENT_LOG("CA link command failed: /bin/ln -s '%s' '%s'", kClientCAFile, linkPath);
      response->SetError(5001, Json::Value());
      return;
    }
    response->SetSuccess(request->GetParam("", Json::Value()));
  } catch (...) {
    // Only memory can run out here; nothing may cross into the host.
    response->SetError(5001, Json::Value());
  }
}

void SyslogClientCADownload(VEXO::APIRequest* /*request*/, VEXO::APIResponse* response) {
  try {
    VEXO::APIDownload download;
    if (access(kDeviceCAFile, F_OK) != 0) {
      if (mkdir(kDeviceKeysDir, 0700) != 0 && errno != EEXIST) {
        SYSLOGCLIENT_LOG("failed to mkdir %s [%m]", kDeviceKeysDir);
        SYSLOGCLIENT_LOG("Fail to generate CA file");
        return;
      }
      if (VLIBCExec(kMkcertScript, kDeviceKeysDir, nullptr, nullptr, nullptr) != 0) {
        int code = VLIBCErrGet();
        const char* file = VLIBCErrorGetFile();
        int line = VLIBCErrorGetLine();
        SYSLOGCLIENT_LOG("failed to generate ca[0x%04X %s:%d]", code, file, line);
        SYSLOGCLIENT_LOG("Fail to generate CA file");
        return;
      }
    }
    response->SetEnableOutput(false);
    download.SetHeader("content-disposition", "attachment; filename=\"ca.crt\"");
    download.Output(kDeviceCAFile);
  } catch (...) {
    // Only memory can run out here; nothing may cross into the host.
  }
}


// ---- method table -------------------------------------------------------------------

static const APIMethodEntry gAPITable[] = {
    /* api, version, method, handler */
    {/* api */ "VEXO.Core.SyslogClient.CA", /* version */ 1, /* method */ "upload",
     /* handler */ SyslogClientCAUpload},
    {/* api */ "VEXO.Core.SyslogClient.CA", /* version */ 1, /* method */ "download",
     /* handler */ SyslogClientCADownload},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}
