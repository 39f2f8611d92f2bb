// The HTTP host: libmicrohttpd with its own epoll threads serves POST /webapi/entry,
// authenticates the bearer token, parses JSON, form and multipart bodies and hands each
// request to the module registry. A watch thread closes connections whose request does not
// arrive in time, so that slow or idle clients hold neither a worker nor a connection slot
// for long.
#include "http_host.h"
#include "http_static.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include <json/reader.h>
#include <json/value.h>

namespace VEXO {

namespace {

// Limits of the HTTP host.
constexpr size_t kBodyLimit = 64 * 1024;                 // JSON or form body
constexpr size_t kUploadLimit = 1024 * 1024;             // the uploaded file
constexpr size_t kMultipartLimit = kUploadLimit + kBodyLimit;  // a whole multipart body
constexpr size_t kConnectionMemory = 64 * 1024;          // per connection; bounds the headers
constexpr unsigned kIdleTimeoutSeconds = 10;             // no byte for this long: closed
// Connections cost no worker (epoll) and are closed at their deadline, so the limits only
// bound the memory and descriptors that a flood can take: half of them from one address.
constexpr unsigned kConnectionLimit = 2048;
constexpr rlim_t kSpareFiles = 64;                       // descriptors kept for the rest
constexpr int kListenBacklog = 1024;
constexpr auto kWatchTick = std::chrono::milliseconds(100);
constexpr auto kWatchLogInterval = std::chrono::seconds(10);
constexpr const char* kEntryUrl = "/webapi/entry";
constexpr const char* kUseEntry = "use POST /webapi/entry";
constexpr const char* kDownloadFailed = "the file cannot be sent (see the system log)";
constexpr const char* kFormNotNameValue =
    "a form field is not NAME=VALUE; send a JSON body with Content-Type: application/json";

using Clock = std::chrono::steady_clock;

// ---- small helpers -------------------------------------------------------------------

std::string hexBytes(size_t n) {
  unsigned char raw[64];
  if (n > sizeof raw || RAND_bytes(raw, static_cast<int>(n)) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

// Creates `path` with `mode` and its missing parents with 0755.
bool mkdirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), pos == path.size() ? mode : 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A printable, bounded form of a client-supplied word for the access log.
std::string logWord(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0' && out.size() < 16; ++p) {
    out += (*p > 0x20 && *p < 0x7f) ? *p : '?';
  }
  return out.empty() ? "-" : out;
}

// ---- deadlines --------------------------------------------------------------------------

// Where a connection is in its request.
enum class Phase {
  kHeaders,   // until the access handler first sees the request
  kBody,      // the body is arriving
  kHandling,  // the module runs: no deadline (the module bounds its own work)
  kReplying,  // the reply is queued
};

// One connection, from libmicrohttpd's start notification to its close notification.
struct Tracked {
  int fd = -1;
  Phase phase = Phase::kHeaders;
  Clock::time_point deadline;
  bool expired = false;  // shut down at its deadline
};

// Watches every connection's deadline from a thread of its own and shuts the socket of one
// that passes it; libmicrohttpd then sees the connection end and closes it as any other.
// The close notification comes before libmicrohttpd closes the socket, and both it and the
// watch hold the mutex, so a descriptor shut down is always still that connection's.
class DeadlineWatch {
 public:
  DeadlineWatch(unsigned headerSeconds, unsigned bodySeconds)
      : headers_(std::chrono::seconds(headerSeconds)),
        body_(std::chrono::seconds(bodySeconds)),
        headerSeconds_(headerSeconds),
        bodySeconds_(bodySeconds) {}
  ~DeadlineWatch() { Stop(); }

