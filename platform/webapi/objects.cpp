// The host objects that handlers and checks use: request, typed parameter, validator,
// JSON text, response and download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <json/reader.h>
#include <json/value.h>

#include "host/webapi.h"
#include "vexo/webapi_host.h"

namespace VEXO {

// ---- typed parameters -------------------------------------------------------------

template <typename T>
struct APIParameter<T>::Impl {
  // Together with invalid this tells three failures apart from success: a missing required
  // parameter is unset and invalid, a present one that does not convert or pass its validator is
  // set and invalid, and a missing optional one is neither.
  bool set = false;
  bool invalid = false;
  T value{};
  // Stays null for an ordinary request. IsBelong tests it to choose between recording a list and
  // judging a value.
  ProbedParam* probed = nullptr;  // a probed request's record of this parameter
};

template <typename T>
APIParameter<T>::APIParameter() : impl_(new Impl) {}
// The copy gets an Impl of its own, so its flags and value are independent, but the probed pointer
// is copied as it stands: both parameters then refer to the same probe record.
template <typename T>
APIParameter<T>::APIParameter(const APIParameter& other) : impl_(new Impl(*other.impl_)) {}
template <typename T>
APIParameter<T>& APIParameter<T>::operator=(const APIParameter& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}
template <typename T>
APIParameter<T>::~APIParameter() = default;
template <typename T>
bool APIParameter<T>::IsSet() const {
  return impl_->set;
}
template <typename T>
bool APIParameter<T>::IsInvalid() const {
  return impl_->invalid;
}

// The member templates are defined in this source file, so each type that callers use must be
// instantiated here. A parameter of a further type would fail to link without its own line.
template class APIParameter<bool>;
template class APIParameter<int>;
template class APIParameter<std::string>;

// ---- request ------------------------------------------------------------------------

struct APIRequest::Impl {
  Json::Value params{Json::objectValue};
  ParamProbe* probe = nullptr;
};

// Keeps one record per name and merges repeated fetches into it. An untyped fetch of "port"
// records Any and optional; a later required int fetch turns that record into Int and required.
// Once a definite type is recorded, another one does not replace it, and required is never taken
// back.
ProbedParam& ParamProbe::Record(const std::string& name, ProbedParam::Type type, bool required) {
  for (ProbedParam& p : params) {
    if (p.name != name) continue;
    if (p.type == ProbedParam::Any) p.type = type;
    p.required = p.required || required;
    return p;
  }
  params.push_back(ProbedParam{name, type, required, Json::Value()});
  return params.back();
}

APIRequest::APIRequest() : impl_(new Impl) {}
APIRequest::~APIRequest() = default;

// Looks the name up by its byte range and inserts nothing. A member that is present with the value
// null is returned as null; the default stands in only for an absent member. Under a probe the
// name is recorded, yet the answer still comes from params, unlike in the typed fetches.
Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  if (impl_->probe != nullptr) impl_->probe->Record(name, ProbedParam::Any, false);
  const Json::Value* found = impl_->params.find(name.data(), name.data() + name.size());
  return found != nullptr ? *found : defaultValue;
}

