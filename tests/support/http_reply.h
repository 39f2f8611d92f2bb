// An HTTP reply as the tests' HTTP client collects it.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace vexotest {

struct HttpReply {
  long status = 0;  // 0: no reply (see `error`)
  std::string body;
  std::vector<std::string> headers;  // "Name: value", as received
  CURLcode result = CURLE_OK;
  std::string error;  // why the request failed, in libcurl's words, or ""

  // The body as strict JSON (one value, nothing after it), or null when it is not.
  Json::Value Json() const {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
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
  // The value of the first header called `name` (any case), or "".
  std::string Header(const std::string& name) const {
    for (const std::string& h : headers) {
      if (strncasecmp(h.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
        std::string v = h.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        return v;
      }
    }
    return std::string();
  }
};

// CURLOPT_WRITEFUNCTION with a std::string* as CURLOPT_WRITEDATA.
inline size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
// CURLOPT_HEADERFUNCTION with a std::vector<std::string>* as CURLOPT_HEADERDATA.
inline size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

}  // namespace vexotest
