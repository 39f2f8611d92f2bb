// The staged device image: its vexo-webapi finds and loads the installed modules with no
// option, as the device's host does, and describes every method they serve.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "child.h"
#include "scratch_dir.h"
#include "vexo/root.h"

namespace {

TEST(StagedHost, LoadsTheInstalledModuleWithNoOption) {
  vexotest::ScratchDir dir;
  std::string out, err;
  int code = vexotest::Run({VEXO_WEBAPI_PROGRAM, "--log-stderr", "list"}, dir.path(), &out, &err);
  EXPECT_EQ(code, 0) << err;
  const std::string module = VEXO_MODULE_DIR "/VEXO.Core.SyslogClient.so";
  const std::string forward = VEXO_MODULE_DIR "/VEXO.Core.SyslogForward.so";
  EXPECT_NE(err.find("]: loaded module " + module + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("]: loaded module " + forward + ": "), std::string::npos) << err;
  // Every listed method is the host's own or an installed module's: the forwarding status,
  // the further destinations and the whole configuration their own module's.
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    if (line == "VEXO.WebAPI 1 describe (host)") continue;
    const bool status = line.rfind("VEXO.Core.SyslogForward ", 0) == 0 ||
                        line.rfind("VEXO.Core.SyslogForward.", 0) == 0;
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), status ? forward : module) << line;
  }
  EXPECT_NE(out.find("VEXO.Core.SyslogForward 1 status " + forward + "\n"), std::string::npos)
      << out;
}

TEST(StagedHost, CallAnswersWithTheReplyShape) {
  vexotest::ScratchDir dir;
  std::string out;
  int code =
      vexotest::Run({VEXO_WEBAPI_PROGRAM, "call", "VEXO.Core.SyslogClient", "1", "no-such-method"},
                    dir.path(), &out, nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "{\"error\":{\"code\":102,\"data\":\"no method \\\"no-such-method\\\" in "
            "VEXO.Core.SyslogClient version 1\"},\"success\":false}\n");
}

// The description names every listed method, with the parameters its check fetches in the
// types and allowed values the check judges them by.
TEST(StagedHost, DescribeNamesEveryMethodWithTheParametersItsCheckTakes) {
  vexotest::ScratchDir dir;
  std::string listed;
  ASSERT_EQ(vexotest::Run({VEXO_WEBAPI_PROGRAM, "list"}, dir.path(), &listed, nullptr), 0);
  std::string out;
  ASSERT_EQ(vexotest::Run({VEXO_WEBAPI_PROGRAM, "call", "VEXO.WebAPI", "1", "describe"}, dir.path(),
                          &out, nullptr),
            0)
      << out;
  Json::Value reply;
  std::istringstream in(out);
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &reply, &errors)) << errors;
  ASSERT_EQ(reply["success"], true) << out;
  const Json::Value& doc = reply["data"];
  EXPECT_EQ(doc["openapi"], "3.1.0");
  const Json::Value& schemas = doc["components"]["schemas"];

  // One request schema per listed line, each reached from the entry's request body.
  const Json::Value& oneOf = doc["paths"]["/webapi/entry"]["post"]["requestBody"]["content"]
                                ["application/json"]["schema"]["oneOf"];
  std::istringstream lines(listed);
  size_t count = 0;
  for (std::string api, version, method, rest; lines >> api >> version >> method >> rest;) {
    const std::string name = api + ".v" + version + "." + method;
    ASSERT_TRUE(schemas.isMember(name)) << name;
    EXPECT_EQ(schemas[name]["properties"]["method"]["const"], method);
    ++count;
  }
  ASSERT_EQ(oneOf.size(), count);
  for (const Json::Value& ref : oneOf) {
    const std::string target = ref["$ref"].asString();
    ASSERT_EQ(target.rfind("#/components/schemas/", 0), 0u) << target;
    EXPECT_TRUE(schemas.isMember(target.substr(21))) << target;
  }

  const Json::Value& set = schemas["VEXO.Core.SyslogClient.v1.set"]["properties"]["params"];
  ASSERT_EQ(set["required"].size(), 1u);
  EXPECT_EQ(set["required"][0], "enable");
  struct Row {
    const char* name;
    const char* type;
    const char* allowed;  // JSON of the allowed strings, or nullptr
  };
  const Row rows[] = {
      {"enable", "boolean", nullptr},      {"server", "string", nullptr},
      {"port", "integer", nullptr},        {"protocol", "string", R"(["udp","tcp"])"},
      {"ssl", "boolean", nullptr},         {"format", "string", R"(["bsd","ietf"])"},
      {"level_filter", "string", nullptr},
  };
  for (const Row& row : rows) {
    const Json::Value& p = set["properties"][row.name];
    EXPECT_EQ(p["type"], row.type) << row.name;
    if (row.allowed == nullptr) {
      EXPECT_FALSE(p.isMember("enum")) << row.name;
    } else {
      Json::Value allowed;
      std::istringstream text(row.allowed);
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &allowed, &errors));
      EXPECT_EQ(p["enum"], allowed) << row.name;
    }
  }
  EXPECT_EQ(set["properties"].size(), std::size(rows));
  // "test" takes the same but the filter; "get" nothing.
  const Json::Value& test = schemas["VEXO.Core.SyslogClient.v1.test"]["properties"]["params"];
  EXPECT_EQ(test["properties"].size(), std::size(rows) - 1);
  EXPECT_FALSE(test["properties"].isMember("level_filter"));
  EXPECT_EQ(schemas["VEXO.Core.SyslogClient.v1.get"]["properties"]["params"]["properties"].size(),
            0u);
}

}  // namespace
