// Module loading (dlopen, table walk, pairing of method and check rows) and dispatch of
// one request through a module's check and handler.
#include <dirent.h>
#include <dlfcn.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include <json/writer.h>

#include "vexo/webapi_loader.h"

namespace VEXO {

namespace {

// A table longer than this is taken as one that lacks its terminating row.
constexpr size_t kMaxTableRows = 4096;

using Key = std::tuple<std::string, int, std::string>;

std::string describe(const Key& key) {
  return std::get<0>(key) + " v" + std::to_string(std::get<1>(key)) + " " + std::get<2>(key);
}

}  // namespace

struct ModuleRegistry::Module {
  void* handle = nullptr;
  std::string path;
  ~Module() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

ModuleRegistry::ModuleRegistry() = default;

ModuleRegistry::~ModuleRegistry() {
  methods_.clear();
  // Last loaded, first unloaded.
  while (!modules_.empty()) modules_.pop_back();
}

bool ModuleRegistry::LoadFile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "module " + path + " refused: " + why;
    syslog(LOG_ERR, "%s", error->c_str());
    return false;
  };

  auto module = std::make_unique<Module>();
  module->path = path;
  module->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module->handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "dlopen failed");
  }
  auto getAPITable = reinterpret_cast<GetAPITableFunc>(::dlsym(module->handle, "GetAPITable"));
  auto getCheckTable =
      reinterpret_cast<GetAPICheckTableFunc>(::dlsym(module->handle, "GetAPICheckTable"));
  if (getAPITable == nullptr || getCheckTable == nullptr) {
    return fail("GetAPITable or GetAPICheckTable not exported");
  }

  const APIMethodEntry* methodRows = nullptr;
  const APICheckEntry* checkRows = nullptr;
  try {
    methodRows = getAPITable();
    checkRows = getCheckTable();
  } catch (...) {
    return fail("a table function threw");
  }
  if (methodRows == nullptr || checkRows == nullptr) return fail("a table function returned null");

  std::map<Key, APIHandlerFunc> handlers;
  size_t n = 0;
  for (; methodRows[n].api != nullptr; ++n) {
    const APIMethodEntry& row = methodRows[n];
    if (n >= kMaxTableRows) return fail("method table has no terminating row");
    if (row.method == nullptr || row.handler == nullptr) {
      return fail("method row " + std::to_string(n + 1) + " lacks its method name or handler");
    }
    Key key{row.api, row.version, row.method};
    if (!handlers.emplace(key, row.handler).second) {
      return fail("method " + describe(key) + " listed twice");
    }
  }
  std::map<Key, APICheckFunc> checks;
  for (size_t i = 0; checkRows[i].api != nullptr; ++i) {
    const APICheckEntry& row = checkRows[i];
    if (i >= kMaxTableRows) return fail("check table has no terminating row");
    if (row.method == nullptr || row.check == nullptr) {
      return fail("check row " + std::to_string(i + 1) + " lacks its method name or check");
    }
    Key key{row.api, row.version, row.method};
    if (!checks.emplace(key, row.check).second) {
      return fail("check of " + describe(key) + " listed twice");
    }
  }
  for (const auto& [key, handler] : handlers) {
    (void)handler;
    if (checks.count(key) == 0) return fail("method " + describe(key) + " has no check row");
    if (methods_.count(key) != 0) {
      return fail("method " + describe(key) + " already served by " + methods_.at(key).module);
    }
  }
  for (const auto& [key, check] : checks) {
    (void)check;
    if (handlers.count(key) == 0) return fail("check row " + describe(key) + " has no method");
  }

  std::string names;
  for (const auto& [key, handler] : handlers) {
    MethodBinding binding;
    binding.api = std::get<0>(key);
    binding.version = std::get<1>(key);
    binding.method = std::get<2>(key);
    binding.handler = handler;
    binding.check = checks.at(key);
    binding.module = path;
    methods_.emplace(key, std::move(binding));
    if (!names.empty()) names += ", ";
    names += describe(key);
  }
  syslog(LOG_INFO, "loaded module %s: %zu methods%s%s", path.c_str(), handlers.size(),
         names.empty() ? "" : ": ", names.c_str());
  modules_.push_back(std::move(module));
  return true;
}

