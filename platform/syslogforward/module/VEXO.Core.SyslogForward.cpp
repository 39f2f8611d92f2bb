// The forwarding service's web API module: VEXO.Core.SyslogForward version 1 "status",
// the status report of libvexosyslog (the same one `vexo-syslogctl status --json` prints),
// VEXO.Core.SyslogForward.Destinations version 1 ("list", "set", "remove", "test",
// "upload_tls"), the
// further destinations beside the syslog client's own, and VEXO.Core.SyslogForward.Config
// version 1 ("get", "apply"), every destination as one document.
#include <json/value.h>

#include "config_api.h"
#include "destinations_api.h"
#include "host/webapi.h"
#include "status.h"
#include "vexo/root.h"

namespace {

const char* const kSettingsFile = VEXO_SETTINGS_FILE;

// A device path as a string. Not inlined, so that the path stays one NUL-terminated string
// in the binary (where the device-path check looks for it).
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

// "status" and "list" take no parameters; any that come are ignored, as the other modules
// do. The other destinations methods are judged whole by their handler (destinations_api.h),
// as their refusals need what is stored.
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

// The parameters a destinations method reads, as one object: "destination" ("set"), "id"
// ("remove", "test", "upload_tls"), "drop_waiting" ("remove") and the PEM texts "ca",
// "client_cert", "client_key"
// ("upload_tls"). Its check judges them whole in the handler, against what is stored.
Json::Value destinationParams(VEXO::APIRequest* request) {
  Json::Value params(Json::objectValue);
  for (const char* name :
       {"destination", "id", "drop_waiting", "ca", "client_cert", "client_key"}) {
    Json::Value value = request->GetParam(name, Json::Value());
    if (!value.isNull()) params[name] = value;
  }
  return params;
}

void answer(const vexosyslog::DestinationsReply& reply, VEXO::APIResponse* response) {
  if (reply.code == 0) {
    response->SetSuccess(reply.data);
  } else {
    response->SetError(reply.code, reply.data);
  }
}

void DestinationsList(VEXO::APIRequest* /*request*/, VEXO::APIResponse* response) {
  try {
    answer(vexosyslog::destinationsList(vexosyslog::ServiceConfig()), response);
  } catch (...) {
  }
}

void DestinationsSet(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    answer(vexosyslog::destinationsSet(destinationParams(request), vexosyslog::ServiceConfig()),
           response);
  } catch (...) {
  }
}

void DestinationsRemove(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    answer(vexosyslog::destinationsRemove(destinationParams(request), vexosyslog::ServiceConfig()),
           response);
  } catch (...) {
  }
}

void DestinationsUploadTls(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    answer(
        vexosyslog::destinationsUploadTls(destinationParams(request), vexosyslog::ServiceConfig()),
        response);
  } catch (...) {
  }
}

void DestinationsTest(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    answer(vexosyslog::destinationsTest(destinationParams(request), vexosyslog::ServiceConfig()),
           response);
  } catch (...) {
  }
}

// "apply": its options judged here by type (the host's rules, so that the host's description
// names them); the destinations, whole, by its handler against what is stored.
bool ConfigApplyCheck(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    auto refuse = [&](const char* name, const char* reason) {
      Json::Value data(Json::objectValue);
      data["destination"] = Json::Value();
      data["name"] = name;
      data["reason"] = reason;
      response->SetError(120, data);
      return false;
    };
    const VEXO::APIParameter<std::string> state =
        request->GetAndCheckString("state", VEXO::APIRequest::PARAM_REQUIRED, nullptr);
    const VEXO::APIParameter<bool> dryRun =
        request->GetAndCheckBool("dry_run", VEXO::APIRequest::PARAM_OPTIONAL, nullptr);
    const VEXO::APIParameter<std::string> ifMatch =
        request->GetAndCheckString("if_match", VEXO::APIRequest::PARAM_OPTIONAL, nullptr);
    (void)request->GetParam("destinations", Json::Value());
    if (state.IsInvalid()) return refuse("state", state.IsSet() ? "type" : "required");
    if (dryRun.IsInvalid()) return refuse("dry_run", "type");
    if (ifMatch.IsInvalid()) return refuse("if_match", "type");
    Json::Value states(Json::arrayValue);
    for (const char* name : {"merged", "replaced", "overridden", "deleted"}) states.append(name);
    if (!VEXO::APIValidator::IsBelong(state, states)) {
      return refuse("state", "must be merged, replaced, overridden or deleted");
    }
    return true;
  } catch (...) {
    return false;
  }
}

void ConfigGet(VEXO::APIRequest* /*request*/, VEXO::APIResponse* response) {
  try {
    answer(vexosyslog::configGet(vexosyslog::ServiceConfig()), response);
  } catch (...) {
  }
}

void ConfigApply(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    Json::Value params(Json::objectValue);
    for (const char* name : {"state", "destinations", "if_match", "dry_run"}) {
      Json::Value value = request->GetParam(name, Json::Value());
      if (!value.isNull()) params[name] = value;
    }
    answer(vexosyslog::configApply(params, vexosyslog::ServiceConfig()), response);
  } catch (...) {
  }
}

const APIMethodEntry gAPITable[] = {
    /* api, version, method, handler */
    {/* api */ "VEXO.Core.SyslogForward", /* version */ 1, /* method */ "status",
     /* handler */ SyslogForwardStatus},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "list",
     /* handler */ DestinationsList},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "set",
     /* handler */ DestinationsSet},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "remove",
     /* handler */ DestinationsRemove},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "test",
     /* handler */ DestinationsTest},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "upload_tls",
     /* handler */ DestinationsUploadTls},
    {/* api */ "VEXO.Core.SyslogForward.Config", /* version */ 1, /* method */ "get",
     /* handler */ ConfigGet},
    {/* api */ "VEXO.Core.SyslogForward.Config", /* version */ 1, /* method */ "apply",
     /* handler */ ConfigApply},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* handler */ nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APICheckEntry gCheckTable[] = {
    /* api, version, method, check, reserved1, reserved2 */
    {/* api */ "VEXO.Core.SyslogForward", /* version */ 1, /* method */ "status",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "list",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "set",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "remove",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "test",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Destinations", /* version */ 1, /* method */ "upload_tls",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Config", /* version */ 1, /* method */ "get",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogForward.Config", /* version */ 1, /* method */ "apply",
     /* check */ ConfigApplyCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* check */ nullptr,
     /* reserved1 */ nullptr, /* reserved2 */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable(void) {
  return gAPITable;
}

extern "C" __attribute__((visibility("default"))) const APICheckEntry* GetAPICheckTable(void) {
  return gCheckTable;
}
