// The web API host as a module sees it: request, parameters, response, download,
// and the row layouts of the tables that a module exports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

namespace VEXO {

class APIRequest;
class APIResponse;
class APIValidator;
class HostAccess;  // the host's side of these objects; defined by the host only

// A request parameter fetched by one of the APIRequest::GetAndCheck operations.
template <typename T>
class APIParameter {
 public:
  APIParameter();
  APIParameter(const APIParameter& other);
  APIParameter& operator=(const APIParameter& other);
  ~APIParameter();

  // The request carries the parameter, whatever its value.
  bool IsSet() const;
  // Required and absent, or present but not convertible to T.
  bool IsInvalid() const;

 private:
  friend class APIRequest;
  friend class APIValidator;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template class APIParameter<bool>;
extern template class APIParameter<int>;
extern template class APIParameter<std::string>;

// One API request: its parameters, a JSON object.
class APIRequest {
 public:
  enum PARAM_NECESSITY { PARAM_REQUIRED = 0, PARAM_OPTIONAL = 1 };

  APIRequest();
  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;
  ~APIRequest();

  // The named parameter, or `defaultValue` when the request lacks it.
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

  // Fetch a parameter and judge its presence and type; a non-null validator judges the value too.
  APIParameter<bool> GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                     bool (*validator)(const bool&)) const;
  APIParameter<int> GetAndCheckInt(const std::string& name, PARAM_NECESSITY necessity,
                                   bool (*validator)(const int&)) const;
  APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                              bool (*validator)(const std::string&)) const;

 private:
  friend class HostAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reply of one request. At most one outcome is recorded: the first one set.
class APIResponse {
 public:
  APIResponse();
  APIResponse(const APIResponse&) = delete;
  APIResponse& operator=(const APIResponse&) = delete;
  ~APIResponse();

  void SetSuccess(const Json::Value& data);
  void SetError(int code, const Json::Value& data);
  // false: the host writes no JSON reply for this request (a download writes it instead).
  void SetEnableOutput(bool enable);

 private:
  friend class HostAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file reply. It belongs to the request that the calling thread is serving.
class APIDownload {
 public:
  APIDownload();
  APIDownload(const APIDownload&) = delete;
  APIDownload& operator=(const APIDownload&) = delete;
  ~APIDownload();

  // Adds a reply header; false when there is no request to add it to.
  bool SetHeader(const std::string& name, const std::string& value);
  // Makes the file at `path` the reply body; false when it cannot be opened.
  bool Output(const std::string& path);

 private:
  friend class HostAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class APIValidator {
 public:
  // True when the string parameter's value equals one of the array's strings, exactly.
  static bool IsBelong(const APIParameter<std::string>& parameter, const Json::Value& array);
};

class WebAPIUtil {
 public:
  // The parsed value of a JSON text; null when the text is not JSON.
  static Json::Value ParseJson(const std::string& text);
};

}  // namespace VEXO

// Handler and check forms: the request, then the response, both by address.
typedef void (*APIHandlerFunc)(VEXO::APIRequest* request, VEXO::APIResponse* response);
typedef bool (*APICheckFunc)(VEXO::APIRequest* request, VEXO::APIResponse* response);

// Method table row; a table ends with an all-zero row.
struct APIMethodEntry {
  const char* api;
  int32_t version;
  const char* method;
  APIHandlerFunc handler;
};

// Check table row; a table ends with an all-zero row.
struct APICheckEntry {
  const char* api;
  int32_t version;
  const char* method;
  APICheckFunc check;
  void* reserved1;
  void* reserved2;
};

// What a module exports, by these plain names.
extern "C" {
typedef const APIMethodEntry* (*GetAPITableFunc)(void);
typedef const APICheckEntry* (*GetAPICheckTableFunc)(void);
}