  void Start() { thread_ = std::thread([this] { run(); }); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Tracked* Add(int fd) {
    auto* t = new Tracked;
    t->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    t->deadline = Clock::now() + headers_;
    bool wasEmpty = tracked_.empty();
    tracked_.insert(t);
    if (wasEmpty) cv_.notify_all();
    return t;
  }
  void Remove(Tracked* t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tracked_.erase(t);
    }
    delete t;
  }
  // Moves `t` to `phase`; its deadline is counted from now.
  void Enter(Tracked* t, Phase phase) {
    if (t == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    t->phase = phase;
    t->deadline = Clock::now() + (phase == Phase::kHeaders ? headers_ : body_);
  }
  bool Expired(const Tracked* t) {
    if (t == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return t->expired;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point lastLog = Clock::now() - kWatchLogInterval;  // the first batch at once
    size_t closed = 0;
    while (!stop_) {
      if (tracked_.empty() && closed == 0) {
        cv_.wait(lock, [this] { return stop_ || !tracked_.empty(); });
      } else {
        cv_.wait_for(lock, kWatchTick);
      }
      Clock::time_point now = Clock::now();
      for (Tracked* t : tracked_) {
        if (t->expired || t->phase == Phase::kHandling || now < t->deadline) continue;
        t->expired = true;
        ::shutdown(t->fd, SHUT_RDWR);
        ++closed;
      }
      // One line for all that a flood brings, at most every few seconds.
      if (closed > 0 && (now - lastLog >= kWatchLogInterval || stop_)) {
        syslog(LOG_NOTICE,
               "closed %zu connections at their deadline (headers within %u s, body and reply "
               "within %u s each)",
               closed, headerSeconds_, bodySeconds_);
        closed = 0;
        lastLog = now;
      }
    }
  }

  const Clock::duration headers_;
  const Clock::duration body_;
  const unsigned headerSeconds_;
  const unsigned bodySeconds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::unordered_set<Tracked*> tracked_;
  bool stop_ = false;
  std::thread thread_;
};

void notifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  auto* watch = static_cast<DeadlineWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socketContext = info != nullptr ? watch->Add(info->connect_fd) : nullptr;
  } else if (*socketContext != nullptr) {
    watch->Remove(static_cast<Tracked*>(*socketContext));
    *socketContext = nullptr;
  }
}

Tracked* trackedOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Tracked*>(info->socket_context) : nullptr;
}

// ---- token ---------------------------------------------------------------------------

// Reads the token, creating the file with a fresh random token (0600) when it is missing.
bool loadToken(const std::string& path, std::string* token) {
  if (!mkdirs(dirName(path), 0700)) {
    syslog(LOG_ERR, "cannot create the directory of the token file %s: %m", path.c_str());
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    std::string fresh = hexBytes(32);
    std::string line = fresh + "\n";
    bool ok = !fresh.empty() && ::write(fd, line.data(), line.size()) ==
                                    static_cast<ssize_t>(line.size());
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      syslog(LOG_ERR, "cannot write the token file %s", path.c_str());
      ::unlink(path.c_str());
      return false;
    }
    syslog(LOG_INFO, "created the token file %s", path.c_str());
  } else if (errno != EEXIST) {
    syslog(LOG_ERR, "cannot create the token file %s: %m", path.c_str());
    return false;
  }
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    syslog(LOG_ERR, "cannot read the token file %s: %m", path.c_str());
    return false;
  }
  // A token that others can read is no secret any more.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    syslog(LOG_ERR, "the token file %s must be a regular file of mode 0600", path.c_str());
    return false;
  }
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) {
    syslog(LOG_ERR, "the token file %s holds no usable token", path.c_str());
    return false;
  }
  *token = text;
  return true;
}

// ---- per-request state -----------------------------------------------------------------

// An uploaded file, removed when the request is done with it.
struct UploadFile {
  std::string path;
  int fd = -1;
  size_t size = 0;
  void Remove() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
  ~UploadFile() { Remove(); }
};

struct Host;

// Whether a url-encoded body is made of NAME=VALUE fields, watched as it streams in. A JSON
// text sent with a form's content type (curl -d without -H) is the usual way to miss.
struct FormShape {
  bool started = false;
  bool sawEquals = false;
  size_t fieldBytes = 0;
  bool bad = false;
  void Feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (!started && (c == '{' || c == '[')) bad = true;
      started = true;
      if (c == '&') {
        if (fieldBytes > 0 && !sawEquals) bad = true;
        fieldBytes = 0;
        sawEquals = false;
      } else {
        ++fieldBytes;
        if (c == '=') sawEquals = true;
      }
    }
  }
  bool Bad() const { return bad || (fieldBytes > 0 && !sawEquals); }
};

struct RequestState {
  Host* host = nullptr;
  Tracked* tracked = nullptr;
  Clock::time_point start = Clock::now();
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
  ~RequestState() {
    if (post != nullptr) MHD_destroy_post_processor(post);
  }
  void Fail(HostError code, const std::string& sentence) {
    if (!failed) {
      failure = code;
      failureText = sentence;
    }
    failed = true;
  }
};