bool ModuleRegistry::LoadDirectory(const std::string& dir, std::string* error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *error = "cannot read module directory " + dir + ": " + std::strerror(errno);
    syslog(LOG_ERR, "%s", error->c_str());
    return false;
  }
  std::vector<std::string> files;
  while (struct dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  bool ok = true;
  for (const std::string& name : files) {
    std::string why;
    if (!LoadFile(dir + "/" + name, &why)) {
      if (ok) *error = why;
      ok = false;
    }
  }
  return ok;
}

const MethodBinding* ModuleRegistry::Find(const std::string& api, int version,
                                          const std::string& method) const {
  auto it = methods_.find(Key{api, version, method});
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<const MethodBinding*> ModuleRegistry::Methods() const {
  std::vector<const MethodBinding*> all;
  for (const auto& entry : methods_) all.push_back(&entry.second);
  return all;
}

// ---- replies --------------------------------------------------------------------------

int HostErrorStatus(HostError code) {
  switch (code) {
    case kHostBadRequest: return 400;
    case kHostNotAuthenticated: return 401;
    case kHostNoSuchMethod: return 404;
    case kHostMethodNotAllowed: return 405;
    case kHostRequestTooLarge: return 413;
    case kHostInternalError: break;
  }
  return 500;
}

namespace {

const char* hostErrorText(HostError code) {
  switch (code) {
    case kHostBadRequest: return "bad request";
    case kHostNotAuthenticated: return "not authenticated";
    case kHostNoSuchMethod: return "no such API, version or method";
    case kHostMethodNotAllowed: return "method not allowed";
    case kHostRequestTooLarge: return "request too large";
    case kHostInternalError: break;
  }
  return "internal error";
}

}  // namespace

Reply HostErrorReply(HostError code) {
  Reply reply;
  reply.httpStatus = HostErrorStatus(code);
  reply.body["success"] = false;
  reply.body["error"]["code"] = static_cast<int>(code);
  reply.body["error"]["data"] = hostErrorText(code);
  return reply;
}

std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// ---- dispatch -------------------------------------------------------------------------

Reply ModuleRegistry::Dispatch(const std::string& api, int version, const std::string& method,
                               Json::Value params) const {
  if (!params.isObject()) return HostErrorReply(kHostBadRequest);
  const MethodBinding* binding = Find(api, version, method);
  if (binding == nullptr) return HostErrorReply(kHostNoSuchMethod);

  const std::string name = describe(Key{api, version, method});
  APIRequest request;
  HostAccess::SetParams(request, std::move(params));
  APIResponse response;
  auto download = std::make_unique<DownloadReply>();
  try {
    bool accepted = binding->check(&request, &response);
    if (accepted) {
      DownloadScope scope(download.get());
      binding->handler(&request, &response);
    }
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s failed inside: %s", name.c_str(), e.what());
    return HostErrorReply(kHostInternalError);
  } catch (...) {
    syslog(LOG_ERR, "%s failed inside: unknown exception", name.c_str());
    return HostErrorReply(kHostInternalError);
  }

  Outcome outcome = HostAccess::GetOutcome(response);
  bool output = HostAccess::OutputEnabled(response);
  if (output && outcome.kind != Outcome::None) {
    Reply reply;
    if (outcome.kind == Outcome::Success) {
      reply.body["success"] = true;
      reply.body["data"] = outcome.data;
    } else {
      reply.body["success"] = false;
      reply.body["error"]["code"] = outcome.code;
      reply.body["error"]["data"] = outcome.data;
    }
    return reply;
  }
  if (download->fd >= 0) {
    Reply reply;
    reply.download = std::move(download);
    return reply;
  }
  syslog(LOG_ERR, "%s gave no reply", name.c_str());
  return HostErrorReply(kHostInternalError);
}

Reply ModuleRegistry::DispatchEnvelope(const Json::Value& envelope) const {
  if (!envelope.isObject()) return HostErrorReply(kHostBadRequest);
  const Json::Value& api = envelope["api"];
  const Json::Value& version = envelope["version"];
  const Json::Value& method = envelope["method"];
  if (!api.isString() || !method.isString() || version.isBool() || !version.isInt()) {
    return HostErrorReply(kHostBadRequest);
  }
  Json::Value params = envelope.isMember("params") ? envelope["params"]
                                                   : Json::Value(Json::objectValue);
  return Dispatch(api.asString(), version.asInt(), method.asString(), std::move(params));
}

}  // namespace VEXO
