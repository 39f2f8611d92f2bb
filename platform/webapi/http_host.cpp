// The HTTP host's requests: libmicrohttpd's callbacks for POST /webapi/entry (the bearer
// token, the body, the hand-over to the module registry or a method thread), the settings
// page's files and the access log. The serving run: http_serve.cpp.
#include "http_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>

#include <microhttpd.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <json/value.h>

#include "http_deadlines.h"
#include "http_framing.h"
#include "http_handlers.h"
#include "http_methods.h"
#include "http_reply.h"
#include "http_request.h"
#include "http_static.h"
#include "http_tls.h"

namespace VEXO {

namespace {

using namespace http;

constexpr const char* kEntryUrl = kHttpEntryUrl;
constexpr const char* kUseEntry = "use POST /webapi/entry";
constexpr const char* kFormNotNameValue =
    "a form field is not NAME=VALUE; send a JSON body with Content-Type: application/json";

// A printable, bounded form of a client-supplied word for the access log.
std::string logWord(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0' && out.size() < 16; ++p) {
    out += (*p > 0x20 && *p < 0x7f) ? *p : '?';
  }
  return out.empty() ? "-" : out;
}

template <typename Number>
void appendNumber(std::string* out, Number n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out->append(digits, r.ptr);
}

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
// The post-processor's buffer, which holds a field's name while it is read (and a multipart
// part's headers): libmicrohttpd allocates and zeroes it for each request. 16 KiB, or for a
// url-encoded body of a stated length that fits less, that length: no name in the body can be
// longer than the body.
size_t postBufferSize(bool urlEncoded, const char* length) {
  constexpr size_t kFull = 16 * 1024;
  constexpr size_t kLeast = 512;  // libmicrohttpd asks for 256 at least
  if (!urlEncoded || length == nullptr) return kFull;
  const unsigned long long stated = strtoull(length, nullptr, 10);
  if (stated >= kFull) return kFull;
  return std::max(kLeast, static_cast<size_t>(stated) + 1);
}

bool startsWithNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

const sockaddr* peerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info == nullptr ? nullptr : info->client_addr;
}

// The address that the client of `connection` connected to (its socket's own), or none.
bool localOf(MHD_Connection* connection, sockaddr_storage* local) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  socklen_t size = sizeof *local;
  return info != nullptr &&
         ::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(local), &size) == 0;
}

MHD_Result firstCall(Host* host, MHD_Connection* connection, RequestState* state, const char* url,
                     const char* method, const char* version) {
  state->httpMethod = logWord(method);
  state->isEntry = strcmp(url, kEntryUrl) == 0;
  // Framing that two parsers could read two ways is refused before anything reads on;
  // libmicrohttpd closes the connection after this reply, as the body is not read.
  if (const char* fault = FramingFault(connection, method, url, version, state->target.c_str())) {
    return QueueHostError(connection, state, kHostBadRequest, fault);
  }
  if (!IsTlsConnection(connection) && !PlainHttpAllowed(peerOf(connection))) {
    std::string location;
    if (host->tlsPort != 0) {
      sockaddr_storage local{};
      location = HttpsLocation(
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
          host->deviceNames,
          localOf(connection, &local) ? reinterpret_cast<sockaddr*>(&local) : nullptr,
          host->tlsPort, state->target.c_str());
    }
    state->replied = true;
    return QueuePlainRefused(connection, method, location, &state->status);
  }
  // Anything else is answered once the whole request is in (staticCall): libmicrohttpd
  // closes the connection after a reply queued before then, as it cannot tell where the
  // next request would start.
  if (!state->isEntry) return MHD_YES;
  if (strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    return QueueHostError(connection, state, kHostMethodNotAllowed, kUseEntry);
  }
  if (!authenticated(connection, host->token)) {
    return QueueHostError(connection, state, kHostNotAuthenticated);
  }
  const char* type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  bool multipart = startsWithNoCase(type, MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA);
  bool form = startsWithNoCase(type, MHD_HTTP_POST_ENCODING_FORM_URLENCODED);
  state->limit = multipart ? kMultipartLimit : kBodyLimit;
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr && strtoull(length, nullptr, 10) > state->limit) {
    return QueueHostError(connection, state, kHostRequestTooLarge, TooLarge(state));
  }
  if (multipart || form) {
    state->isForm = true;
    state->isUrlEncoded = form;
    state->post =
        MHD_create_post_processor(connection, postBufferSize(form, length), PostIterator, state);
    if (state->post == nullptr) {
      return QueueHostError(connection, state, kHostBadRequest,
                            "the multipart body has no boundary in its Content-Type");
    }
  }
  return MHD_YES;
}

// Logs the names of a method that the registry knows: they are the module's, safe to log.
void logMethod(RequestState* state, const Json::Value& envelope) {
  state->apiLogged = envelope["api"].asString();
  state->methodLogged = envelope["method"].asString();
  state->versionLogged = envelope["version"].asInt();
}

