// The host's side of the web API objects: filling a request, reading the outcome of a
// response, and collecting a download for the request that a thread is serving.
#pragma once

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
struct Outcome {
  enum Kind { None, Success, Error };
  Kind kind = None;
  int code = 0;
  Json::Value data;
};

class HostAccess {
 public:
  // The request's parameters; `params` must be a JSON object.
  static void SetParams(APIRequest& request, Json::Value params);
  static const Json::Value& Params(const APIRequest& request);

  static Outcome GetOutcome(const APIResponse& response);
  // The outcome, moved out of the response (which then holds none).
  static Outcome TakeOutcome(APIResponse& response);
  static bool OutputEnabled(const APIResponse& response);
  // The reply that the calling thread's downloads go to, or nullptr.
  static DownloadReply* CurrentDownload();
};

}  // namespace VEXO
