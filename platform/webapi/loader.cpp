// Module loading (dlopen, table walk, pairing of method and check rows) and dispatch of
// one request through a module's check and handler.
#include <dirent.h>
#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <sstream>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

#include "vexo/webapi_loader.h"

namespace VEXO {

namespace {

// A table longer than this is taken as one that lacks its terminating row.
constexpr size_t kMaxTableRows = 4096;

using Key = std::tuple<std::string, int, std::string>;

// Gives keys one form for log lines and refusals: ("A.B", 1, "get") reads "A.B v1 get".
std::string describe(const Key& key) {
  return std::get<0>(key) + " v" + std::to_string(std::get<1>(key)) + " " + std::get<2>(key);
}

}  // namespace

// Owns one dlopen handle, so dropping the object unloads the library. LoadFile relies on this: a
// refusal after dlopen unloads the module on return, while an accepted one stays mapped as long as
// it sits in modules_.
struct ModuleRegistry::Module {
  void* handle = nullptr;
  std::string path;
  ~Module() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

ModuleRegistry::ModuleRegistry() = default;

ModuleRegistry::~ModuleRegistry() {
  // The bindings hold function pointers into the modules' code, so they go before the libraries
  // are unloaded.
  methods_.clear();
  // Last loaded, first unloaded.
  while (!modules_.empty()) modules_.pop_back();
}

// Works in two stages: everything that can refuse the module runs against local maps first, and
// methods_ is filled after that. A refused module therefore leaves none of its methods behind.
// `error` is written on refusal and must not be null.
bool ModuleRegistry::LoadFile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "module " + path + " refused: " + why;
    syslog(LOG_ERR, "%s", error->c_str());
    // Remembered by path, so that LoadDirectory and LoadNamedAfter do not try the same file again
    // and LoadDirectory can repeat the reason.
    refused_[path] = *error;
    return false;
  };

  auto module = std::make_unique<Module>();
  module->path = path;
  // RTLD_NOW makes an unresolved function fail here rather than at its first call in the middle of
  // a request. RTLD_LOCAL keeps the modules' symbols apart, which matters because every module
  // exports the same two table functions.
  module->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module->handle == nullptr) {
    // dlerror may return null, and building a string from null is undefined, hence the fallback
    // text.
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
  // These two calls run module code, so whatever they throw is turned into a refusal of this one
  // module.
  try {
    methodRows = getAPITable();
    checkRows = getCheckTable();
  } catch (...) {
    return fail("a table function threw");
  }
  if (methodRows == nullptr || checkRows == nullptr) return fail("a table function returned null");

  // The keys copy the names out of the module's rows, so the lookups and messages below do not
  // depend on the module's own strings.
  std::map<Key, APIHandlerFunc> handlers;
  size_t n = 0;
  for (; methodRows[n].api != nullptr; ++n) {
    const APIMethodEntry& row = methodRows[n];
    // The index starts at 0, so rows 0 to 4095 are taken and a table may end at index 4096 at the
    // latest. A further real row there means refusal, which bounds the walk.
    if (n >= kMaxTableRows) return fail("method table has no terminating row");
    if (row.method == nullptr || row.handler == nullptr) {
      // Rows are counted from 1 in messages: index 0 is reported as row 1.
      return fail("method row " + std::to_string(n + 1) + " lacks its method name or handler");
    }
    Key key{row.api, row.version, row.method};
    if (!handlers.emplace(key, row.handler).second) {
      return fail("method " + describe(key) + " listed twice");
    }
  }
  // The check table is walked under the same rules as the method table; the two may list their
  // rows in different orders, since they are matched by key and not by position.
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
  // Method and check rows must pair up exactly. This half refuses a method without a check, which
  // would otherwise have nothing to vet its requests; it also makes checks.at(key) below certain
  // to find its entry.
  for (const auto& [key, handler] : handlers) {
    (void)handler;
    if (checks.count(key) == 0) return fail("method " + describe(key) + " has no check row");
    // A method belongs to the module that was loaded first. One clash refuses the whole later
    // module, including its methods that do not clash.
    if (methods_.count(key) != 0) {
      return fail("method " + describe(key) + " already served by " + methods_.at(key).module);
    }
  }
  // The other half of the pairing: a check with no method, such as one whose name is misspelt, is
  // refused instead of being ignored.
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
    // The insertion cannot meet an existing key, because clashes with loaded modules were refused
    // above and `handlers` holds a key once.
    methods_.emplace(key, std::move(binding));
    if (!names.empty()) names += ", ";
    names += describe(key);
  }
  // Two tables that hold just their terminating rows are accepted; such a module is logged with 0
  // methods and no list of names.
  syslog(LOG_INFO, "loaded module %s: %zu methods%s%s", path.c_str(), handlers.size(),
         names.empty() ? "" : ": ", names.c_str());
  // From here the registry keeps the library mapped, which the function pointers just stored in
  // methods_ need.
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
    // The name must be longer than the suffix and end in it: "A.B.so" is taken, while ".so" and
    // "A.B.so.1" are not.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(name);
  }
  ::closedir(d);
  // readdir returns names in no set order. Sorting fixes which of two modules serving the same
  // method is loaded first and so wins.
  std::sort(files.begin(), files.end());
  bool ok = true;
  for (const std::string& name : files) {
    const std::string path = dir + "/" + name;
    std::string why;
    // Paths are compared as text. LoadNamedAfter builds them the same way, as directory, slash and
    // file name, so a module that it loaded or saw refused is recognised here when both are given
    // the same `dir`.
    auto refused = refused_.find(path);
    if (refused != refused_.end()) {
      // The test for an already loaded path must come before LoadFile: loading such a module again
      // would be refused, as its methods are already served.
      why = refused->second;
    } else if (std::any_of(modules_.begin(), modules_.end(),
                           [&](const auto& m) { return m->path == path; }) ||
               LoadFile(path, &why)) {
      continue;
    }
    // `error` keeps the first reason; later ones are in the system log, written when their module
    // was refused.
    if (ok) *error = why;
    ok = false;
  }
  return ok;
}

