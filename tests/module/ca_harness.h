// Calls the CA methods of the built module as the host does: dlopen, the rows of its two
// tables, and real request and response objects.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <string.h>

#include <string>

#include "host/webapi.h"
#include "vexo/webapi_host.h"

namespace vexotest {

// Runs one API method in process and gathers what it did. CallMethod finds the check and the
// handler through ModuleMethods, fills a request, calls the check and, if that passes, the
// handler, then copies outcome, headers and file into a CallResult. ModuleMethods owns the dlopen
// handle, so it must outlive the function pointers it hands out. Test loaded() before a lookup:
// dlsym with a null handle would not search this module.
class ModuleMethods {
 public:
  ModuleMethods() : handle_(dlopen(VEXO_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ModuleMethods(const ModuleMethods&) = delete;
  ModuleMethods& operator=(const ModuleMethods&) = delete;
  ~ModuleMethods() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }

  APIHandlerFunc Handler(const char* api, const char* method) const {
    auto get = reinterpret_cast<GetAPITableFunc>(dlsym(handle_, "GetAPITable"));
    // A row with a null api ends the table. A missing symbol skips the loop, so it gives nullptr
    // just like an unknown method.
    for (const APIMethodEntry* row = get != nullptr ? get() : nullptr; row && row->api; ++row) {
      if (strcmp(row->api, api) == 0 && row->version == 1 && strcmp(row->method, method) == 0) {
        return row->handler;
      }
    }
    return nullptr;
  }
  APICheckFunc Check(const char* api, const char* method) const {
    auto get = reinterpret_cast<GetAPICheckTableFunc>(dlsym(handle_, "GetAPICheckTable"));
    for (const APICheckEntry* row = get != nullptr ? get() : nullptr; row && row->api; ++row) {
      if (strcmp(row->api, api) == 0 && row->version == 1 && strcmp(row->method, method) == 0) {
        return row->check;
      }
    }
    return nullptr;
  }

 private:
  void* handle_;
};

// One request through its check and handler, with a download reply bound to the thread.
struct CallResult {
  bool checkPassed = false;
  VEXO::Outcome outcome;
  bool outputEnabled = true;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the download's file, read back
  bool hasBody = false;
};

inline CallResult CallMethod(const ModuleMethods& module, const char* api, const char* method,
                             const Json::Value& params) {
  CallResult result;
  APICheckFunc check = module.Check(api, method);
  APIHandlerFunc handler = module.Handler(api, method);
  EXPECT_NE(check, nullptr) << method;
  EXPECT_NE(handler, nullptr) << method;
  // EXPECT records a failure and goes on, so this return is what prevents a call through a null
  // pointer.
  if (check == nullptr || handler == nullptr) return result;
  VEXO::APIRequest request;
  VEXO::APIResponse response;
  VEXO::HostAccess::SetParams(request, params);
  VEXO::DownloadReply reply;
  {
    // The inner block ends the binding before the reply is read.
    VEXO::DownloadScope scope(&reply);
    result.checkPassed = check(&request, &response);
    if (result.checkPassed) handler(&request, &response);
  }
  result.outcome = VEXO::HostAccess::GetOutcome(response);
  result.outputEnabled = VEXO::HostAccess::OutputEnabled(response);
  result.headers = reply.headers;
  // A negative fd means that no file was sent; hasBody keeps that apart from a file with no bytes.
  if (reply.fd >= 0) {
    result.hasBody = true;
    char buf[4096];
    ssize_t n;
    while ((n = read(reply.fd, buf, sizeof(buf))) > 0) result.body.append(buf, n);
  }
  return result;
}

}  // namespace vexotest