namespace {

// The host's type rules: a boolean is a JSON boolean, an integer a JSON number with an
// integral value that fits a 32-bit signed int, a string a JSON string.
bool convert(const Json::Value& v, bool* out) {
  if (!v.isBool()) return false;
  *out = v.asBool();
  return true;
}
bool convert(const Json::Value& v, int* out) {
  // isInt judges the value and not its spelling: 514.0 is taken as 514, while 514.5 and 2147483648
  // are refused. Testing first matters because asInt throws on a number out of range.
  if (!v.isNumeric() || v.isBool() || !v.isInt()) return false;
  *out = v.asInt();
  return true;
}
bool convert(const Json::Value& v, std::string* out) {
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

}  // namespace

namespace {

// Sets both flags on every path. The value keeps its default when the parameter is absent or does
// not convert, but a value that converts and is then rejected by the validator is still stored, so
// callers must look at the flags first.
template <typename T>
void fetchInto(const Json::Value& params, const std::string& name,
               APIRequest::PARAM_NECESSITY necessity, bool (*validator)(const T&), bool* set,
               bool* invalid, T* value) {
  const Json::Value* found = params.find(name.data(), name.data() + name.size());
  *set = found != nullptr;
  // Returning here keeps the conversion below from dereferencing null. Absence is a fault only for
  // a required parameter.
  if (found == nullptr) {
    *invalid = necessity == APIRequest::PARAM_REQUIRED;
    return;
  }
  *invalid = !convert(*found, value) || (validator != nullptr && !validator(*value));
}

// Overloads chosen by the pointer's type alone; the pointer is not read. They let probeInto turn
// its T into the matching enum value.
constexpr ProbedParam::Type probedType(const bool*) { return ProbedParam::Bool; }
constexpr ProbedParam::Type probedType(const int*) { return ProbedParam::Int; }
constexpr ProbedParam::Type probedType(const std::string*) { return ProbedParam::String; }

// A probed fetch: recorded, and answered present and valid.
template <typename T>
bool probeInto(ParamProbe* probe, const std::string& name, APIRequest::PARAM_NECESSITY necessity,
               bool* set, T* value, ProbedParam** probed) {
  // False tells the caller that nothing was answered and that it has to run fetchInto on the real
  // parameters.
  if (probe == nullptr) return false;
  *probed = &probe->Record(name, probedType(value), necessity == APIRequest::PARAM_REQUIRED);
  *set = true;
  // Neither the validator nor params is consulted. The value stays at its default (false, 0 or
  // empty) and invalid stays false, so a check goes on to its later parameters and those get
  // recorded too.
  return true;
}

}  // namespace

APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                               bool (*validator)(const bool&)) const {
  APIParameter<bool> p;
  // The pointers passed lead into p's own Impl, so whichever helper answers writes straight into
  // the parameter that is returned.
  if (!probeInto(impl_->probe, name, necessity, &p.impl_->set, &p.impl_->value, &p.impl_->probed)) {
    fetchInto(impl_->params, name, necessity, validator, &p.impl_->set, &p.impl_->invalid,
              &p.impl_->value);
  }
  return p;
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                             bool (*validator)(const int&)) const {
  APIParameter<int> p;
  if (!probeInto(impl_->probe, name, necessity, &p.impl_->set, &p.impl_->value, &p.impl_->probed)) {
    fetchInto(impl_->params, name, necessity, validator, &p.impl_->set, &p.impl_->invalid,
              &p.impl_->value);
  }
  return p;
}

APIParameter<std::string> APIRequest::GetAndCheckString(
    const std::string& name, PARAM_NECESSITY necessity,
    bool (*validator)(const std::string&)) const {
  APIParameter<std::string> p;
  if (!probeInto(impl_->probe, name, necessity, &p.impl_->set, &p.impl_->value, &p.impl_->probed)) {
    fetchInto(impl_->params, name, necessity, validator, &p.impl_->set, &p.impl_->invalid,
              &p.impl_->value);
  }
  return p;
}

// ---- validator and JSON text ----------------------------------------------------------

bool APIValidator::IsBelong(const APIParameter<std::string>& parameter, const Json::Value& array) {
  // For a probed parameter the list is stored in its record instead of being applied. Answering
  // true lets the calling check continue; judging the empty default value would normally end it at
  // the first list.
  if (ProbedParam* probed = parameter.impl_->probed) {
    if (array.isArray()) probed->allowed = array;
    return true;
  }
  // An unusable list refuses the value. A null from ParseJson, for instance, is no array, so a
  // list that failed to parse admits nothing.
  if (!parameter.impl_->set || parameter.impl_->invalid || !array.isArray()) return false;
  for (const Json::Value& item : array) {
    // The comparison is exact, so "UDP" does not match "udp". Items that are not strings are
    // skipped before asString, which throws on arrays and objects.
    if (item.isString() && item.asString() == parameter.impl_->value) return true;
  }
  return false;
}

// Reports failure only as a null value; the reader's error text is dropped.
Json::Value WebAPIUtil::ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Text after the root value is a failure: "[1] x" gives null and not [1].
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      // Returns a fresh value, since a failed parse may have left part of the text's content in
      // value.
      return Json::Value();
    }
  } catch (const std::exception&) {
    return Json::Value();  // nested past the reader's stack limit
  }
  return value;
}

// ---- response -----------------------------------------------------------------------

struct APIResponse::Impl {
  Outcome outcome;
  bool outputEnabled = true;
  HostAccess::DataWriter dataWriter = nullptr;  // set: a success's data is kept as text
};

APIResponse::APIResponse() : impl_(new Impl) {}
APIResponse::~APIResponse() = default;

