// The forwarding service's judgement of a server and port, over the table of cases that the
// settings page's browser test runs too (tests/cases/server_and_port.json): a value the page
// lets through is one the service can start with, and a value it refuses the service refuses.
#include <ctype.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "service.h"
#include "setting_impl.h"

namespace {

struct RuleCase {
  std::string label;
  std::string server;
  int port;
  bool accepted;
  std::string deviceReason;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

std::vector<RuleCase> loadCases() {
  std::ifstream in(std::string(VEXO_TEST_SOURCE_DIR) + "/tests/cases/server_and_port.json");
  Json::Value doc;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::vector<RuleCase> cases;
  if (!Json::parseFromStream(reader, in, &doc, &errors)) {
    ADD_FAILURE() << "the table of cases is not readable JSON: " << errors;
    return cases;
  }
  for (const Json::Value& row : doc["rows"]) {
    cases.push_back({row["label"].asString(), row["server"].asString(), row["port"].asInt(),
                     row["accepted"].asBool(), row["device_reason"].asString()});
  }
  return cases;
}

class ServerPortRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ServerPortRule, StartsWithWhatThePageLetsThrough) {
  const RuleCase& c = GetParam();
  VexoSyslogSetting::Impl settings;
  settings.service = 1;
  settings.server = c.server;
  settings.port = c.port;
  settings.transMode = 1;  // UDP: the judgement of server and port is the same for each transport
  std::string text, reason;
  const bool rendered =
      vexosyslog::renderForwardConfig(settings, vexosyslog::ServiceConfig(), &text, &reason);
  EXPECT_EQ(rendered, c.accepted) << reason;
  if (!c.accepted) {
    EXPECT_EQ(reason, c.deviceReason);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ServerPortRule, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                           std::string name;
                           for (char ch : info.param.label) {
                             name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