struct Host {
  const ModuleRegistry* registry = nullptr;
  DeadlineWatch* watch = nullptr;
  unsigned idleSeconds = kIdleTimeoutSeconds;
  std::string token;
  std::string uploadDir;  // the private directory of this run
  std::string webRoot;    // the settings page's files
};

// ---- replies ---------------------------------------------------------------------------

bool headerSafe(const std::string& text, bool isName) {
  if (text.empty() && isName) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
    if (isName && (c == ' ' || c == ':')) return false;
  }
  return true;
}

MHD_Result queueJson(MHD_Connection* connection, RequestState* state, const Reply& reply) {
  std::string text = JsonLine(reply.body) + "\n";
  state->replyBytes = text.size();
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), &text[0], MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (reply.httpStatus == 401) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  }
  if (reply.httpStatus == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
  MHD_Result rc = MHD_queue_response(connection, reply.httpStatus, response);
  MHD_destroy_response(response);
  state->replied = true;
  state->status = reply.httpStatus;
  return rc;
}

MHD_Result queueHostError(MHD_Connection* connection, RequestState* state, HostError code,
                          const std::string& sentence) {
  return queueJson(connection, state, HostErrorReply(code, sentence));
}

MHD_Result queueHostError(MHD_Connection* connection, RequestState* state, HostError code) {
  return queueJson(connection, state, HostErrorReply(code));
}

MHD_Result queueDownload(MHD_Connection* connection, RequestState* state, Reply& reply) {
  DownloadReply& file = *reply.download;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    syslog(LOG_ERR, "download of %s: %m", file.path.c_str());
    return queueHostError(connection, state, kHostInternalError, kDownloadFailed);
  }
  for (const auto& [name, value] : file.headers) {
    if (!headerSafe(name, true) || !headerSafe(value, false)) {
      syslog(LOG_ERR, "download of %s: a handler set a malformed header", file.path.c_str());
      return queueHostError(connection, state, kHostInternalError, kDownloadFailed);
    }
  }
  MHD_Response* response = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), file.fd);
  if (response == nullptr) return queueHostError(connection, state, kHostInternalError, kDownloadFailed);
  file.fd = -1;  // the response owns it now
  for (const auto& [name, value] : file.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  state->replied = true;
  state->status = MHD_HTTP_OK;
  state->replyBytes = static_cast<size_t>(st.st_size);
  return rc;
}

// ---- body parsing ------------------------------------------------------------------------

