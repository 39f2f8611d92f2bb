// Declarations shared by the module's two sources: handlers, checks and helpers.
#pragma once

#include <syslog.h>

#include <string>

#include "host/webapi.h"

// Every module message goes to the system log at error priority, prefixed with the
// module's source name and the line of the call.
#define SYSLOGCLIENT_SOURCE "VEXO.Core.SyslogClient"
#define SYSLOGCLIENT_LOG(fmt, ...) \
  syslog(LOG_ERR, "%s:%d " fmt, SYSLOGCLIENT_SOURCE, __LINE__, ##__VA_ARGS__)

// Handlers (VEXO.Core.SyslogClient.cpp).
void SyslogClientGet(VEXO::APIRequest* request, VEXO::APIResponse* response);
void SyslogClientSet(VEXO::APIRequest* request, VEXO::APIResponse* response);
void SyslogClientTest(VEXO::APIRequest* request, VEXO::APIResponse* response);
void SyslogClientCAUpload(VEXO::APIRequest* request, VEXO::APIResponse* response);
void SyslogClientCADownload(VEXO::APIRequest* request, VEXO::APIResponse* response);

// Checks (VEXO.Core.SyslogClient.Check.cpp).
bool NoParamCheck(VEXO::APIRequest* request, VEXO::APIResponse* response);
bool SyslogClientSetCheck(VEXO::APIRequest* request, VEXO::APIResponse* response);
bool SyslogClientTestCheck(VEXO::APIRequest* request, VEXO::APIResponse* response);

// Helpers (VEXO.Core.SyslogClient.cpp).
// 0 when the file's first line looks like a PEM certificate (a leading BOM is then removed).
int checkCAContent(const char* path);
// True when `server` is usable for its `serverType` ("name", "fqdn" or "ip").
bool checkServerAddress(const std::string& serverType, const std::string& server);