bool ModuleRegistry::LoadNamedAfter(const std::string& dir, const std::string& api, int version,
                                    const std::string& method) {
  // Walks from the full name towards its first part: "A.B.CA" tries A.B.CA.so, then A.B.so, then
  // A.so. The name gets shorter each round and is empty once no dot is left, which ends the loop.
  for (std::string name = api; !name.empty();) {
    const std::string path = dir + "/" + name + ".so";
    std::string why;
    // A candidate that does not exist is passed over before LoadFile, which would log it and
    // record it as refused. A module that loads but does not serve the wanted method stays loaded,
    // and the walk goes on.
    if (::access(path.c_str(), F_OK) == 0 && refused_.count(path) == 0 &&
        LoadFile(path, &why) && Find(api, version, method) != nullptr) {
      return true;
    }
    size_t dot = name.rfind('.');
    name = dot == std::string::npos ? std::string() : name.substr(0, dot);
  }
  return false;
}

const MethodBinding* ModuleRegistry::Find(const std::string& api, int version,
                                          const std::string& method) const {
  // The returned pointer stays valid while more modules are loaded, because inserting into a
  // std::map does not move its entries. It ends with the registry.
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

const char* generalSentence(HostError code) {
  switch (code) {
    case kHostBadRequest: return "the request is malformed";
    case kHostNotAuthenticated:
      return "no valid bearer token; send Authorization: Bearer TOKEN with the host's token";
    case kHostNoSuchMethod: return "no such API, version or method";
    case kHostMethodNotAllowed: return "use POST /webapi/entry";
    case kHostRequestTooLarge: return "the request is over its size limit";
    case kHostInternalError: break;
  }
  return "the method failed inside the host (see the system log)";
}

// Length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when it is not one.
size_t utf8Sequence(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned min;
  unsigned cp;
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // this length. 0x80 to 0xc1 and 0xf5 upwards start no valid sequence: they are continuation
  // bytes, overlong forms or beyond U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is refused without reading past it.
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac, the euro
    // sign.
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Refuses what has the right shape but is not UTF-8: overlong forms (e0 80 af gives 0x2f, under
  // 0x800), values past U+10FFFF (f4 90 80 80) and the surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

std::string replaceNonUtf8(const char* text, size_t size) {
  std::string out;
  out.reserve(size + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < size;) {
    size_t n = utf8Sequence(p + i, size - i);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD REPLACEMENT CHARACTER
      // Moves on by one byte, so that a valid character right after a bad byte is kept. A cut-off
      // e2 82 at the end becomes two replacement characters.
      ++i;
    } else {
      out.append(text + i, n);
      i += n;
    }
  }
  return out;
}

bool stringIsUtf8(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // getString gives the text with its length, so zero bytes inside it are checked too. It returns
  // false when there is no string to read, which counts as valid.
  return !value.getString(&begin, &end) || IsUtf8(begin, static_cast<size_t>(end - begin));
}

// A copy of `value` whose texts are all UTF-8.
Json::Value withUtf8Texts(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return Json::Value(replaceNonUtf8(begin, static_cast<size_t>(end - begin)));
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(withUtf8Texts(item));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = it.name();
      out[replaceNonUtf8(name.data(), name.size())] = withUtf8Texts(*it);
    }
    return out;
  }
  return value;
}