MHD_Result postIterator(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char*, const char*, const char* data, uint64_t off, size_t size) {
  auto* state = static_cast<RequestState*>(cls);
  if (key == nullptr) return MHD_YES;
  std::string name = key;
  if (filename != nullptr) {
    if (name != "file") {
      state->Fail(kHostBadRequest, "the file part must be named \"file\"");
      return MHD_NO;
    }
    UploadFile& up = state->upload;
    if (off == 0 && up.path.empty()) {
      up.path = state->host->uploadDir + "/" + hexBytes(16);
      up.fd = ::open(up.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (up.fd < 0) {
        syslog(LOG_ERR, "cannot store an upload in %s: %m", state->host->uploadDir.c_str());
        up.path.clear();
        state->Fail(kHostInternalError, "the upload cannot be stored (see the system log)");
        return MHD_NO;
      }
    } else if (off == 0 || up.fd < 0) {
      state->Fail(kHostBadRequest, "send one file part only");
      return MHD_NO;
    }
    if (up.size + size > kUploadLimit) {
      state->Fail(kHostRequestTooLarge, "the uploaded file is over its limit of 1 MiB");
      return MHD_NO;
    }
    for (size_t done = 0; done < size;) {
      ssize_t w = ::write(up.fd, data + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        syslog(LOG_ERR, "cannot store an upload in %s: %m", state->host->uploadDir.c_str());
        state->Fail(kHostInternalError, "the upload cannot be stored (see the system log)");
        return MHD_NO;
      }
      done += static_cast<size_t>(w);
    }
    up.size += size;
    return MHD_YES;
  }
  if (off == 0 || name != state->currentField) state->fields[name].clear();
  state->currentField = name;
  state->fields[name].append(data, size);
  return MHD_YES;
}

// Builds {"api", "version", "method", "params"} from the received body; false with the
// fault's sentence in `why` when the body cannot make one.
bool buildEnvelope(RequestState* state, Json::Value* envelope, std::string* why) {
  if (!state->isForm) {
    Json::Value parsed;
    std::string reading;
    switch (ReadClientJson(state->body, &parsed, &reading)) {
      case ClientJson::kValid: break;
      case ClientJson::kNotUtf8: *why = "body is " + reading; return false;
      case ClientJson::kInvalid:
      case ClientJson::kTooDeep: *why = "body is not JSON: " + reading; return false;
    }
    if (!parsed.isObject()) {
      *why = "body is not a JSON object";
      return false;
    }
    *envelope = std::move(parsed);
    if (!envelope->isMember("params")) (*envelope)["params"] = Json::Value(Json::objectValue);
    if (!(*envelope)["params"].isObject()) {
      *why = "\"params\" must be an object";
      return false;
    }
  } else {
    Json::Value params(Json::objectValue);
    for (const auto& [name, text] : state->fields) {
      if (!IsUtf8(name.data(), name.size())) {
        *why = "a form field name is not valid UTF-8";
        return false;
      }
      const std::string field = "form field \"" + PrintableName(name) + "\" is ";
      Json::Value value;
      std::string reading;
      switch (ReadClientJson(text, &value, &reading)) {
        case ClientJson::kValid: break;
        case ClientJson::kInvalid: value = text; break;  // a bare word is a string
        case ClientJson::kTooDeep:
        case ClientJson::kNotUtf8: *why = field + reading; return false;
      }
      if (name == "api" || name == "version" || name == "method") {
        (*envelope)[name] = value;
      } else {
        params[name] = value;
      }
    }
    (*envelope)["params"] = params;
  }
  // Only the host names a file on the device: a client's "upload_crt_tmp" is dropped.
  (*envelope)["params"].removeMember("upload_crt_tmp");
  if (!state->upload.path.empty()) (*envelope)["params"]["upload_crt_tmp"] = state->upload.path;
  return true;
}

// ---- the access handler -----------------------------------------------------------------

bool authenticated(MHD_Connection* connection, const std::string& token) {
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (header == nullptr || strncasecmp(header, "Bearer ", 7) != 0) return false;
  std::string given = header + 7;
  while (!given.empty() && given.front() == ' ') given.erase(0, 1);
  while (!given.empty() && given.back() == ' ') given.pop_back();
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string tooLarge(const RequestState* state) {
  return state->limit == kMultipartLimit ? "the multipart body is over its limit of 1088 KiB"
                                         : "the body is over its limit of 64 KiB";
}

bool startsWithNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

MHD_Result firstCall(Host* host, MHD_Connection* connection, RequestState* state,
                     const char* url, const char* method) {
  state->httpMethod = logWord(method);
  state->isEntry = strcmp(url, kEntryUrl) == 0;
  if (!state->isEntry) {
    // The settings page's files need no token: they hold nothing of the device's.
    MHD_Result rc = MHD_NO;
    if (QueueStaticReply(connection, host->webRoot, url, method, &rc, &state->status)) {
      state->replied = true;
      return rc;
    }
    return queueHostError(connection, state, kHostNoSuchMethod, kUseEntry);
  }
  if (strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    return queueHostError(connection, state, kHostMethodNotAllowed, kUseEntry);
  }
  if (!authenticated(connection, host->token)) {
    return queueHostError(connection, state, kHostNotAuthenticated);
  }
  const char* type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  bool multipart = startsWithNoCase(type, MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA);
  bool form = startsWithNoCase(type, MHD_HTTP_POST_ENCODING_FORM_URLENCODED);
  state->limit = multipart ? kMultipartLimit : kBodyLimit;
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr && strtoull(length, nullptr, 10) > state->limit) {
    return queueHostError(connection, state, kHostRequestTooLarge, tooLarge(state));
  }
  if (multipart || form) {
    state->isForm = true;
    state->isUrlEncoded = form;
    state->post = MHD_create_post_processor(connection, 16 * 1024, postIterator, state);
    if (state->post == nullptr) {
      return queueHostError(connection, state, kHostBadRequest,
                            "the multipart body has no boundary in its Content-Type");
    }
  }
  return MHD_YES;
}

MHD_Result finalCall(Host* host, MHD_Connection* connection, RequestState* state) {
  if (state->post != nullptr) {
    MHD_Result complete = MHD_destroy_post_processor(state->post);
    state->post = nullptr;
    if (complete != MHD_YES) state->Fail(kHostBadRequest, "the form body is cut short or malformed");
  }
  // The shape of the fields names the fault better than what came of parsing them.
  if (state->isUrlEncoded && state->shape.Bad()) {
    state->failed = false;
    state->Fail(kHostBadRequest, kFormNotNameValue);
  }
  if (state->upload.fd >= 0) {
    ::close(state->upload.fd);
    state->upload.fd = -1;
  }
  if (state->failed) return queueHostError(connection, state, state->failure, state->failureText);
  Json::Value envelope(Json::objectValue);
  std::string why;
  if (!buildEnvelope(state, &envelope, &why)) {
    return queueHostError(connection, state, kHostBadRequest, why);
  }
  Reply reply = host->registry->DispatchEnvelope(envelope);
  if (reply.httpStatus != 404 && reply.httpStatus != 400) {
    // Known method: its names are the module's, safe to log.
    state->apiLogged = envelope["api"].asString();
    state->methodLogged = envelope["method"].asString();
    state->versionLogged = envelope["version"].asInt();
  }
  state->upload.Remove();  // the handler has returned
  if (reply.IsDownload()) return queueDownload(connection, state, reply);
  return queueJson(connection, state, reply);
}

MHD_Result accessHandler(void* cls, MHD_Connection* connection, const char* url,
                         const char* method, const char*, const char* data, size_t* dataSize,
                         void** conCls) {
  auto* host = static_cast<Host*>(cls);
  auto* state = static_cast<RequestState*>(*conCls);
  if (state == nullptr) {
    state = new RequestState;
    state->host = host;
    state->tracked = trackedOf(connection);
    *conCls = state;
    // The headers are in: the body's deadline starts.
    host->watch->Enter(state->tracked, Phase::kBody);
    MHD_Result rc = firstCall(host, connection, state, url, method);
    if (state->replied) host->watch->Enter(state->tracked, Phase::kReplying);
    return rc;
  }
  if (state->replied) {
    *dataSize = 0;
    return MHD_YES;
  }
  if (*dataSize == 0) {
    // The module may take its time: neither the deadline nor the idle timeout runs meanwhile
    // (a timeout set again counts from now).
    host->watch->Enter(state->tracked, Phase::kHandling);
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    MHD_Result rc;
    try {
      rc = finalCall(host, connection, state);
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "request failed inside the host: %s", e.what());
      rc = state->replied ? MHD_NO : queueHostError(connection, state, kHostInternalError);
    }
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, host->idleSeconds);
    host->watch->Enter(state->tracked, Phase::kReplying);
    return rc;
  }
  size_t size = *dataSize;
  *dataSize = 0;
  state->received += size;
  // Only a body sent without a length gets over its limit here; there is no answering it.
  if (state->received > state->limit) return MHD_NO;
  if (state->isUrlEncoded) state->shape.Feed(data, size);
  if (state->failed) return MHD_YES;  // discard the rest; the fault is answered at the end
  if (state->post != nullptr) {
    if (MHD_post_process(state->post, data, size) != MHD_YES) {
      state->Fail(kHostBadRequest, "the form body is malformed");
    }
  } else {
    state->body.append(data, size);
  }
  return MHD_YES;
}

