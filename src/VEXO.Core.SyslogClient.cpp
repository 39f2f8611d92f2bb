// The syslog client module: the method table and the handlers of
// VEXO.Core.SyslogClient ("get", "set", "test") and VEXO.Core.SyslogClient.CA
// ("upload", "download").
#include "syslogclient.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include "host/vexosyslogsetting.h"
#include "host/vlibc.h"
#include "host/webapi.h"
#include "vexo/root.h"

// ---- settings: "get" and "set" ----------------------------------------------------

namespace {

const char* const kSettingsFile = VEXO_SETTINGS_FILE;
// The CA file that "upload" installs.
const char* const kInstalledCAFile = VEXO_CLIENT_CA_FILE;

// A device path as a string. Not inlined, so that each path stays one NUL-terminated string
// in the binary (where the device-path check looks for it) instead of immediate stores.
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

// One application: its key in "app_filter" and its facility name in the store.
struct AppFilterEntry {
  std::string key;
  std::string facility;
};

constexpr size_t kAppFilterCount = 10;

// Built when the module is loaded; the C++ runtime registers its destruction with the
// module's exit-time list, which runs it at unload, last row first.
const AppFilterEntry gAppFilterTable[kAppFilterCount] = {
    /* key, facility */
    {"fabric", "Fabric"},
    {"gateway", "Gateway"},
    {"parcel", "ParcelCourier"},
    {"webdesk", "WebDesk"},
    {"lanshare", "DeskShareService"},
    {"diskwire", "Diskwire"},
    {"cardimport", "CardImport"},
    {"vault", "Vault"},
    {"offsite", "OffsiteVault"},
    {"rmc", "RMC"},
};

// The JSON library throws when it converts a value of the wrong type; these convert what
// it converts without throwing (null reads as false, 0, "") and report the rest.
bool readBool(const Json::Value& value, bool* out) {
  if (!value.isNull() && !value.isBool() && !value.isNumeric()) return false;
  *out = value.asBool();
  return true;
}
bool readInt(const Json::Value& value, int* out) {
  if (!value.isNull() && !value.isBool() && !value.isInt()) return false;
  *out = value.asInt();
  return true;
}
bool readString(const Json::Value& value, std::string* out) {
  if (value.isArray() || value.isObject()) return false;
  *out = value.asString();
  return true;
}

// The refusal of a value that cannot be converted, in the form the request checks use.
void refuseType(VEXO::APIResponse* response, const char* name) {
  Json::Value reason(Json::objectValue);
  reason["name"] = name;
  reason["reason"] = "type";
  response->SetError(120, reason);
}

// The facility names of the rows that "app_filter" selects, in row order. False when
// "app_filter" is neither null nor an object, or a row's member is not a boolean, a
// number or null.
bool facilitiesOf(const Json::Value& appFilter, std::list<std::string>* facilities) {
  if (appFilter.isNull()) return true;
  if (!appFilter.isObject()) return false;
  for (size_t i = 0; i < kAppFilterCount; ++i) {
    const std::string& key = gAppFilterTable[i].key;
    const Json::Value* member = appFilter.find(key.data(), key.data() + key.size());
    bool selected = false;
    if (member != nullptr && !readBool(*member, &selected)) return false;
    if (selected) facilities->push_back(gAppFilterTable[i].facility);
  }
  return true;
}

}  // namespace

