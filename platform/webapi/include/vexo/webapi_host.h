// The host's side of the web API objects: filling a request, reading the outcome of a
// response, and collecting a download for the request that a thread is serving.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "host/webapi.h"

namespace VEXO {

// What a handler's APIDownload objects produce for one request.
struct DownloadReply {
  std::vector<std::pair<std::string, std::string>> headers;
  int fd = -1;       // the body, open for reading; owned by the reply
  std::string path;  // the path it was opened from, for messages
  DownloadReply() = default;
  DownloadReply(const DownloadReply&) = delete;
  DownloadReply& operator=(const DownloadReply&) = delete;
  ~DownloadReply();
};

// Binds a DownloadReply to the calling thread while a handler runs.
class DownloadScope {
 public:
  explicit DownloadScope(DownloadReply* reply);
  DownloadScope(const DownloadScope&) = delete;
  DownloadScope& operator=(const DownloadScope&) = delete;
  ~DownloadScope();

 private:
  DownloadReply* previous_;
};

// The outcome that a response recorded.
// A response asked to keep its success's data as text (HostAccess::KeepDataAsText) holds
// that text, as the given writer writes it, in `dataText`, and `data` stays null.
struct Outcome {
  enum Kind { None, Success, Error };
  Kind kind = None;
  int code = 0;
  Json::Value data;
  bool hasDataText = false;
  std::string dataText;
};

// What a check asked of a request while it was probed: every parameter it fetched, in
// the order it fetched them. A probed request answers every fetch "present and valid" and
// every APIValidator::IsBelong "yes" (recording the allowed values), so a check that walks
// its rules walks them all, and runs no validator of its own.
struct ProbedParam {
  enum Type { Any, Bool, Int, String };
  std::string name;
  Type type = Any;  // Any: read with GetParam, whose value the check judges itself
  bool required = false;
  Json::Value allowed;  // the allowed strings (an array), or null for any value
};
struct ParamProbe {
  std::deque<ProbedParam> params;  // a deque: a fetched parameter keeps its record's address
  // The parameter of that name, recorded at its first fetch.
  ProbedParam& Record(const std::string& name, ProbedParam::Type type, bool required);
};

class HostAccess {
 public:
  // The request's parameters; `params` must be a JSON object.
  static void SetParams(APIRequest& request, Json::Value params);
  static const Json::Value& Params(const APIRequest& request);
  // Makes `request` a probe that records into `probe` (which outlives it).
  static void SetProbe(APIRequest& request, ParamProbe* probe);

  // How a success's data becomes text: appends the value's JSON text to `out`.
  using DataWriter = void (*)(const Json::Value& value, std::string* out);
  // Makes `response` write the data of a success with `writer` at SetSuccess instead of
  // copying the value, for a caller that only writes the reply.
  static void KeepDataAsText(APIResponse& response, DataWriter writer);
  static Outcome GetOutcome(const APIResponse& response);
  // The outcome, moved out of the response (which then holds none).
  static Outcome TakeOutcome(APIResponse& response);
  static bool OutputEnabled(const APIResponse& response);
  // The reply that the calling thread's downloads go to, or nullptr.
  static DownloadReply* CurrentDownload();
};

}  // namespace VEXO
