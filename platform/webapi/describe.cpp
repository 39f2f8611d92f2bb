// The host's own methods and the description of every method it serves: an OpenAPI 3.1
// document of POST /webapi/entry whose parameters come from the methods' own checks, run
// on a probing request, so that the description and the checks cannot drift apart.
#include <syslog.h>

#include <cstring>
#include <exception>
#include <string>

#include "vexo/webapi_loader.h"

namespace VEXO {

namespace {

constexpr const char* kHostApi = "VEXO.WebAPI";

Reply describeReply(const ModuleRegistry& registry, const Json::Value& /*params*/) {
  Reply reply;
  reply.body["success"] = true;
  reply.body["data"] = DescribeMethods(registry);
  return reply;
}

const HostMethod kHostMethods[] = {
    /* api, version, method, run */
    {/* api */ kHostApi, /* version */ 1, /* method */ "describe", /* run */ describeReply},
    {/* api */ nullptr, /* version */ 0, /* method */ nullptr, /* run */ nullptr},
};

Json::Value constant(const Json::Value& value) {
  Json::Value schema(Json::objectValue);
  schema["const"] = value;
  return schema;
}

Json::Value typed(const char* type) {
  Json::Value schema(Json::objectValue);
  schema["type"] = type;
  return schema;
}

Json::Value paramSchema(const ProbedParam& param) {
  switch (param.type) {
    case ProbedParam::Bool:
      return typed("boolean");
    case ProbedParam::Int: {
      // The host's integers are 32-bit signed (objects.cpp).
      Json::Value schema = typed("integer");
      schema["minimum"] = Json::Int64(INT32_MIN);
      schema["maximum"] = Json::Int64(INT32_MAX);
      return schema;
    }
    case ProbedParam::String: {
      Json::Value schema = typed("string");
      if (param.allowed.isArray()) schema["enum"] = param.allowed;
      return schema;
    }
    case ProbedParam::Any:
      break;
  }
  Json::Value schema(Json::objectValue);
  schema["description"] = "any JSON value; the method judges it against what is stored";
  return schema;
}

// The parameters object of one method, from what its check fetched of a probing request.
// A check that refuses the probe, or throws, is described as taking any object.
Json::Value paramsSchema(const MethodBinding& binding) {
  Json::Value schema = typed("object");
  ParamProbe probe;
  bool accepted = false;
  {
    APIRequest request;
    HostAccess::SetProbe(request, &probe);
    APIResponse response;
    try {
      accepted = binding.check(&request, &response);
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "%s: its check failed on a probe: %s",
             MethodName(binding.api, binding.version, binding.method).c_str(), e.what());
    } catch (...) {
      syslog(LOG_ERR, "%s: its check failed on a probe",
             MethodName(binding.api, binding.version, binding.method).c_str());
    }
  }
  if (!accepted) {
    schema["description"] = "its check does not say which parameters it takes";
    return schema;
  }
  Json::Value properties(Json::objectValue);
  Json::Value required(Json::arrayValue);
  for (const ProbedParam& param : probe.params) {
    properties[param.name] = paramSchema(param);
    if (param.required) required.append(param.name);
  }
  schema["properties"] = properties;
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// One request envelope: {"api", "version", "method", "params"}.
Json::Value requestSchema(const std::string& api, int version, const std::string& method,
                          Json::Value params) {
  Json::Value schema = typed("object");
  schema["title"] = MethodName(api, version, method);
  schema["properties"]["api"] = constant(api);
  schema["properties"]["version"] = constant(version);
  schema["properties"]["method"] = constant(method);
  schema["properties"]["params"] = std::move(params);
  Json::Value& required = schema["required"];
  for (const char* name : {"api", "version", "method"}) required.append(name);
  return schema;
}

// The reply of every method: success with its data, or an error with its code and data.
Json::Value replySchema() {
  Json::Value success = typed("object");
  success["properties"]["success"] = constant(true);
  success["properties"]["data"] = Json::Value(Json::objectValue);
  success["required"].append("success");
  success["required"].append("data");
  Json::Value error = typed("object");
  error["properties"]["success"] = constant(false);
  Json::Value& detail = error["properties"]["error"];
  detail = typed("object");
  detail["properties"]["code"] = typed("integer");
  detail["properties"]["data"] = Json::Value(Json::objectValue);
  detail["required"].append("code");
  error["required"].append("success");
  error["required"].append("error");
  Json::Value schema(Json::objectValue);
  schema["oneOf"].append(success);
  schema["oneOf"].append(error);
  return schema;
}

Json::Value jsonContent(const std::string& ref) {
  Json::Value content(Json::objectValue);
  content["application/json"]["schema"]["$ref"] = ref;
  return content;
}

Json::Value response(const char* description) {
  Json::Value r(Json::objectValue);
  r["description"] = description;
  r["content"] = jsonContent("#/components/schemas/Reply");
  return r;
}

}  // namespace

const HostMethod* HostMethods() { return kHostMethods; }

const HostMethod* FindHostMethod(const std::string& api, int version, const std::string& method) {
  for (const HostMethod* m = kHostMethods; m->api != nullptr; ++m) {
    if (m->version == version && api == m->api && method == m->method) return m;
  }
  return nullptr;
}

Json::Value DescribeMethods(const ModuleRegistry& registry) {
  Json::Value doc(Json::objectValue);
  doc["openapi"] = "3.1.0";
  doc["info"]["title"] = "VEXO web API";
  doc["info"]["version"] = "1";
  doc["info"]["description"] =
      "Every method is called with POST /webapi/entry and a JSON request naming its api, "
      "version and method, with its parameters in params; parameters a method does not "
      "take are ignored.";
  Json::Value& schemas = doc["components"]["schemas"];
  schemas["Reply"] = replySchema();
  Json::Value& scheme = doc["components"]["securitySchemes"]["token"];
  scheme["type"] = "http";
  scheme["scheme"] = "bearer";
  doc["security"].append(Json::Value(Json::objectValue));
  doc["security"][0]["token"] = Json::Value(Json::arrayValue);

  Json::Value oneOf(Json::arrayValue);
  auto add = [&](const std::string& api, int version, const std::string& method,
                 Json::Value params) {
    const std::string name = api + ".v" + std::to_string(version) + "." + method;
    schemas[name] = requestSchema(api, version, method, std::move(params));
    Json::Value ref(Json::objectValue);
    ref["$ref"] = "#/components/schemas/" + name;
    oneOf.append(ref);
  };
  for (const HostMethod* m = kHostMethods; m->api != nullptr; ++m) {
    add(m->api, m->version, m->method, typed("object"));
  }
  for (const MethodBinding* m : registry.Methods()) {
    add(m->api, m->version, m->method, paramsSchema(*m));
  }

  Json::Value& post = doc["paths"]["/webapi/entry"]["post"];
  post["summary"] = "Runs one method";
  post["requestBody"]["required"] = true;
  post["requestBody"]["content"]["application/json"]["schema"]["oneOf"] = oneOf;
  // A method that takes a file (an upload) is called as a form: the same api, version and
  // method as fields, the file as a part.
  Json::Value& form = post["requestBody"]["content"]["multipart/form-data"]["schema"];
  form = typed("object");
  for (const char* name : {"api", "version", "method"}) {
    form["properties"][name] = typed("string");
    form["required"].append(name);
  }
  form["properties"]["file"] = typed("string");
  form["properties"]["file"]["contentMediaType"] = "application/octet-stream";
  post["responses"]["200"] = response("the method ran: its reply, a success or its own error");
  // A method that hands out a file (a download) answers with the file itself.
  post["responses"]["200"]["content"]["application/octet-stream"]["schema"] = typed("string");
  post["responses"]["400"] = response("the request is malformed");
  post["responses"]["401"] = response("no valid bearer token");
  post["responses"]["404"] = response("no such API, version or method");
  post["responses"]["500"] = response("the method failed inside the host");
  post["responses"]["503"] = response("the host runs as many such requests as it takes at once");
  return doc;
}

}  // namespace VEXO
