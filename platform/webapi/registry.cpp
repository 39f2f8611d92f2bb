// The module registry: loads web API modules (dlopen, table walk, pairing of method and
// check rows) and keys their methods by API, version and method.
#include <dirent.h>
#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "vexo/webapi_loader.h"

namespace VEXO {

namespace {

// A table longer than this is taken as one that lacks its terminating row.
constexpr size_t kMaxTableRows = 4096;

using Key = ModuleRegistry::Key;

std::string describe(const Key& key) {
  return MethodName(std::get<0>(key), std::get<1>(key), std::get<2>(key));
}

}  // namespace

// Gives the form used in log and error texts: "VEXO.Core.SyslogClient", 1 and "get" become
// "VEXO.Core.SyslogClient v1 get".
std::string MethodName(const std::string& api, int version, const std::string& method) {
  return api + " v" + std::to_string(version) + " " + method;
}

// Owns the dlopen handle. When LoadFile returns early, its local Module is destroyed and the
// library is unloaded with it.
struct ModuleRegistry::Module {
  void* handle = nullptr;
  std::string path;
  ~Module() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

ModuleRegistry::ModuleRegistry() = default;

ModuleRegistry::~ModuleRegistry() {
  // The bindings hold function pointers into the modules' code, so they go before any library is
  // unloaded.
  methods_.clear();
  // Last loaded, first unloaded.
  while (!modules_.empty()) modules_.pop_back();
}

// All or nothing: methods_ is not touched until both tables have passed every test, so a refused
// module leaves no method behind.
bool ModuleRegistry::LoadFile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "module " + path + " refused: " + why;
    // The text goes through "%s" because a path or loader message may itself contain a percent
    // sign.
    syslog(LOG_ERR, "%s", error->c_str());
    // Remembered by path so that LoadDirectory and LoadNamedAfter do not try the file again.
    // LoadFile itself does not consult this.
    refused_[path] = *error;
    return false;
  };

  auto module = std::make_unique<Module>();
  module->path = path;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
  // keeps the modules' symbols apart, as each exports the same two function names.
  module->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module->handle == nullptr) {
    // Read once into a variable, because dlerror clears the message it returns and a second call
    // would give null.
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
  // A null table is refused, but a table holding just its terminating row is valid and loads with
  // no methods.
  if (methodRows == nullptr || checkRows == nullptr) return fail("a table function returned null");

  std::map<Key, APIHandlerFunc> handlers;
  size_t n = 0;
  for (; methodRows[n].api != nullptr; ++n) {
    const APIMethodEntry& row = methodRows[n];
    // 4096 rows followed by a terminator pass; a further row at index 4096 is refused.
    if (n >= kMaxTableRows) return fail("method table has no terminating row");
    if (row.method == nullptr || row.handler == nullptr) {
      return fail("method row " + std::to_string(n + 1) + " lacks its method name or handler");
    }
    Key key{row.api, row.version, row.method};
    // emplace leaves an existing key alone and reports false, which is how a duplicate row shows.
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
  // Every method needs a check row, and the loop after this one demands the reverse. Together they
  // guarantee that checks.at finds each key when the bindings are built.
  for (const auto& [key, handler] : handlers) {
    (void)handler;
    if (checks.count(key) == 0) return fail("method " + describe(key) + " has no check row");
    if (FindHostMethod(std::get<0>(key), std::get<1>(key), std::get<2>(key)) != nullptr) {
      return fail("method " + describe(key) + " is the host's own");
    }
    // The module loaded first keeps the method; the later one is refused as a whole.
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
  // Ownership passes to the registry only now, which keeps the library loaded for as long as its
  // bindings exist.
  modules_.push_back(std::move(module));
  return true;
}

// Carries on past a refused module so that the others still load. The result is true only if none
// was refused, and error receives the first refusal in name order.
bool ModuleRegistry::LoadDirectory(const std::string& dir, std::string* error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *error = "cannot read module directory " + dir + ": " + std::generic_category().message(errno);
    syslog(LOG_ERR, "%s", error->c_str());
    return false;
  }
  std::vector<std::string> files;
  while (struct dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    // The size test leaves out a file named just ".so", and a versioned name such as "x.so.1" does
    // not match.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes it predictable which of two modules serving the
  // same method is loaded first and so keeps it.
  std::sort(files.begin(), files.end());
  bool ok = true;
  for (const std::string& name : files) {
    std::string path = dir;
    path += '/';
    path += name;
    std::string why;
    auto refused = refused_.find(path);
    if (refused != refused_.end()) {
      // A file refused earlier counts as a failure again, with its recorded reason, without being
      // reopened.
      why = refused->second;
    } else if (std::any_of(modules_.begin(), modules_.end(),
                           [&](const auto& m) { return m->path == path; }) ||
               LoadFile(path, &why)) {
      // Reached when the module was already loaded under this exact path or has just loaded.
      continue;
    }
    if (ok) *error = why;
    ok = false;
  }
  return ok;
}

// Tries the full API name, then drops one dotted part at a time: "VEXO.Core.SyslogClient.CA" looks
// for VEXO.Core.SyslogClient.CA.so, VEXO.Core.SyslogClient.so, VEXO.Core.so and VEXO.so in turn.
bool ModuleRegistry::LoadNamedAfter(const std::string& dir, const std::string& api, int version,
                                    const std::string& method) {
  for (std::string name = api; !name.empty();) {
    std::string path = dir;
    path += '/';
    path += name;
    path += ".so";
    std::string why;
    // Testing for the file first keeps a name that merely does not exist out of refused_ and the
    // error log. A module that loads but lacks the wanted method stays loaded while the search
    // goes on.
    if (::access(path.c_str(), F_OK) == 0 && refused_.count(path) == 0 && LoadFile(path, &why) &&
        Find(api, version, method) != nullptr) {
      return true;
    }
    size_t dot = name.rfind('.');
    // With no dot left the name becomes empty, which ends the loop.
    name = dot == std::string::npos ? std::string() : name.substr(0, dot);
  }
  return false;
}

// Returns null for an unknown method. The pointer leads into methods_, so it must not be used once
// the registry is gone.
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

}  // namespace VEXO