void requestCompleted(void* cls, MHD_Connection* connection, void** conCls,
                      MHD_RequestTerminationCode toe) {
  auto* host = static_cast<Host*>(cls);
  Tracked* tracked = trackedOf(connection);
  bool expired = host->watch->Expired(tracked);
  // A kept-alive connection waits for its next request's headers.
  host->watch->Enter(tracked, Phase::kHeaders);
  auto* state = static_cast<RequestState*>(*conCls);
  if (state == nullptr) return;
  *conCls = nullptr;
  char peer[INET6_ADDRSTRLEN] = "-";
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr) {
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, peer, sizeof peer);
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, peer,
                sizeof peer);
    }
  }
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->start).count());
  std::string status = state->replied ? std::to_string(state->status) : "-";
  const char* ending = toe == MHD_REQUEST_TERMINATED_COMPLETED_OK ? ""
                       : expired ? " (closed at its deadline)"
                                 : " (connection lost)";
  syslog(LOG_INFO, "access %s %s %s %s %s %d %s, request body %zu bytes, reply %zu bytes, %ld ms%s",
         peer, state->httpMethod.c_str(), state->isEntry ? kEntryUrl : "-", status.c_str(),
         state->apiLogged.c_str(), state->versionLogged, state->methodLogged.c_str(),
         state->received, state->replyBytes, ms, ending);
  delete state;
}

