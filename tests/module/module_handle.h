// The built module opened as the host opens it (dlopen RTLD_NOW), its rows found by API
// and method, and one call of a row with real request and response objects.
#pragma once

#include <dlfcn.h>

#include <string>

#include <json/value.h>

#include "host/webapi.h"
#include "vexo/webapi_host.h"

namespace vexotest {

class ModuleHandle {
 public:
  ModuleHandle() : handle_(dlopen(VEXO_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;
  ~ModuleHandle() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }

  APIHandlerFunc handler(const std::string& api, const std::string& method) const {
    auto get = reinterpret_cast<GetAPITableFunc>(dlsym(handle_, "GetAPITable"));
    for (const APIMethodEntry* e = get(); e->api != nullptr; ++e) {
      if (api == e->api && method == e->method && e->version == 1) return e->handler;
    }
    return nullptr;
  }
  APICheckFunc check(const std::string& api, const std::string& method) const {
    auto get = reinterpret_cast<GetAPICheckTableFunc>(dlsym(handle_, "GetAPICheckTable"));
    for (const APICheckEntry* e = get(); e->api != nullptr; ++e) {
      if (api == e->api && method == e->method && e->version == 1) return e->check;
    }
    return nullptr;
  }

 private:
  void* handle_;
};

// Calls a handler with a request holding `params` (a JSON object); the recorded outcome.
inline VEXO::Outcome CallHandler(APIHandlerFunc handler, const Json::Value& params) {
  VEXO::APIRequest request;
  VEXO::APIResponse response;
  VEXO::HostAccess::SetParams(request, params);
  handler(&request, &response);
  return VEXO::HostAccess::GetOutcome(response);
}

// Runs a check; its result and what it left on the response.
inline bool CallCheck(APICheckFunc check, const Json::Value& params, VEXO::Outcome* outcome) {
  VEXO::APIRequest request;
  VEXO::APIResponse response;
  VEXO::HostAccess::SetParams(request, params);
  bool passed = check(&request, &response);
  *outcome = VEXO::HostAccess::GetOutcome(response);
  return passed;
}

// Parses a JSON text written in a test.
Json::Value J(const std::string& text);

}  // namespace vexotest
