// The module's request checks and the check table: each check is a constant table of
// parameter rules, walked by checkParams in the order that decides which fault wins.
#include <cstddef>
#include <string>

#include <json/value.h>

#include "host/webapi.h"
#include "syslogclient.h"

namespace {

enum class ParamType { Bool, Int, String };

// What a check knows of one request parameter.
struct ParamRule {
  const char* name;
  ParamType type;
  VEXO::APIRequest::PARAM_NECESSITY necessity;
  const char* allowed;  // JSON text of the allowed strings, or nullptr for any value
};

constexpr char kProtocolList[] = "[\"udp\", \"tcp\"]";
constexpr char kFormatList[] = "[\"bsd\", \"ietf\"]";

constexpr auto kRequired = VEXO::APIRequest::PARAM_REQUIRED;
constexpr auto kOptional = VEXO::APIRequest::PARAM_OPTIONAL;

// The rules of "set". "test" has the same rules without the last one, "level_filter".
constexpr ParamRule kSetRules[] = {
    /* name, type, necessity, allowed */
    {"enable", ParamType::Bool, kRequired, nullptr},
    {"server", ParamType::String, kOptional, nullptr},
    {"port", ParamType::Int, kOptional, nullptr},
    {"protocol", ParamType::String, kOptional, kProtocolList},
    {"ssl", ParamType::Bool, kOptional, nullptr},
    {"format", ParamType::String, kOptional, kFormatList},
    {"level_filter", ParamType::String, kOptional, nullptr},
};
constexpr size_t kSetRuleCount = sizeof(kSetRules) / sizeof(kSetRules[0]);
constexpr size_t kTestRuleCount = kSetRuleCount - 1;

constexpr bool sameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(sameText(kSetRules[kTestRuleCount].name, "level_filter"),
              "the rules of \"test\" are those of \"set\" without \"level_filter\"");

// One fetched parameter, kept until the check returns.
struct Fetched {
  VEXO::APIParameter<bool> boolParam;
  VEXO::APIParameter<int> intParam;
  VEXO::APIParameter<std::string> stringParam;
  bool isSet = false;
  bool isInvalid = false;
};

bool refuse(VEXO::APIResponse* response, const char* name, const char* reason) {
  Json::Value reasonObject(Json::objectValue);
  reasonObject["name"] = name;
  reasonObject["reason"] = reason;
  response->SetError(120, reasonObject);
  return false;
}

// Fetch every rule's parameter, then judge presence and type in rule order, then the
// allowed values of the parameters that are set, in rule order.
template <size_t N>
bool checkParams(VEXO::APIRequest* request, VEXO::APIResponse* response,
                 const ParamRule (&rules)[N], size_t count) {
  Fetched fetched[N];
  for (size_t i = 0; i < count; ++i) {
    const ParamRule& rule = rules[i];
    Fetched& f = fetched[i];
    switch (rule.type) {
      case ParamType::Bool:
        f.boolParam = request->GetAndCheckBool(rule.name, rule.necessity, nullptr);
        f.isSet = f.boolParam.IsSet();
        f.isInvalid = f.boolParam.IsInvalid();
        break;
      case ParamType::Int:
        f.intParam = request->GetAndCheckInt(rule.name, rule.necessity, nullptr);
        f.isSet = f.intParam.IsSet();
        f.isInvalid = f.intParam.IsInvalid();
        break;
      case ParamType::String:
        f.stringParam = request->GetAndCheckString(rule.name, rule.necessity, nullptr);
        f.isSet = f.stringParam.IsSet();
        f.isInvalid = f.stringParam.IsInvalid();
        break;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (fetched[i].isInvalid) {
      return refuse(response, rules[i].name, fetched[i].isSet ? "type" : "required");
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // Only string rules carry a list of allowed values.
    if (rules[i].allowed == nullptr || !fetched[i].isSet) continue;
    Json::Value allowed = VEXO::WebAPIUtil::ParseJson(rules[i].allowed);
    if (!VEXO::APIValidator::IsBelong(fetched[i].stringParam, allowed)) {
      return refuse(response, rules[i].name, "condition");
    }
  }
  return true;
}

}  // namespace

bool NoParamCheck(VEXO::APIRequest* /*request*/, VEXO::APIResponse* /*response*/) { return true; }

// Nothing thrown (only memory can run out here) crosses into the host: the request is
// then refused without an outcome, which the host answers as its own failure.
bool SyslogClientSetCheck(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    return checkParams(request, response, kSetRules, kSetRuleCount);
  } catch (...) {
    return false;
  }
}

bool SyslogClientTestCheck(VEXO::APIRequest* request, VEXO::APIResponse* response) {
  try {
    return checkParams(request, response, kSetRules, kTestRuleCount);
  } catch (...) {
    return false;
  }
}

// ---- check table --------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) const APICheckEntry gCheckTable[] = {
    /* api, version, method, check, reserved1, reserved2 */
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "test",
     /* check */ SyslogClientTestCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "set",
     /* check */ SyslogClientSetCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogClient", /* version */ 1, /* method */ "get",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogClient.CA", /* version */ 1, /* method */ "download",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ "VEXO.Core.SyslogClient.CA", /* version */ 1, /* method */ "upload",
     /* check */ NoParamCheck, /* reserved1 */ nullptr, /* reserved2 */ nullptr},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* check */ nullptr,
     /* reserved1 */ nullptr, /* reserved2 */ nullptr},
};

extern "C" __attribute__((visibility("default"))) const APICheckEntry* GetAPICheckTable(void) {
  return gCheckTable;
}
