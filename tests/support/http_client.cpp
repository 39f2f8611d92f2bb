// The tests' HTTP client on libcurl's easy interface: one handle per request.
#include "http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <json/reader.h>

#include "eventually.h"

namespace vexotest {

namespace {

// Turns an HttpRequest into a libcurl transfer and gathers the answer in an HttpReply. The
// shorthands only fill in a request and end in Send, which makes a fresh handle, sets its options,
// performs the transfer and frees the handle, so no connection is shared between calls. The two
// collect callbacks fill the reply while the transfer runs, and HttpReply's methods later read
// those stored strings. WaitForBaseUrl and ReadToken take from a started host's files what a
// client is built with.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// libcurl may deliver a body in several pieces, so they are appended; returning anything but size
// * n would abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs once per header line, so the list also holds the status line and the closing blank line,
// with their CRLF still on.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libcurl's global state, set up once for the process before the first handle.
void initCurl() {
  // call_once makes threads that send their first requests at the same time wait until the one
  // initialization is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Json::Value HttpReply::Json() const {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, so the preset cannot override it: {"a":1}x is refused instead of being
  // read as {"a":1}.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  try {
    if (!reader->parse(body.data(), body.data() + body.size(), &value, nullptr)) {
      return Json::Value();
    }
  } catch (const std::exception&) {
    return Json::Value();  // nested past the reader's stack limit
  }
  return value;
}

std::string HttpReply::Header(const std::string& name) const {
  for (const std::string& h : headers) {
    // The colon is part of the comparison, so "Content" does not match "Content-Type: ...". For
    // "Location: /x\r\n" the nine characters of "Location:" are cut off and trimming leaves "/x".
    if (strncasecmp(h.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
      std::string v = h.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      return v;
    }
  }
  return std::string();
}

HttpReply HttpClient::Post(const std::string& body, const std::vector<std::string>& headers) const {
  HttpRequest request;
  request.headers = headers;
  request.body = body;
  return Send(request);
}

HttpReply HttpClient::Json(const std::string& json) const {
  return Post(json, {"Content-Type: application/json"});
}

HttpReply HttpClient::Form(const HttpFields& fields) const {
  HttpRequest request;
  for (const auto& [name, value] : fields) {
    // The length is passed so that a value with a NUL byte inside is escaped whole; the result is
    // libcurl's memory and goes back through curl_free.
    std::unique_ptr<char, void (*)(void*)> escaped(
        curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size())), curl_free);
    request.body += (request.body.empty() ? "" : "&") + name + "=" + escaped.get();
  }
  return Send(request);
}

HttpReply HttpClient::Multipart(const HttpFields& fields) const {
  HttpRequest request;
  for (const auto& [name, value] : fields) {
    request.parts.push_back({name, value, name == "file" ? "ca.crt" : ""});
  }
  return Send(request);
}

HttpReply HttpClient::Get(const std::string& path) const {
  HttpRequest request;
  request.method = "GET";
  request.path = path;
  return Send(request);
}

HttpReply HttpClient::Send(const HttpRequest& request) const {
  initCurl();
  HttpReply reply;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    reply.result = CURLE_FAILED_INIT;
    reply.error = "no libcurl handle";
    return reply;
  }
  CURL* c = curl.get();
  curl_slist* headers = nullptr;
  if (!token_.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // Appending returns the list's head, so ownership is taken once the list is complete. libcurl
  // keeps only the pointer, so the list must outlive curl_easy_perform.
  std::unique_ptr<curl_slist, CurlFree> headerList(headers);
  const std::string url = base_ + request.path;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Ignores proxy settings from the environment, which would otherwise divert requests meant for a
  // loopback host.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>((request.timeout.count() > 0 ? request.timeout : timeout_).count()));
  if (!request.source.empty()) {
    // The "host!" prefix makes libcurl read the rest as an address or host name, never as an
    // interface name.
    curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + request.source).c_str());
  }
  std::unique_ptr<curl_mime, CurlFree> mime;
  if (!request.parts.empty()) {
    mime.reset(curl_mime_init(c));
    for (const HttpPart& p : request.parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST" || !request.body.empty()) {
    // The size must come before COPYPOSTFIELDS, which copies that many bytes; without it the body
    // would end at its first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body.data());
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    // Replaces only the verb: a DELETE with a body still travels as a POST transfer does, one
    // without a body like a GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  reply.result = curl_easy_perform(c);
  // A reply cut off after its headers has a status and a failed result, so the status alone does
  // not prove success.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.result != CURLE_OK) {
    // libcurl does not fill the buffer for every failure; the generic text for the code stands in
    // then.
    reply.error = error[0] != '\0' ? error : curl_easy_strerror(reply.result);
  }
  return reply;
}

::testing::AssertionResult WaitForBaseUrl(const std::string& portFile, std::string* base,
                                          std::chrono::milliseconds bound) {
  std::string port;
  ::testing::AssertionResult written = EventuallyLine(portFile, &port, bound);
  // On a failed wait `base` keeps its old value.
  if (written) *base = "http://127.0.0.1:" + port;
  return written;
}

std::string ReadToken(const std::string& tokenFile) {
  // Drops a single newline. A missing file gives "", which HttpClient takes as no token.
  std::string token = readFile(tokenFile);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

}  // namespace vexotest
