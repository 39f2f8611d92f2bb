// The tests' HTTP client (libcurl): requests to a host on a loopback address with its
// bearer token, a JSON body, form fields or a multipart form, bounded in time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

namespace vexotest {

// An HTTP reply as the client collects it.
struct HttpReply {
  long status = 0;  // 0: no reply (see `error`)
  std::string body;
  std::vector<std::string> headers;  // "Name: value", as received
  CURLcode result = CURLE_OK;
  std::string error;  // why the request failed, in libcurl's words, or ""

  // The body as strict JSON (one value, nothing after it), or null when it is not.
  Json::Value Json() const;
  // The value of the first header called `name` (any case), or "".
  std::string Header(const std::string& name) const;
};

// Form fields in the order they are sent.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form; a part with a file name is a file part.
struct HttpPart {
  std::string name;
  std::string value;
  std::string filename;
};

// Everything a request may say; HttpClient's shorthands fill it in.
struct HttpRequest {
  std::string method = "POST";         // HEAD asks for no body
  std::string path = "/webapi/entry";  // sent as written, dot segments and all
  std::vector<std::string> headers;    // "Name: value" lines beside the token
  std::string body;             // sent as it is with a POST, or when not empty (a form by default)
  std::vector<HttpPart> parts;  // when not empty: a multipart form in place of `body`
  std::chrono::milliseconds timeout{0};  // for the whole exchange; 0: the client's
  std::string source;  // the local address to send from (a loopback address), or ""
};

class HttpClient {
 public:
  HttpClient() = default;
  // `base`: "http://127.0.0.1:PORT"; `token`: sent as "Authorization: Bearer TOKEN" unless
  // ""; `timeout`: the bound of each exchange, connecting included.
  explicit HttpClient(std::string base, std::string token = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : base_(std::move(base)), token_(std::move(token)), timeout_(timeout) {}

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }
  // The same host with another token ("" for none).
  HttpClient WithToken(std::string token) const {
    return HttpClient(base_, std::move(token), timeout_);
  }

  // POST /webapi/entry with `body` as it is (a form unless `headers` give another type).
  HttpReply Post(const std::string& body, const std::vector<std::string>& headers = {}) const;
  // POST /webapi/entry with `json` as an application/json body.
  HttpReply Json(const std::string& json) const;
  // POST /webapi/entry with `fields` URL-encoded as a form.
  HttpReply Form(const HttpFields& fields) const;
  // POST /webapi/entry with `fields` as a multipart form; a field named "file" is sent as
  // a file part named "ca.crt".
  HttpReply Multipart(const HttpFields& fields) const;
  // GET of `path`.
  HttpReply Get(const std::string& path) const;
  // Any request.
  HttpReply Send(const HttpRequest& request) const;

 private:
  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
};

// Waits (at most `bound`) for a host started with --port-file to write its port to
// `portFile` as a line, and sets `base` to "http://127.0.0.1:PORT".
::testing::AssertionResult WaitForBaseUrl(
    const std::string& portFile, std::string* base,
    std::chrono::milliseconds bound = std::chrono::seconds(20));
// The token of a host's token file (its line without the newline).
std::string ReadToken(const std::string& tokenFile);

}  // namespace vexotest