// How the host runs the method that `envelope` names; a request that names none (or not
// as it must) is answered inline by the dispatcher's fault.
MethodRun howToRun(const Host* host, const Json::Value& envelope) {
  auto member = [&envelope](const char* key) { return envelope.find(key, key + strlen(key)); };
  const Json::Value* api = member("api");
  const Json::Value* version = member("version");
  const Json::Value* method = member("method");
  if (api == nullptr || !api->isString() || version == nullptr || version->isBool() ||
      !version->isInt() || method == nullptr || !method->isString()) {
    return MethodRun::kInline;
  }
  const std::string apiName = api->asString();
  const std::string methodName = method->asString();
  if (host->registry->Find(apiName, version->asInt(), methodName) == nullptr) {
    return MethodRun::kInline;
  }
  return HowToRun(apiName, version->asInt(), methodName);
}

std::string busySentence(const Host* host, const Json::Value& envelope) {
  const unsigned most = host->methods->LongAtOnce();
  return "the host runs at most " + std::to_string(most) + " \"" +
         PrintableName(envelope["method"].asString()) + "\" request" + (most == 1 ? "" : "s") +
         " at once and that many are running; try again when one has ended";
}

MHD_Result queueMethodReply(MHD_Connection* connection, RequestState* state,
                            const Json::Value& envelope, Reply& reply) {
  if (reply.httpStatus != 404 && reply.httpStatus != 400) logMethod(state, envelope);
  state->upload.Remove();  // the handler has returned
  if (reply.IsDownload()) return QueueDownload(connection, state, reply);
  return QueueJson(connection, state, reply);
}

// On a method thread: runs the request's method with the request's cancel token bound to
// the thread, then wakes its connection; unless its client has gone (looked at on the socket
// itself just before the start) or the host is stopping (`start` false): then it never runs.
void runMethod(Host* host, MHD_Connection* connection, RequestState* state, bool start) {
  try {
    if (!start) {
      state->notRun = RequestState::NotRun::kStopping;
    } else if (host->watch->ClientGone(state->tracked)) {
      state->notRun = RequestState::NotRun::kClientGone;
    } else {
      vexo::CancelScope scope(state->cancel.get());
      state->reply = host->registry->DispatchEnvelope(state->envelope, ReplyData::kText);
    }
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "request failed inside the host: %s", e.what());
    state->reply = HostErrorReply(kHostInternalError);
  }
  if (state->longPlace) host->methods->ReturnLongPlace();
  state->longPlace = false;
  MHD_resume_connection(connection);
}

MHD_Result finalCall(Host* host, MHD_Connection* connection, RequestState* state) {
  if (state->handedOver) {
    // Resumed: the method has run, or never will. A client that went away meanwhile gets
    // no reply; nor does a request that did not run.
    if (state->notRun != RequestState::NotRun::kNo || state->cancel->Cancelled()) {
      logMethod(state, state->envelope);
      state->upload.Remove();
      return MHD_NO;
    }
    return queueMethodReply(connection, state, state->envelope, state->reply);
  }
  if (state->post != nullptr) {
    MHD_Result complete = MHD_destroy_post_processor(state->post);
    state->post = nullptr;
    if (complete != MHD_YES)
      state->Fail(kHostBadRequest, "the form body is cut short or malformed");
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
  if (state->failed) return QueueHostError(connection, state, state->failure, state->failureText);
  Json::Value envelope(Json::objectValue);
  std::string why;
  if (!BuildEnvelope(state, &envelope, &why)) {
    return QueueHostError(connection, state, kHostBadRequest, why);
  }
  const MethodRun run = howToRun(host, envelope);
  if (run == MethodRun::kInline) {
    Reply reply = host->registry->DispatchEnvelope(envelope, ReplyData::kText);
    return queueMethodReply(connection, state, envelope, reply);
  }
  if (run == MethodRun::kLong && !host->methods->TakeLongPlace()) {
    logMethod(state, envelope);
    return QueueHostError(connection, state, kHostBusy, busySentence(host, envelope));
  }
  // The worker goes on serving the other connections; this one sleeps until its method
  // thread resumes it, and its request's deadline does not run meanwhile.
  state->envelope = std::move(envelope);
  state->longPlace = run == MethodRun::kLong;
  state->cancel = std::make_unique<vexo::CancelToken>();
  state->handedOver = true;
  // The module may take its time: neither the deadline nor the idle timeout runs meanwhile.
  host->watch->Enter(state->tracked, Phase::kHandling, state->cancel.get());
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  MHD_suspend_connection(connection);
  host->methods->Run(
      [host, connection, state](bool start) { runMethod(host, connection, state, start); });
  return MHD_YES;
}

// The settings page's files need no token: they hold nothing of the device's.
MHD_Result staticCall(Host* host, MHD_Connection* connection, RequestState* state, const char* url,
                      const char* method) {
  MHD_Result rc = MHD_NO;
  if (QueueStaticReply(connection, host->webRoot, url, method, &rc, &state->status)) {
    state->replied = true;
    return rc;
  }
  return QueueHostError(connection, state, kHostNoSuchMethod, kUseEntry);
}

}  // namespace