void APIResponse::SetSuccess(const Json::Value& data) {
  // The first outcome stands. If a handler has recorded a success and its catch block then calls
  // SetError, the success remains.
  if (impl_->outcome.kind != Outcome::None) return;
  impl_->outcome.kind = Outcome::Success;
  if (impl_->dataWriter != nullptr) {
    // The reply is this text: written now, while the handler's value still exists, it
    // costs no copy of the value.
    impl_->outcome.dataText.reserve(384);
    impl_->dataWriter(data, &impl_->outcome.dataText);
    // Marks dataText as the place to read, since data is left unset on this path.
    impl_->outcome.hasDataText = true;
    return;
  }
  impl_->outcome.data = data;
}

// The writer is not used here: an error's data stays a JSON value even when KeepDataAsText was
// called.
void APIResponse::SetError(int code, const Json::Value& data) {
  if (impl_->outcome.kind != Outcome::None) return;
  impl_->outcome.kind = Outcome::Error;
  impl_->outcome.code = code;
  impl_->outcome.data = data;
}

void APIResponse::SetEnableOutput(bool enable) { impl_->outputEnabled = enable; }

// ---- download -------------------------------------------------------------------------

namespace {
// One slot per thread, so downloads being handled on different threads do not see each other's
// reply.
thread_local DownloadReply* tCurrentDownload = nullptr;
}

// The reply owns its descriptor; a negative fd means there is none to close.
DownloadReply::~DownloadReply() {
  if (fd >= 0) ::close(fd);
}

// Remembers the reply that was current and restores it on destruction, so scopes may nest. They
// must end on the same thread, innermost first.
DownloadScope::DownloadScope(DownloadReply* reply) : previous_(tCurrentDownload) {
  tCurrentDownload = reply;
}
DownloadScope::~DownloadScope() { tCurrentDownload = previous_; }

struct APIDownload::Impl {
  DownloadReply* reply = nullptr;
};

// The reply is picked up once, at construction. An object built outside a DownloadScope stays
// detached and its methods return false. The pointer is not owned, so the reply must outlive this
// object.
APIDownload::APIDownload() : impl_(new Impl) { impl_->reply = tCurrentDownload; }
APIDownload::~APIDownload() = default;

bool APIDownload::SetHeader(const std::string& name, const std::string& value) {
  if (impl_->reply == nullptr) return false;
  // Appends without looking for the name, so setting a header twice leaves two entries.
  impl_->reply->headers.emplace_back(name, value);
  return true;
}

bool APIDownload::Output(const std::string& path) {
  if (impl_->reply == nullptr) return false;
  // O_CLOEXEC keeps the descriptor from leaking into programs the process runs while the reply is
  // pending.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  // Checks the opened descriptor rather than the path, so the file judged is the very one handed
  // over. Directories and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // An earlier file is given up only after the new one has passed, so a failed call leaves the
  // previous choice in place.
  if (impl_->reply->fd >= 0) ::close(impl_->reply->fd);
  impl_->reply->fd = fd;
  impl_->reply->path = path;
  return true;
}

// ---- host access ----------------------------------------------------------------------

void HostAccess::SetParams(APIRequest& request, Json::Value params) {
  request.impl_->params = std::move(params);
}
const Json::Value& HostAccess::Params(const APIRequest& request) { return request.impl_->params; }
void HostAccess::SetProbe(APIRequest& request, ParamProbe* probe) { request.impl_->probe = probe; }
// Must be called before the handler runs, because SetSuccess looks at the writer at the moment it
// stores the data.
void HostAccess::KeepDataAsText(APIResponse& response, DataWriter writer) {
  response.impl_->dataWriter = writer;
}
Outcome HostAccess::GetOutcome(const APIResponse& response) { return response.impl_->outcome; }
Outcome HostAccess::TakeOutcome(APIResponse& response) {
  Outcome taken = std::move(response.impl_->outcome);
  // Moving leaves kind as it was, which would block later calls. A fresh Outcome lets the response
  // record again; the writer and the output flag are kept.
  response.impl_->outcome = Outcome();
  return taken;
}
bool HostAccess::OutputEnabled(const APIResponse& response) {
  return response.impl_->outputEnabled;
}
DownloadReply* HostAccess::CurrentDownload() { return tCurrentDownload; }

}  // namespace VEXO