// jsoncpp's first error ("* Line L, Column C\n  MESSAGE\n...") as "MESSAGE at line L column C".
// A quoted piece of the text (a number it could not take, a duplicate name) is left out.
std::string describeJsonError(const std::string& errors) {
  int line = 0;
  int column = 0;
  // Both numbers stay 0 when the report does not open in this form.
  std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column);
  std::string message;
  size_t nl = errors.find('\n');
  if (nl != std::string::npos) {
    size_t from = errors.find_first_not_of(' ', nl + 1);
    size_t to = errors.find('\n', from == std::string::npos ? nl + 1 : from);
    // When no newline follows the message, `to` is npos and substr simply runs to the end of the
    // text.
    if (from != std::string::npos) message = errors.substr(from, to - from);
  }
  std::string cleaned;
  for (size_t i = 0; i < message.size(); ++i) {
    size_t close = message[i] == '\'' ? message.find('\'', i + 1) : std::string::npos;
    if (close != std::string::npos && close > i + 2) {
      cleaned += "'...'";
      i = close;
    } else {
      cleaned += message[i];
    }
  }
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  // These comparisons match whole messages, so they work only after the quoted piece was replaced
  // and the closing full stop removed.
  if (cleaned == "'...' is not a number") cleaned = "a number out of range";
  if (cleaned == "Duplicate key: '...'") cleaned = "a member name given twice";
  if (cleaned.empty()) cleaned = "syntax error";
  cleaned = PrintableName(cleaned.substr(0, 120));
  return cleaned + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Reply HostErrorReply(HostError code, const std::string& sentence) {
  Reply reply;
  reply.httpStatus = HostErrorStatus(code);
  // Assigning a member turns the null body into an object. Module errors in dispatch use the same
  // layout, so a client reads both kinds alike.
  reply.body["success"] = false;
  reply.body["error"]["code"] = static_cast<int>(code);
  reply.body["error"]["data"] = sentence;
  return reply;
}

Reply HostErrorReply(HostError code) { return HostErrorReply(code, generalSentence(code)); }

std::string JsonLine(const Json::Value& value) {
  // One writer and stream per thread: making them costs more than writing a reply.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  thread_local std::ostringstream out;
  // The stream is reused: str() empties the text of the previous reply and clear() resets its
  // error flags. Without the first, replies would pile up in one line.
  out.str(std::string());
  out.clear();
  // The copy with repaired texts is made only when a bad byte was found; otherwise the value is
  // written as it is.
  if (!TextsAreUtf8(value)) {
    writer->write(withUtf8Texts(value), &out);
  } else {
    writer->write(value, &out);
  }
  return out.str();
}

std::string PrintableName(const std::string& text) {
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '?';
  }
  // The dots mark a cut name and come on top of the 64 characters.
  if (text.size() > kMax) out += "...";
  return out;
}

// `badAt` may be null. It is set on failure alone, to the offset from 0 where the bad sequence
// starts: for "ab" followed by a cut-off e2 82 it is 2.
bool IsUtf8(const char* text, size_t size, size_t* badAt) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < size;) {
    // ASCII runs are the common case.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8Sequence(p + i, size - i);
    if (n == 0) {
      if (badAt != nullptr) *badAt = i;
      return false;
    }
    i += n;
  }
  return true;
}

