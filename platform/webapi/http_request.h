// One request as the HTTP host holds it from its headers to its access-log line, and the
// reading of its body: a JSON text, url-encoded or multipart form fields, an uploaded file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <microhttpd.h>

#include "http_deadlines.h"
#include "http_files.h"
#include "http_methods.h"
#include "vexo/cancel.h"
#include "vexo/webapi_loader.h"

namespace VEXO {
namespace http {

// Limits of a request's body.
constexpr size_t kBodyLimit = 64 * 1024;                       // JSON or form body
constexpr size_t kUploadLimit = 1024 * 1024;                   // the uploaded file
constexpr size_t kMultipartLimit = kUploadLimit + kBodyLimit;  // a whole multipart body

// What every request of one serving host shares.
struct Host {
  const ModuleRegistry* registry = nullptr;
  DeadlineWatch* watch = nullptr;
  MethodThreads* methods = nullptr;
  unsigned idleSeconds = 0;
  std::string token;
  std::string uploadDir;               // the private directory of this run
  const UploadDir* uploads = nullptr;  // its owner, which removes what dead ones left
  std::string webRoot;                 // the settings page's files
  int tlsPort = 0;                     // the HTTPS port; 0: no HTTPS
  // The device's names, its host name first: an HTTPS redirect names one of them (or the
  // address the client connected to), never the client's Host text.
  std::vector<std::string> deviceNames;
};

// An uploaded file, removed when the request is done with it.
struct UploadFile {
  std::string path;
  int fd = -1;
  size_t size = 0;
  void Remove();
  ~UploadFile() { Remove(); }
};

// Whether a url-encoded body is made of NAME=VALUE fields, watched as it streams in. A JSON
// text sent with a form's content type (curl -d without -H) is the usual way to miss.
struct FormShape {
  bool started = false;
  bool sawEquals = false;
  size_t fieldBytes = 0;
  bool bad = false;
  void Feed(const char* data, size_t size);
  bool Bad() const { return bad || (fieldBytes > 0 && !sawEquals); }
};

struct RequestState {
  Host* host = nullptr;
  Tracked* tracked = nullptr;
  Clock::time_point start = Clock::now();
  std::string target;      // the request target as it came: path and query, undecoded
  bool headersIn = false;  // the access handler has been called (the header block is in)
  std::string httpMethod;
  bool isEntry = false;
  bool isForm = false;
  bool isUrlEncoded = false;
  FormShape shape;
  bool replied = false;
  int status = 0;
  size_t replyBytes = 0;
  HostError failure = kHostInternalError;  // valid when failed
  std::string failureText;
  bool failed = false;
  size_t received = 0;
  size_t limit = kBodyLimit;
  std::string body;  // the JSON body
  MHD_PostProcessor* post = nullptr;
  std::map<std::string, std::string> fields;
  std::string currentField;
  UploadFile upload;
  std::string apiLogged = "-";
  std::string methodLogged = "-";
  int versionLogged = 0;
  // A method handed to a method thread: its request, its reply once it has run, and the
  // token that the client's going away trips. A request either runs and is answered (unless
  // its client goes while it runs) or never runs: `notRun` says why it did not.
  enum class NotRun { kNo, kClientGone, kStopping };
  bool handedOver = false;
  NotRun notRun = NotRun::kNo;
  bool longPlace = false;  // holds one of the long methods' places
  Json::Value envelope;
  Reply reply;
  std::unique_ptr<vexo::CancelToken> cancel;
  ~RequestState() {
    if (post != nullptr) MHD_destroy_post_processor(post);
  }
  // Records the request's first fault; the rest of its body is read and dropped.
  void Fail(HostError code, const std::string& sentence) {
    if (!failed) {
      failure = code;
      failureText = sentence;
    }
    failed = true;
  }
};

// libmicrohttpd's post-processor callback (the request state as its closure): form fields
// into `fields`, the file part into the request's upload file.
MHD_Result PostIterator(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                        const char* contentType, const char* transferEncoding, const char* data,
                        uint64_t off, size_t size);

// Builds {"api", "version", "method", "params"} from the received body; false with the
// fault's sentence in `why` when the body cannot make one.
bool BuildEnvelope(RequestState* state, Json::Value* envelope, std::string* why);

// The sentence of a body over its limit.
std::string TooLarge(const RequestState* state);

}  // namespace http
}  // namespace VEXO
