// Dispatch of one request through its method's check and handler into a reply, and the
// replies of the faults that the host reports itself.
#include <syslog.h>

#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "vexo/webapi_loader.h"

namespace VEXO {

namespace {

using Key = ModuleRegistry::Key;

// Turns a request envelope into a reply. DispatchEnvelope checks the members and their types,
// Dispatch puts an outer exception barrier around the work, and dispatch finds the binding, runs
// its check and then its handler on one request and response pair, and converts what they left
// into JSON or a download. Faults found on the way become replies built by HostErrorReply from a
// code, its HTTP status and a sentence.
const char* generalSentence(HostError code) {
  switch (code) {
    case kHostBadRequest:
      return "the request is malformed";
    case kHostNotAuthenticated:
      return "no valid bearer token; send Authorization: Bearer TOKEN with the host's token";
    case kHostNoSuchMethod:
      return "no such API, version or method";
    case kHostMethodNotAllowed:
      return "use POST /webapi/entry";
    case kHostRequestTooLarge:
      return "the request is over its size limit";
    case kHostBusy:
      return "the host runs as many such requests as it takes at once; try again";
    case kHostInternalError:
      break;
  }
  return "the method failed inside the host (see the system log)";
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator left out. The internal
// error, and a value outside the enumeration, fall through to 500.
int HostErrorStatus(HostError code) {
  switch (code) {
    case kHostBadRequest:
      return 400;
    case kHostNotAuthenticated:
      return 401;
    case kHostNoSuchMethod:
      return 404;
    case kHostMethodNotAllowed:
      return 405;
    case kHostRequestTooLarge:
      return 413;
    case kHostBusy:
      return 503;
    case kHostInternalError:
      break;
  }
  return 500;
}

// The body has the same shape as a method's own error, with "success" false and "error" holding
// "code" and "data"; the HTTP status is set here as well.
Reply HostErrorReply(HostError code, const std::string& sentence) {
  Reply reply;
  reply.httpStatus = HostErrorStatus(code);
  reply.body["success"] = false;
  reply.body["error"]["code"] = static_cast<int>(code);
  reply.body["error"]["data"] = sentence;
  return reply;
}

Reply HostErrorReply(HostError code) { return HostErrorReply(code, generalSentence(code)); }

std::string ModuleRegistry::Missing(const std::string& api, int version,
                                    const std::string& method) const {
  bool hostApi = false;
  bool hostVersion = false;
  for (const HostMethod* m = HostMethods(); m->api != nullptr; ++m) {
    hostApi = hostApi || api == m->api;
    hostVersion = hostVersion || (api == m->api && version == m->version);
  }
  auto it = methods_.lower_bound(Key{api, INT_MIN, std::string()});
  if (!hostApi && (it == methods_.end() || std::get<0>(it->first) != api)) {
    return "no such API \"" + PrintableName(api) + "\"";
  }
  it = methods_.lower_bound(Key{api, version, std::string()});
  if (!hostVersion && (it == methods_.end() || std::get<0>(it->first) != api ||
                       std::get<1>(it->first) != version)) {
    return "API " + api + " has no version " + std::to_string(version);
  }
  return "no method \"" + PrintableName(method) + "\" in " + api + " version " +
         std::to_string(version);
}

Reply ModuleRegistry::Dispatch(const std::string& api, int version, const std::string& method,
                               Json::Value params, ReplyData data) const {
  try {
    return dispatch(api, version, method, std::move(params), data);
  } catch (const std::exception& e) {
    // Only the host's own handling of the reply is left here (the JSON library, memory).
    syslog(LOG_ERR, "a request failed inside the host: %s", e.what());
  }
  return HostErrorReply(kHostInternalError);
}

Reply ModuleRegistry::dispatch(const std::string& api, int version, const std::string& method,
                               Json::Value params, ReplyData data) const {
  if (!params.isObject()) return HostErrorReply(kHostBadRequest, "\"params\" must be an object");
  if (const HostMethod* own = FindHostMethod(api, version, method)) return own->run(*this, params);
  const MethodBinding* binding = Find(api, version, method);
  if (binding == nullptr) return HostErrorReply(kHostNoSuchMethod, Missing(api, version, method));

  auto name = [&] { return MethodName(api, version, method); };
  APIRequest request;
  HostAccess::SetParams(request, std::move(params));
  APIResponse response;
  if (data == ReplyData::kText) HostAccess::KeepDataAsText(response, AppendJsonLine);
  auto download = std::make_unique<DownloadReply>();
  try {
    bool accepted = binding->check(&request, &response);
    if (accepted) {
      DownloadScope scope(download.get());
      binding->handler(&request, &response);
    }
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s failed inside: %s", name().c_str(), e.what());
    return HostErrorReply(kHostInternalError);
  } catch (...) {
    syslog(LOG_ERR, "%s failed inside: unknown exception", name().c_str());
    return HostErrorReply(kHostInternalError);
  }

  Outcome outcome = HostAccess::TakeOutcome(response);
  bool output = HostAccess::OutputEnabled(response);
  if (output && outcome.kind != Outcome::None) {
    Reply reply;
    if (outcome.kind == Outcome::Success && outcome.hasDataText) {
      reply.hasDataText = true;
      reply.dataText = std::move(outcome.dataText);
    } else if (outcome.kind == Outcome::Success) {
      reply.body["success"] = true;
      reply.body["data"] = std::move(outcome.data);
    } else {
      reply.body["success"] = false;
      reply.body["error"]["code"] = outcome.code;
      reply.body["error"]["data"] = std::move(outcome.data);
    }
    return reply;
  }
  if (download->fd >= 0) {
    Reply reply;
    reply.download = std::move(download);
    return reply;
  }
  syslog(LOG_ERR, "%s gave no reply", name().c_str());
  return HostErrorReply(kHostInternalError, "the method gave no reply (see the system log)");
}

Reply ModuleRegistry::DispatchEnvelope(const Json::Value& envelope, ReplyData data) const {
  if (!envelope.isObject())
    return HostErrorReply(kHostBadRequest, "the request must be a JSON object");
  auto member = [&envelope](const char* key) { return envelope.find(key, key + strlen(key)); };
  const Json::Value* api = member("api");
  const Json::Value* version = member("version");
  const Json::Value* method = member("method");
  const Json::Value* params = member("params");
  if (api == nullptr) return HostErrorReply(kHostBadRequest, "\"api\" is missing");
  if (!api->isString()) return HostErrorReply(kHostBadRequest, "\"api\" must be a string");
  if (version == nullptr) return HostErrorReply(kHostBadRequest, "\"version\" is missing");
  if (version->isBool() || !version->isInt()) {
    return HostErrorReply(kHostBadRequest, "\"version\" must be an integer");
  }
  if (method == nullptr) return HostErrorReply(kHostBadRequest, "\"method\" is missing");
  if (!method->isString()) return HostErrorReply(kHostBadRequest, "\"method\" must be a string");
  return Dispatch(api->asString(), version->asInt(), method->asString(),
                  params != nullptr ? *params : Json::Value(Json::objectValue), data);
}

void AppendReplyJson(const Reply& reply, std::string* out) {
  if (!reply.hasDataText) {
    AppendJsonLine(reply.body, out);
    return;
  }
  // The members in the order the writer puts them (by name), as AppendJsonLine writes
  // {"data": DATA, "success": true}.
  out->append("{\"data\":");
  out->append(reply.dataText);
  out->append(",\"success\":true}");
}

}  // namespace VEXO