// Walks arrays and objects recursively and stops at the first bad text. Numbers, booleans and null
// hold no text and pass.
bool TextsAreUtf8(const Json::Value& value) {
  if (value.isString()) return stringIsUtf8(value);
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (!TextsAreUtf8(item)) return false;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      if (!IsUtf8(name, static_cast<size_t>(end - name)) || !TextsAreUtf8(*it)) return false;
    }
  }
  return true;
}

ClientJson ReadClientJson(const std::string& text, Json::Value* out, std::string* why) {
  size_t badAt = 0;
  // Raw bytes are checked before parsing, so the reader sees valid UTF-8 only and the message can
  // give the byte's place, counted from 1.
  if (!IsUtf8(text.data(), text.size(), &badAt)) {
    *why = "not valid UTF-8 at byte " + std::to_string(badAt + 1);
    return ClientJson::kNotUtf8;
  }
  // A bare word (form fields carry "api" and "method" so) that opens with a letter no JSON
  // value starts with: answered as the reader answers it, without the reader, whose error
  // report costs more than the rest of a "get".
  const char first = text.empty() ? '\0' : text[0];
  if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) && first != 't' &&
      first != 'f' && first != 'n') {
    *why = "Syntax error: value, object or array expected at line 1 column 1";
    return ClientJson::kInvalid;
  }
  // One reader per thread: building one costs more than parsing a request. Each parse
  // starts afresh, also after one that threw.
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    // strictMode fills in the whole set of settings, so the two changes below must follow it.
    // Turning strictRoot off lets a bare number or string be the whole text.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    builder["stackLimit"] = kJsonDepthLimit;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), out, &errors)) {
      *why = describeJsonError(errors);
      return ClientJson::kInvalid;
    }
  } catch (const std::exception& e) {
    *out = Json::Value();
    // The reader throws when the nesting passes its stack limit.
    if (std::strstr(e.what(), "stackLimit") == nullptr) {
      *why = "cannot be read";
      return ClientJson::kInvalid;
    }
    *why = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels";
    return ClientJson::kTooDeep;
  }
  // An escape such as \udc00 decodes to a surrogate, which UTF-8 has no form for.
  if (!TextsAreUtf8(*out)) {
    *out = Json::Value();
    *why = "not valid UTF-8: an escape gives a lone surrogate";
    return ClientJson::kNotUtf8;
  }
  return ClientJson::kValid;
}

// ---- dispatch -------------------------------------------------------------------------

std::string ModuleRegistry::Missing(const std::string& api, int version,
                                    const std::string& method) const {
  // INT_MIN and the empty method name form the smallest key an API can have, so lower_bound lands
  // on the API's first method if it has one. With "A.B" version 1 loaded, asking for version 2
  // passes this test and fails the next.
  auto it = methods_.lower_bound(Key{api, INT_MIN, std::string()});
  if (it == methods_.end() || std::get<0>(it->first) != api) {
    return "no such API \"" + PrintableName(api) + "\"";
  }
  it = methods_.lower_bound(Key{api, version, std::string()});
  if (it == methods_.end() || std::get<0>(it->first) != api || std::get<1>(it->first) != version) {
    // At this point `api` equals a name that a loaded module registered, so it is printed as it
    // is; names still unknown go through PrintableName.
    return "API " + api + " has no version " + std::to_string(version);
  }
  return "no method \"" + PrintableName(method) + "\" in " + api + " version " +
         std::to_string(version);
}

Reply ModuleRegistry::Dispatch(const std::string& api, int version, const std::string& method,
                               Json::Value params) const {
  try {
    // The inner function deals with what a check or handler throws; this outer layer catches
    // standard exceptions from building the reply, so that such a failure costs one request and
    // still gets an answer.
    return dispatch(api, version, method, std::move(params));
  } catch (const std::exception& e) {
    // Only the host's own handling of the reply is left here (the JSON library, memory).
    syslog(LOG_ERR, "a request failed inside the host: %s", e.what());
  }
  return HostErrorReply(kHostInternalError);
}