namespace http {

// A request's state, made when its request line is in: the target as it came (libmicrohttpd
// decodes the path and splits the query off in place before the access handler sees them).
void* RequestStarted(void* cls, const char* uri, MHD_Connection* connection) {
  auto* state = new RequestState;
  state->host = static_cast<Host*>(cls);
  state->tracked = TrackedOf(connection);
  state->target = uri == nullptr ? "" : uri;
  return state;
}

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* data, size_t* dataSize, void** conCls) {
  auto* host = static_cast<Host*>(cls);
  auto* state = static_cast<RequestState*>(*conCls);
  if (state == nullptr)
    *conCls = state = static_cast<RequestState*>(RequestStarted(host, url, connection));
  if (!state->headersIn) {
    state->headersIn = true;
    // The headers are in: the body's deadline starts.
    host->watch->Enter(state->tracked, Phase::kBody);
    MHD_Result rc = firstCall(host, connection, state, url, method, version);
    if (state->replied) host->watch->Enter(state->tracked, Phase::kReplying);
    return rc;
  }
  if (state->replied) {
    *dataSize = 0;
    return MHD_YES;
  }
  if (!state->isEntry) {
    if (*dataSize != 0) {  // a body no file takes: dropped, within the body's limit
      state->received += *dataSize;
      *dataSize = 0;
      return state->received > state->limit ? MHD_NO : MHD_YES;
    }
    MHD_Result rc = staticCall(host, connection, state, url, method);
    host->watch->Enter(state->tracked, Phase::kReplying);
    return rc;
  }
  if (*dataSize == 0) {
    // A method answered here ("get", the host's faults) takes microseconds on this worker,
    // which runs no deadline meanwhile; one handed to a method thread leaves its deadline
    // and idle timeout off until it is resumed with its reply (finalCall).
    MHD_Result rc;
    try {
      rc = finalCall(host, connection, state);
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "request failed inside the host: %s", e.what());
      rc = state->replied ? MHD_NO : QueueHostError(connection, state, kHostInternalError);
    }
    if (!state->replied && rc == MHD_YES) return rc;  // suspended until its method has run
    // The timeout set again counts from now.
    if (state->handedOver) {
      MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, host->idleSeconds);
    }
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

void RequestCompleted(void* cls, MHD_Connection* connection, void** conCls,
                      MHD_RequestTerminationCode toe) {
  auto* host = static_cast<Host*>(cls);
  Tracked* tracked = TrackedOf(connection);
  // A kept-alive connection waits for its next request's headers; "" unless the host closed it.
  const char* closedBy = host->watch->Completed(tracked);
  auto* state = static_cast<RequestState*>(*conCls);
  if (state == nullptr) return;
  *conCls = nullptr;
  if (!state->headersIn) {  // refused by libmicrohttpd itself before the host saw it
    delete state;
    return;
  }
  char peer[INET6_ADDRSTRLEN] = "-";
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr) {
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, peer, sizeof peer);
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, peer, sizeof peer);
    }
  }
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->start).count());
  const char* ending =
      toe == MHD_REQUEST_TERMINATED_COMPLETED_OK           ? ""
      : *closedBy != '\0'                                  ? closedBy
      : state->notRun == RequestState::NotRun::kClientGone ? " (connection lost, not run)"
      : state->notRun == RequestState::NotRun::kStopping   ? " (not run: the host is stopping)"
                                                           : " (connection lost)";
  // "access PEER METHOD URL STATUS API VERSION METHOD, request body N bytes, reply N bytes,
  // N ms[ENDING]", put together here: a format of a dozen conversions cost more than the
  // rest of the record.
  std::string line;
  line.reserve(192);
  line += "access ";
  line += peer;
  line += ' ';
  line += state->httpMethod.c_str();  // each as %s took it: up to a NUL
  line += ' ';
  line += state->isEntry ? kEntryUrl : "-";
  line += ' ';
  if (state->replied) {
    appendNumber(&line, state->status);
  } else {
    line += '-';
  }
  line += ' ';
  line += state->apiLogged.c_str();
  line += ' ';
  appendNumber(&line, state->versionLogged);
  line += ' ';
  line += state->methodLogged.c_str();
  line += ", request body ";
  appendNumber(&line, state->received);
  line += " bytes, reply ";
  appendNumber(&line, state->replyBytes);
  line += " bytes, ";
  appendNumber(&line, ms);
  line += " ms";
  line += ending;
  syslog(LOG_INFO, "%s", line.c_str());
  delete state;
}

void LibraryLog(void*, const char* format, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, format, ap);
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  syslog(LOG_WARNING, "http: %s", text);
}

}  // namespace http

}  // namespace VEXO
