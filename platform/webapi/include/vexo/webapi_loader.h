// The host's module registry and dispatcher: loads web API modules, keys their methods by
// API, version and method, and runs one request through check and handler into a reply.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "host/webapi.h"
#include "vexo/client_json.h"
#include "vexo/webapi_host.h"

namespace VEXO {

// Error codes and HTTP statuses of faults that the host itself reports. Modules use 120
// and up, so these never collide with a module's codes.
enum HostError {
  kHostInternalError = 100,     // HTTP 500: a check or handler failed inside or set no outcome
  kHostBadRequest = 101,        // HTTP 400: no api/version/method, or parameters not an object
  kHostNoSuchMethod = 102,      // HTTP 404: no such API, version or method (or URL)
  kHostRequestTooLarge = 103,   // HTTP 413: a header, body or upload over its limit
  kHostMethodNotAllowed = 104,  // HTTP 405: an HTTP method other than POST
  kHostNotAuthenticated = 105,  // HTTP 401: no valid bearer token
  kHostBusy = 106,              // HTTP 503: as many such methods run as the host runs at once
};

// One method as the loaded modules serve it.
struct MethodBinding {
  std::string api;
  int version = 0;
  std::string method;
  APIHandlerFunc handler = nullptr;
  APICheckFunc check = nullptr;
  std::string module;  // path of the module that serves it
};

// What a request produced: a JSON reply, or a file with its headers.
struct Reply {
  int httpStatus = 200;
  Json::Value body;  // the reply JSON (unless a download, or a success kept as text)
  // A success dispatched with ReplyData::kText: its data's JSON text, and `body` null.
  bool hasDataText = false;
  std::string dataText;
  std::unique_ptr<DownloadReply> download;  // set when the reply is a file
  bool IsDownload() const { return download != nullptr; }
  bool Succeeded() const { return !IsDownload() && (hasDataText || body["success"].asBool()); }
};

// The reply JSON of a reply that is not a download, as one line (AppendJsonLine), appended
// to `out` without its newline; the same bytes whether the success's data was kept as
// text or as a value.
void AppendReplyJson(const Reply& reply, std::string* out);

// How a module's success reaches the reply: as a copy of its value, for a caller that reads
// the value, or as its JSON text written at SetSuccess, for a caller that only writes it.
enum class ReplyData { kValue, kText };

// The modules a host has loaded. Loading happens before any dispatch; after that the
// registry is read-only and may serve any number of threads at once.
class ModuleRegistry {
 public:
  using Key = std::tuple<std::string, int, std::string>;  // API, version, method

  ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;
  ~ModuleRegistry();

  // Loads one module; false (with the reason in `error`) when it is refused.
  bool LoadFile(const std::string& path, std::string* error);
  // Loads every ".so" of `dir` in name order; false when the directory cannot be read or a
  // module is refused (the others are still loaded). A module already tried is not loaded
  // again; one that was refused counts as refused again.
  bool LoadDirectory(const std::string& dir, std::string* error);
  // Loads from `dir` only the module named after `api` or after the API it is a sub-API of
  // ("A.B.so" for "A.B" and "A.B.CA"): true once (api, version, method) is served. One call
  // then pays for no other module; on false, LoadDirectory loads the rest.
  bool LoadNamedAfter(const std::string& dir, const std::string& api, int version,
                      const std::string& method);

  // The method serving (api, version, method), or nullptr.
  const MethodBinding* Find(const std::string& api, int version, const std::string& method) const;
  // Every loaded method, ordered by API, version and method.
  std::vector<const MethodBinding*> Methods() const;

  // Runs one request: its check, then (only when the check accepts) its handler.
  Reply Dispatch(const std::string& api, int version, const std::string& method, Json::Value params,
                 ReplyData data = ReplyData::kValue) const;
  // Runs a request given as {"api": ..., "version": ..., "method": ..., "params": {...}}.
  Reply DispatchEnvelope(const Json::Value& envelope, ReplyData data = ReplyData::kValue) const;
  // Why no method serves (api, version, method): which of the three is unknown.
  std::string Missing(const std::string& api, int version, const std::string& method) const;

 private:
  Reply dispatch(const std::string& api, int version, const std::string& method, Json::Value params,
                 ReplyData data) const;
  struct Module;
  std::vector<std::unique_ptr<Module>> modules_;
  std::map<std::string, std::string> refused_;  // path of each refused module: why
  std::map<Key, MethodBinding> methods_;
};

// A method that the host serves itself, beside the modules' methods.
struct HostMethod {
  const char* api;
  int32_t version;
  const char* method;
  Reply (*run)(const ModuleRegistry& registry, const Json::Value& params);
};
// The host's own methods (VEXO.WebAPI version 1 "describe"); the table ends in an all-zero row.
const HostMethod* HostMethods();
// The host's method serving (api, version, method), or nullptr.
const HostMethod* FindHostMethod(const std::string& api, int version, const std::string& method);

// An OpenAPI 3.1 description of POST /webapi/entry with every method that `registry` and
// the host serve: each method's parameters as its check fetches them (the check is run on
// a probing request that records its fetches), and the reply envelope.
Json::Value DescribeMethods(const ModuleRegistry& registry);

// "API vVERSION METHOD", as the system log names a method.
std::string MethodName(const std::string& api, int version, const std::string& method);

// The reply of a fault that the host reports itself: its code and a sentence that names
// the fault (never a parameter value or a header).
Reply HostErrorReply(HostError code, const std::string& sentence);
// The same with the code's general sentence.
Reply HostErrorReply(HostError code);
// The HTTP status of a host error code.
int HostErrorStatus(HostError code);
}  // namespace VEXO