Reply ModuleRegistry::dispatch(const std::string& api, int version, const std::string& method,
                               Json::Value params) const {
  // Tested before the lookup, so parameters of the wrong type give 400 even when the method does
  // not exist.
  if (!params.isObject()) return HostErrorReply(kHostBadRequest, "\"params\" must be an object");
  const MethodBinding* binding = Find(api, version, method);
  if (binding == nullptr) return HostErrorReply(kHostNoSuchMethod, Missing(api, version, method));

  // A lambda, so the name is put together only on the paths that log a failure.
  auto name = [&] { return describe(Key{api, version, method}); };
  APIRequest request;
  HostAccess::SetParams(request, std::move(params));
  APIResponse response;
  // Held by pointer because a DownloadReply cannot be copied; a file reply takes it over below,
  // and otherwise it is destroyed on return.
  auto download = std::make_unique<DownloadReply>();
  try {
    bool accepted = binding->check(&request, &response);
    // When the check declines, the handler is skipped and the outcome that the check recorded
    // becomes the reply. A check that declines without recording one ends in the "no reply" error.
    if (accepted) {
      // Bound for the handler alone: the check runs before it, and the scope ends on return or
      // throw, so the thread is not left pointing at this request's download.
      DownloadScope scope(download.get());
      binding->handler(&request, &response);
    }
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s failed inside: %s", name().c_str(), e.what());
    // The exception's text goes to the log and the client gets the general sentence.
    return HostErrorReply(kHostInternalError);
  } catch (...) {
    syslog(LOG_ERR, "%s failed inside: unknown exception", name().c_str());
    return HostErrorReply(kHostInternalError);
  }

  Outcome outcome = HostAccess::TakeOutcome(response);
  bool output = HostAccess::OutputEnabled(response);
  // A recorded outcome wins over an opened download. A file is sent when there is no outcome or
  // the response's output is switched off.
  if (output && outcome.kind != Outcome::None) {
    Reply reply;
    if (outcome.kind == Outcome::Success) {
      reply.body["success"] = true;
      reply.body["data"] = std::move(outcome.data);
    } else {
      reply.body["success"] = false;
      // The module's code goes into the body while httpStatus keeps its default of 200; other
      // statuses come from HostErrorReply.
      reply.body["error"]["code"] = outcome.code;
      reply.body["error"]["data"] = std::move(outcome.data);
    }
    return reply;
  }
  // -1 means that no file was opened; 0 is a valid descriptor, hence the comparison with zero
  // included.
  if (download->fd >= 0) {
    Reply reply;
    reply.download = std::move(download);
    return reply;
  }
  syslog(LOG_ERR, "%s gave no reply", name().c_str());
  return HostErrorReply(kHostInternalError, "the method gave no reply (see the system log)");
}

Reply ModuleRegistry::DispatchEnvelope(const Json::Value& envelope) const {
  if (!envelope.isObject()) return HostErrorReply(kHostBadRequest, "the request must be a JSON object");
  // find returns null for an absent member and adds nothing to the envelope, so "missing" and
  // "wrong type" can be told apart below.
  auto member = [&envelope](const char* key) { return envelope.find(key, key + strlen(key)); };
  const Json::Value* api = member("api");
  const Json::Value* version = member("version");
  const Json::Value* method = member("method");
  const Json::Value* params = member("params");
  if (api == nullptr) return HostErrorReply(kHostBadRequest, "\"api\" is missing");
  if (!api->isString()) return HostErrorReply(kHostBadRequest, "\"api\" must be a string");
  if (version == nullptr) return HostErrorReply(kHostBadRequest, "\"version\" is missing");
  // jsoncpp counts a real number with a whole value as an integer, so 1.0 is taken as version 1,
  // while 1.5, "1" and values outside the int range are refused.
  if (version->isBool() || !version->isInt()) {
    return HostErrorReply(kHostBadRequest, "\"version\" must be an integer");
  }
  if (method == nullptr) return HostErrorReply(kHostBadRequest, "\"method\" is missing");
  if (!method->isString()) return HostErrorReply(kHostBadRequest, "\"method\" must be a string");
  // Absent "params" means no parameters and becomes an empty object. An explicit null is passed on
  // as it is and refused by dispatch, because it is not an object.
  return Dispatch(api->asString(), version->asInt(), method->asString(),
                  params != nullptr ? *params : Json::Value(Json::objectValue));
}

}  // namespace VEXO
