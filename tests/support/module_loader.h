// The built module opened as the host opens it (dlopen RTLD_NOW, so that an unresolved symbol
// fails at once), its rows found by API and method in its two exported tables, and calls of a
// row with real request and response objects: the one loader of the module's tests.
#pragma once

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/webapi.h"
#include "vexo/webapi_host.h"

namespace vexotest {

class ModuleHandle {
 public:
  explicit ModuleHandle(const char* path = VEXO_TEST_MODULE_PATH)
      : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;
  ~ModuleHandle() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  // An exported symbol, or null.
  void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

  // The rows of the module's tables as GetAPITable and GetAPICheckTable give them (up to the
  // all-zero row); none when the function is not exported.
  std::vector<const APIMethodEntry*> methodRows() const {
    std::vector<const APIMethodEntry*> rows;
    auto get = reinterpret_cast<GetAPITableFunc>(symbol("GetAPITable"));
    for (const APIMethodEntry* e = get != nullptr ? get() : nullptr; e && e->api; ++e) {
      rows.push_back(e);
    }
    return rows;
  }
  std::vector<const APICheckEntry*> checkRows() const {
    std::vector<const APICheckEntry*> rows;
    auto get = reinterpret_cast<GetAPICheckTableFunc>(symbol("GetAPICheckTable"));
    for (const APICheckEntry* e = get != nullptr ? get() : nullptr; e && e->api; ++e) {
      rows.push_back(e);
    }
    return rows;
  }
  // The version 1 handler and check of `api` and `method`, or null.
  APIHandlerFunc handler(const std::string& api, const std::string& method) const {
    for (const APIMethodEntry* e : methodRows()) {
      if (api == e->api && method == e->method && e->version == 1) return e->handler;
    }
    return nullptr;
  }
  APICheckFunc check(const std::string& api, const std::string& method) const {
    for (const APICheckEntry* e : checkRows()) {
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

// One request through its check and handler, with a download reply bound to the thread.
struct CallResult {
  bool checkPassed = false;
  VEXO::Outcome outcome;
  bool outputEnabled = true;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the download's file, read back
  bool hasBody = false;
};

inline CallResult CallMethod(const ModuleHandle& module, const char* api, const char* method,
                             const Json::Value& params) {
  CallResult result;
  APICheckFunc check = module.check(api, method);
  APIHandlerFunc handler = module.handler(api, method);
  EXPECT_NE(check, nullptr) << method;
  EXPECT_NE(handler, nullptr) << method;
  if (check == nullptr || handler == nullptr) return result;
  VEXO::APIRequest request;
  VEXO::APIResponse response;
  VEXO::HostAccess::SetParams(request, params);
  VEXO::DownloadReply reply;
  {
    VEXO::DownloadScope scope(&reply);
    result.checkPassed = check(&request, &response);
    if (result.checkPassed) handler(&request, &response);
  }
  result.outcome = VEXO::HostAccess::GetOutcome(response);
  result.outputEnabled = VEXO::HostAccess::OutputEnabled(response);
  result.headers = reply.headers;
  if (reply.fd >= 0) {
    result.hasBody = true;
    char buf[4096];
    ssize_t n;
    while ((n = read(reply.fd, buf, sizeof(buf))) > 0) result.body.append(buf, n);
  }
  return result;
}

// Parses a JSON text written in a test (throws on a bad one: a fault of the test).
Json::Value J(const std::string& text);

}  // namespace vexotest
