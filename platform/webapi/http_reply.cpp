// Queueing a request's reply: the JSON reply, a host fault's reply, or a module's file.
#include "http_reply.h"

#include <stdint.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "http_tls.h"

namespace VEXO {
namespace http {

namespace {

// Both kinds of reply go out through QueueResponse, after which the local reference to the
// response is dropped and the request state records that it was answered, with which status and
// how many bytes. A download that fails its checks becomes a host fault sent through QueueJson, so
// the state then holds the fault's status and size. The file's descriptor passes from the reply to
// the response only once the response exists.
constexpr const char* kDownloadFailed = "the file cannot be sent (see the system log)";

// Control bytes are refused because a CR or LF in a handler's text could end the header line and
// begin another. A name must also be non-empty and free of spaces and colons, while a value may be
// empty. Reading the bytes as unsigned keeps those from 0x80 up from comparing as negative, so
// they pass.
bool headerSafe(const std::string& text, bool isName) {
  if (text.empty() && isName) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
    if (isName && (c == ' ' || c == ':')) return false;
  }
  return true;
}

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix. Case is ignored: for "CA.CRT", 6 - 4 gives offset 2, and ".CRT" matches ".crt".
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The type of a module's file, by its name: certificates are PEM text.
const char* downloadType(const std::string& path) {
  return endsWith(path, ".crt") || endsWith(path, ".pem") ? "application/x-pem-file"
                                                          : "application/octet-stream";
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  for (const auto& entry : headers) {
    // HTTP header names ignore case, so a handler's "content-type" counts as its choice of
    // Content-Type.
    if (strcasecmp(entry.first.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

MHD_Result QueueJson(MHD_Connection* connection, RequestState* state, const Reply& reply) {
  std::string text;
  text.reserve(512);
  AppendReplyJson(reply, &text);
  text.push_back('\n');
  state->replyBytes = text.size();
  // The library sends the body after this function has returned and `text` is gone, so the
  // response needs its own copy.
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), &text[0], MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // HTTP has a 401 name the authentication scheme, and a 405 list the methods allowed.
  if (reply.httpStatus == 401) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  }
  if (reply.httpStatus == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
  MHD_Result rc = QueueResponse(connection, reply.httpStatus, response);
  MHD_destroy_response(response);
  state->replied = true;
  state->status = reply.httpStatus;
  return rc;
}

MHD_Result QueueHostError(MHD_Connection* connection, RequestState* state, HostError code,
                          const std::string& sentence) {
  return QueueJson(connection, state, HostErrorReply(code, sentence));
}

MHD_Result QueueHostError(MHD_Connection* connection, RequestState* state, HostError code) {
  return QueueJson(connection, state, HostErrorReply(code));
}

// The caller must pass a reply whose `download` is set, as it is dereferenced untested.
MHD_Result QueueDownload(MHD_Connection* connection, RequestState* state, Reply& reply) {
  DownloadReply& file = *reply.download;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    syslog(LOG_ERR, "download of %s: %m", file.path.c_str());
    return QueueHostError(connection, state, kHostInternalError, kDownloadFailed);
  }
  // All headers are checked before the response is made, so one bad header can still turn the
  // whole reply into a host fault.
  for (const auto& [name, value] : file.headers) {
    if (!headerSafe(name, true) || !headerSafe(value, false)) {
      syslog(LOG_ERR, "download of %s: a handler set a malformed header", file.path.c_str());
      return QueueHostError(connection, state, kHostInternalError, kDownloadFailed);
    }
  }
  MHD_Response* response =
      MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), file.fd);
  if (response == nullptr)
    return QueueHostError(connection, state, kHostInternalError, kDownloadFailed);
  file.fd = -1;  // the response owns it now
  for (const auto& [name, value] : file.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // A file gets the headers of every other reply, unless its handler chose them.
  if (!hasHeader(file.headers, MHD_HTTP_HEADER_CONTENT_TYPE)) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, downloadType(file.path));
  }
  if (!hasHeader(file.headers, MHD_HTTP_HEADER_CACHE_CONTROL)) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  }
  if (!hasHeader(file.headers, "X-Content-Type-Options")) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  }
  MHD_Result rc = QueueResponse(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  state->replied = true;
  state->status = MHD_HTTP_OK;
  // This is the file's size when it was queued, not a count of bytes the client has taken.
  state->replyBytes = static_cast<size_t>(st.st_size);
  return rc;
}

}  // namespace http
}  // namespace VEXO
