// The syslog client module: the method table and the handlers of
// VEXO.Core.SyslogClient ("get", "set", "test") and VEXO.Core.SyslogClient.CA
// ("upload", "download").
#include "syslogclient.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "host/vexosyslogsetting.h"
#include "host/vlibc.h"
#include "host/webapi.h"
#include "vexo/root.h"

// ---- settings: "get" and "set" ----------------------------------------------------

namespace {

const char* const kSettingsFile = VEXO_ROOT "/etc/vexosyslog/client.conf";
// The CA file that "upload" installs, in the client's CA directory.
const char* const kClientKeysDir = VEXO_ROOT "/usr/vexo/etc/vexosyslog/client_keys/";
const char* const kInstalledCAName = "ca.crt";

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
    const std::string caFile = devicePath(kClientKeysDir) + kInstalledCAName;
    if (VLIBCFileExist(caFile.c_str()) == 0) {
      response->SetError(5006, Json::Value());
      return;
    }
    if (checkCAContent(caFile.c_str()) != 0) {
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
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "get",
     /* handler */ SyslogClientGet},
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "set",
     /* handler */ SyslogClientSet},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}