void SyslogClientGet(VEXO::APIRequest* /*request*/, VEXO::APIResponse* response) {
  VexoSyslogSetting setting;
  if (setting.SettingLoad(devicePath(kSettingsFile)) < 0) {
    SYSLOGCLIENT_LOG("Fail to load syslog client configuration");
    response->SetError(5001, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  result["enable"] = setting.ServiceGet() != 0;
  result["server"] = setting.ServerGet();
  result["port"] = setting.PortGet();
  result["protocol"] = setting.TransModeGet() == 0 ? "tcp" : "udp";
  result["ssl"] = setting.SSLGet() != 0;
  result["format"] = setting.FormatGet() == 1 ? "ietf" : "bsd";
  result["level_filter"] = setting.SeverityStrGet();

  Json::Value appFilter(Json::objectValue);
  for (size_t i = 0; i < kAppFilterCount; ++i) appFilter[gAppFilterTable[i].key] = false;
  for (const std::string& facility : setting.FacilityFilterGet()) {
    if (facility.empty()) continue;
    for (size_t i = 0; i < kAppFilterCount; ++i) {
      if (gAppFilterTable[i].facility == facility) {
        appFilter[gAppFilterTable[i].key] = true;
        break;
      }
    }
    // A name that matches no row is skipped: "app_filter" holds the ten keys only.
  }
  result["app_filter"] = appFilter;
  response->SetSuccess(result);
}

void SyslogClientSet(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  const Json::Value null;
  const Json::Value enableValue = request->GetParam("enable", null);
  const Json::Value serverValue = request->GetParam("server", null);
  const Json::Value portValue = request->GetParam("port", null);
  const Json::Value protocolValue = request->GetParam("protocol", null);
  const Json::Value sslValue = request->GetParam("ssl", null);
  const Json::Value formatValue = request->GetParam("format", null);
  const Json::Value levelFilterValue = request->GetParam("level_filter", null);
  const Json::Value appFilter = request->GetParam("app_filter", null);

  bool enable = false, ssl = false;
  int port = 0;
  std::string server, protocol, format, levelFilter;
  const char* unconvertible = !readBool(enableValue, &enable)               ? "enable"
                              : !readString(serverValue, &server)           ? "server"
                              : !readInt(portValue, &port)                  ? "port"
                              : !readString(protocolValue, &protocol)       ? "protocol"
                              : !readBool(sslValue, &ssl)                   ? "ssl"
                              : !readString(formatValue, &format)           ? "format"
                              : !readString(levelFilterValue, &levelFilter) ? "level_filter"
                                                                            : nullptr;
  if (unconvertible != nullptr) {
    refuseType(response, unconvertible);
    return;
  }
  std::list<std::string> facilities;
  if (!facilitiesOf(appFilter, &facilities)) {
    refuseType(response, "app_filter");
    return;
  }

  if (static_cast<uint32_t>(port) > 65535) {
    response->SetError(5009, Json::Value());
    return;
  }
  if (ssl) {
    if (VLIBCFileExist(kInstalledCAFile) == 0) {
      response->SetError(5006, Json::Value());
      return;
    }
    if (checkCAContent(kInstalledCAFile) != 0) {
      response->SetError(5007, Json::Value());
      return;
    }
  }

  VexoSyslogSetting setting;
  if (setting.SettingLoad(devicePath(kSettingsFile)) < 0) {
    SYSLOGCLIENT_LOG("Fail to get syslog client setting");
    response->SetError(5001, Json::Value());
    return;
  }
  const bool wasOn = setting.ServiceGet() != 0;
  setting.ServiceSet(enable ? 1 : 0);
  if (setting.ServiceGet() != 0) {
    setting.ServerSet(server);
    setting.PortSet(port);
    setting.TransModeSet(protocol == "tcp" ? 0 : 1);
    setting.FormatSet(format == "ietf" ? 1 : 0);
    setting.SSLSet(ssl ? 1 : 0);
    setting.SeverityStrSet(levelFilter);
    setting.FacilityFilterSet(facilities);
  }
  if (setting.SettingSave(devicePath(kSettingsFile)) < 0) {
    SYSLOGCLIENT_LOG("Fail to write syslog client setting");
    response->SetError(5001, Json::Value());
    return;
  }
  if (setting.ServiceGet() != 0) {
    if (wasOn) {
      if (setting.ServiceEnable(SYSLOG_SERVICE_RESTART) < 0) {
        SYSLOGCLIENT_LOG("Fail to restart syslog client service");
        response->SetError(5004, Json::Value());
        return;
      }
    } else if (setting.ServiceEnable(SYSLOG_SERVICE_START) < 0) {
      SYSLOGCLIENT_LOG("Fail to start syslog client service");
      response->SetError(5002, Json::Value());
      return;
    }
  } else if (setting.ServiceEnable(SYSLOG_SERVICE_STOP) < 0) {
    SYSLOGCLIENT_LOG("Fail to stop syslog client service");
    response->SetError(5003, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// ---- test record: "test" ----------------------------------------------------------

namespace {

// The directory that "upload" maintains; the store verifies a TLS server against it.
const char* const kClientCADir = VEXO_CLIENT_CA_DIR;

// Room for the addresses of one lookup; they are not used, only their number.
constexpr int kLookupEntries = 20;

}  // namespace

// "name" and "fqdn" must resolve; an "ip" is taken as it is; any other type is refused.
bool checkServerAddress(const std::string& serverType, const std::string& server) {
  if (serverType == "name" || serverType == "fqdn") {
    VEXONetLookupEntry area[kLookupEntries];
    static_assert(sizeof area == kLookupEntries * VEXONET_LOOKUP_ENTRY_SIZE, "20 entries of 52");
    return VEXONetLookupIP(server.c_str(), area, kLookupEntries, 0) > 0;
  }
  return serverType == "ip";
}

void SyslogClientTest(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  VexoSyslogSetting setting;
  const Json::Value null;
  const Json::Value serverValue = request->GetParam("server", null);
  const Json::Value portValue = request->GetParam("port", null);
  const Json::Value protocolValue = request->GetParam("protocol", null);
  const Json::Value sslValue = request->GetParam("ssl", null);
  const Json::Value formatValue = request->GetParam("format", null);
  const Json::Value serverTypeValue = request->GetParam("server_type", null);

  bool ssl = false;
  int port = 0;
  std::string server, protocol, format, serverType;
  const char* unconvertible = !readString(serverValue, &server)       ? "server"
                              : !readInt(portValue, &port)            ? "port"
                              : !readString(protocolValue, &protocol) ? "protocol"
                              : !readBool(sslValue, &ssl)             ? "ssl"
                              : !readString(formatValue, &format)     ? "format"
                                                                      : nullptr;
  if (unconvertible != nullptr) {
    refuseType(response, unconvertible);
    return;
  }
  // A server type that the JSON library cannot convert is no server type at all.
  if (!readString(serverTypeValue, &serverType) || !checkServerAddress(serverType, server)) {
    response->SetError(5005, Json::Value());
    return;
  }

  setting.ServerSet(server);
  setting.PortSet(port);
  setting.TransModeSet(protocol == "tcp" ? 0 : 1);
  setting.SSLSet(ssl ? 1 : 0);
  setting.FormatSet(format == "ietf" ? 1 : 0);
  setting.CertPathSet(devicePath(kClientCADir));
  if (setting.SendTestLogMsg() < 0) {
    SYSLOGCLIENT_LOG("Fail to send test log to remote server.");
    response->SetError(5005, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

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

// The longest first line a CA file may have, newline included. A certificate's first line
// is its PEM BEGIN line, a few dozen bytes; this leaves room for a longer label, a
// byte-order mark and a carriage return. A longer line is no certificate's, and reading it
// whole would let a file such as /dev/zero take all memory.
constexpr size_t kMaxFirstLine = 256;

// Reads the first line (up to and including its newline, at most kMaxFirstLine bytes) into
// `line`, which holds kMaxFirstLine + 1 bytes and is left NUL-terminated. 1: read; 0:
// nothing could be read; -1: the line is longer than the bound.
int readFirstLine(FILE* file, char* line) {
  size_t length = 0;
  int c = 0;
  while (length < kMaxFirstLine && (c = getc(file)) != EOF) {
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  if (length == 0) return 0;
  if (c == '\n' || length < kMaxFirstLine) return 1;
  return getc(file) == EOF ? 1 : -1;  // a file that ends right at the bound is one line
}

}  // namespace

// Only the first line is judged: valid UTF-8 that names "CERTIFICATE". The byte-order
// mark is stripped only once the line has passed, while the file is still open.
int checkCAContent(const char* path) {
  FilePtr file(fopen(path, "r"));
  if (!file) {
    SYSLOGCLIENT_LOG("Open CA file failed");
    return -1;
  }
  char line[kMaxFirstLine + 1];
  const int read = readFirstLine(file.get(), line);
  if (read == 0) {
    SYSLOGCLIENT_LOG("Read CA file failed");
    return -1;
  }
  if (read < 0) return -1;  // judged like any other line that is no certificate's
  // Like every C string test, these see the line up to a NUL byte in it.
  if (VLIBCUnicodeIsUTF8(line) == 0) return -1;
  if (strstr(line, "CERTIFICATE") == nullptr) return -1;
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
constexpr const char* kClientKeysDir = VEXO_CLIENT_CA_DIR "/";
constexpr const char* kClientCAFile = VEXO_CLIENT_CA_FILE;
constexpr const char* kOpensslProgram = VEXO_OPENSSL_PROGRAM;
constexpr const char* kDeviceKeysDir = VEXO_DEVICE_KEYS_DIR;
constexpr const char* kDeviceCAFile = VEXO_DEVICE_CA_FILE;
constexpr const char* kMkcertScript = VEXO_MKCERT_SCRIPT;

// Path, hash and link texts: at most 255 bytes, cut beyond.
constexpr size_t kCABufferSize = 256;

// Bounded formatting into a kCABufferSize buffer: longer text is cut at 255 bytes, on
// purpose, and always terminated.
__attribute__((format(printf, 2, 3))) void formatCut(char* buffer, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, kCABufferSize, format, ap);
  va_end(ap);
}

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
  formatCut(hash, "%s", line.text);
  if (VLIBCStrTrimSpace(hash, hash) < 0) {
    SYSLOGCLIENT_LOG("Fail to trim space");
    return -1;
  }
  return 0;
}

// A file in the client CA directory that the upload is building: created empty (0644, the
// mode of a public certificate), removed at scope end unless it was renamed into place.
class InstallTemp {
 public:
  explicit InstallTemp(std::string pattern) : path_(std::move(pattern)) {
    int fd = mkostemp(&path_[0], O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0644) != 0) {
      if (fd >= 0) {
        close(fd);
        unlink(path_.c_str());
      }
      path_.clear();
      return;
    }
    close(fd);
  }
  InstallTemp(const InstallTemp&) = delete;
  InstallTemp& operator=(const InstallTemp&) = delete;
  ~InstallTemp() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Moves the file over `target`; afterwards there is nothing left to remove.
  bool renameTo(const char* target) {
    if (rename(path_.c_str(), target) != 0) return false;
    path_.clear();
    return true;
  }
  // A name beside this file that no other upload uses while this file exists; nothing
  // is created there.
  std::string sibling(const char* suffix) const { return path_ + suffix; }

 private:
  std::string path_;
};

// Removes a path at scope end unless it was renamed into place.
struct RemoveUnlessKept {
  std::string path;
  ~RemoveUnlessKept() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Whether the file at `path` holds a private key ("-----BEGIN ... PRIVATE KEY-----"): a
// certificate pasted with its key is refused, since "ca.crt" is readable by every user.
static bool holdsPrivateKey(const char* path) {
  FilePtr file(fopen(path, "r"));
  if (!file) return false;  // the hash step reads it next and fails the same way
  static const char kMarker[] = "PRIVATE KEY-----";
  const size_t keep = sizeof kMarker - 2;  // a marker split across two reads is still found
  std::string window;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    window.append(chunk, got);
    if (window.find(kMarker) != std::string::npos) return true;
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  return false;
}

// The file is judged whole (first line and subject hash) before anything is installed,
// and "ca.crt" and its hash link each appear by rename, so that an upload that is refused
// or fails leaves the installed CA and its links as they were.
void SyslogClientCAUpload(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    char certPath[kCABufferSize] = {0};
    char hash[kCABufferSize] = {0};
    char linkPath[kCABufferSize] = {0};
    formatCut(certPath, "%s",
              paramText(request->GetParam("upload_crt_tmp", Json::Value())).c_str());

    if (checkCAContent(certPath) != 0) {
      SYSLOGCLIENT_LOG("ProcessJsonReq: checkCAContent failed");
      response->SetError(5007, Json::Value());
      return;
    }
    if (holdsPrivateKey(certPath)) {
      SYSLOGCLIENT_LOG("ProcessJsonReq: the CA file holds a private key: not installed");
      response->SetError(5007, Json::Value());
      return;
    }
    if (getCertHash(certPath, hash) != 0) {
      SYSLOGCLIENT_LOG("get md5 failed crt=%s", certPath);
      response->SetError(5007, Json::Value());
      return;
    }
    if (VEXOFSMkdirP(kClientKeysDir, 0, 0, -1, -1, 0755) < 0) {
      SYSLOGCLIENT_LOG("CA VEXOFSMkdirP command failed: '%s'", kClientKeysDir);
      response->SetError(5001, Json::Value());
      return;
    }
    // The copy goes to a file of its own in the same directory; "ca.crt" is replaced
    // only by the rename at the end, never written in place.
    InstallTemp copy(std::string(kClientCAFile) + ".tmp.XXXXXX");
    if (!copy.made() || VLIBCExecl("/bin/cp", VLIBC_EXEC_STANDARD, certPath, copy.path().c_str(),
                                   static_cast<const char*>(nullptr)) < 0) {
      SYSLOGCLIENT_LOG("CA copy command failed: /bin/cp '%s' '%s'", certPath, kClientCAFile);
      response->SetError(5001, Json::Value());
      return;
    }
    memset(linkPath, 0, sizeof(linkPath));
    formatCut(linkPath, "%s%s.0", kClientKeysDir, hash);
    // The link is made under a name of its own and renamed over whatever is at the link
    // path, so an earlier link of the same name stays until the new one replaces it.
    struct stat before;
    const bool linkExisted = lstat(linkPath, &before) == 0;
    RemoveUnlessKept newLink{copy.sibling(".0")};
    if (VLIBCExecl("/bin/ln", VLIBC_EXEC_STANDARD, "-s", kClientCAFile, newLink.path.c_str(),
                   static_cast<const char*>(nullptr)) < 0 ||
        rename(newLink.path.c_str(), linkPath) != 0) {
      SYSLOGCLIENT_LOG("CA link command failed: /bin/ln -s '%s' '%s'", kClientCAFile, linkPath);
      response->SetError(5001, Json::Value());
      return;
    }
    newLink.path.clear();
    if (!copy.renameTo(kClientCAFile)) {
      if (!linkExisted) unlink(linkPath);
      SYSLOGCLIENT_LOG("CA copy command failed: /bin/cp '%s' '%s'", certPath, kClientCAFile);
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
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "get",
     /* handler */ SyslogClientGet},
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "set",
     /* handler */ SyslogClientSet},
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "test",
     /* handler */ SyslogClientTest},
    {/* api */ "VEXO.Core.SyslogClient.CA", /* version */ 1, /* method */ "upload",
     /* handler */ SyslogClientCAUpload},
    {/* api */ "VEXO.Core.SyslogClient.CA", /* version */ 1, /* method */ "download",
     /* handler */ SyslogClientCADownload},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}