void mhdLog(void*, const char* format, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  syslog(LOG_WARNING, "http: %s", text);
}

// A listening socket on HOST:PORT ("[::1]:PORT" for IPv6); -1 on failure.
int listenOn(const std::string& listen, int* boundPort) {
  std::string hostPart;
  int portNumber = 0;
  std::string why;
  if (!ParseListen(listen, &hostPart, &portNumber, &why)) {
    errno = EINVAL;
    return -1;
  }
  std::string portPart = std::to_string(portNumber);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(hostPart.c_str(), portPart.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *boundPort = addr.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// The connection limit that the descriptors allow: the soft limit is raised as far as the
// connections need (not further: children inherit it).
unsigned connectionLimit() {
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kConnectionLimit;
  const rlim_t wanted = kConnectionLimit + kSpareFiles;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    struct rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return kConnectionLimit;
  unsigned fit = files.rlim_cur > 2 * kSpareFiles ? static_cast<unsigned>(files.rlim_cur - kSpareFiles)
                                                  : static_cast<unsigned>(files.rlim_cur / 2);
  syslog(LOG_WARNING, "open files are limited to %llu: at most %u connections",
         static_cast<unsigned long long>(files.rlim_cur), fit);
  return std::max(fit, 1u);
}

bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "%d\n", port) > 0;
  if (std::fclose(f) != 0) ok = false;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The private upload directory of one run, removed at its end.
struct UploadDir {
  std::string path;
  ~UploadDir() {
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

}  // namespace

int RunHttpHost(const ModuleRegistry& registry, const HttpOptions& options) {
  Host host;
  host.registry = &registry;
  host.webRoot = options.webRoot;
  if (!loadToken(options.tokenFile, &host.token)) return 3;

  UploadDir uploads;
  if (!mkdirs(options.uploadDir, 0700)) {
    syslog(LOG_ERR, "cannot create the upload directory %s: %m", options.uploadDir.c_str());
    return 3;
  }
  std::string templ = options.uploadDir + "/run.XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) {
    syslog(LOG_ERR, "cannot create a private directory in %s: %m", options.uploadDir.c_str());
    return 3;
  }
  uploads.path = templ;
  host.uploadDir = templ;

  int port = 0;
  int listenFd = listenOn(options.listen, &port);
  if (listenFd < 0) {
    syslog(LOG_ERR, "cannot listen on %s: %m", options.listen.c_str());
    return 3;
  }

  // Signals are taken by sigwait below; the server's threads inherit the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  unsigned connections = connectionLimit();
  unsigned perAddress = std::max(1u, connections / 2);
  DeadlineWatch watch(options.headerDeadlineSeconds, options.bodyDeadlineSeconds);
  host.watch = &watch;
  host.idleSeconds = std::min(kIdleTimeoutSeconds, options.headerDeadlineSeconds);
  watch.Start();
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, accessHandler, &host,
      MHD_OPTION_EXTERNAL_LOGGER, mhdLog, nullptr,
      MHD_OPTION_LISTEN_SOCKET, listenFd,
      MHD_OPTION_THREAD_POOL_SIZE, options.threads,
      MHD_OPTION_CONNECTION_LIMIT, connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, host.idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_CONNECTION, notifyConnection, &watch,
      MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, &host,
      MHD_OPTION_UNESCAPE_CALLBACK, UnescapeUrl, nullptr,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    syslog(LOG_ERR, "cannot start the HTTP server on %s", options.listen.c_str());
    ::close(listenFd);
    return 3;
  }
  syslog(LOG_INFO,
         "serving %s on %s, port %d, %u threads, at most %u connections (%u per address), "
         "headers within %u s, body and reply within %u s each",
         kEntryUrl, options.listen.c_str(), port, options.threads, connections, perAddress,
         options.headerDeadlineSeconds, options.bodyDeadlineSeconds);
  int rc = 0;
  if (!options.portFile.empty() && !writePortFile(options.portFile, port)) {
    syslog(LOG_ERR, "cannot write the port file %s: %m", options.portFile.c_str());
    rc = 3;
  }
  if (rc == 0) {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    syslog(LOG_INFO, "stopping on signal %d", sig);
  }
  MHD_stop_daemon(daemon);  // waits for the requests in progress; closes listenFd
  watch.Stop();
  syslog(LOG_INFO, "stopped");
  return rc;
}

}  // namespace VEXO
