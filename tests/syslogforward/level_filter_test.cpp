// The severity filter ("level_filter"): the eight severity words and the aliases panic, error
// and warn, case and blanks around a word ignored, empty items skipped, an empty text for
// every severity; any other word fails the start, and the log line and the status report
// name it.
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "status.h"
#include "syslog_capture.h"

namespace {

using Settings = VexoSyslogSetting::Impl;

Settings withFilter(const std::string& filter) {
  Settings s;
  s.service = 1;
  s.server = "127.0.0.1";
  s.port = 9;  // nothing is logged: nothing is sent
  s.transMode = 1;
  s.severity = filter;
  return s;
}

// The severities that the rendered configuration lets through; every one (0 to 7) when it
// has no severity filter.
std::vector<int> forwardedSeverities(const std::string& config) {
  const std::string rule = "if not (";
  size_t at = config.find(rule);
  if (at == std::string::npos) return {0, 1, 2, 3, 4, 5, 6, 7};
  const std::string line = config.substr(at, config.find('\n', at) - at);
  std::vector<int> out;
  const std::string term = "$syslogseverity == ";
  for (size_t t = line.find(term); t != std::string::npos; t = line.find(term, t + 1)) {
    out.push_back(atoi(line.c_str() + t + term.size()));
  }
  return out;
}

struct FilterCase {
  const char* label;
  const char* filter;
  std::vector<int> severities;  // forwarded; empty when the word below is refused
  const char* refused;          // the word the reason names
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class LevelFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LevelFilter, RendersTheNamedSeveritiesOrRefusesTheWord) {
  vexotest::ScratchDir dir;
  vexosyslog::ServiceConfig config = vexotest::ScratchServiceConfig(dir);
  std::string text, reason;
  const bool rendered =
      vexosyslog::renderForwardConfig(withFilter(GetParam().filter), config, &text, &reason);
  if (GetParam().refused == nullptr) {
    ASSERT_TRUE(rendered) << reason;
    EXPECT_EQ(forwardedSeverities(text), GetParam().severities);
  } else {
    EXPECT_FALSE(rendered);
    EXPECT_EQ(reason, std::string("severity filter: unknown word \"") + GetParam().refused + "\"");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, LevelFilter,
    ::testing::Values(
        FilterCase{"Emerg", "emerg", {0}, nullptr}, FilterCase{"Alert", "alert", {1}, nullptr},
        FilterCase{"Crit", "crit", {2}, nullptr}, FilterCase{"Err", "err", {3}, nullptr},
        FilterCase{"Warning", "warning", {4}, nullptr},
        FilterCase{"Notice", "notice", {5}, nullptr}, FilterCase{"Info", "info", {6}, nullptr},
        FilterCase{"Debug", "debug", {7}, nullptr},
        FilterCase{"PanicIsEmerg", "panic", {0}, nullptr},
        FilterCase{"ErrorIsErr", "error", {3}, nullptr},
        FilterCase{"WarnIsWarning", "warn", {4}, nullptr},
        FilterCase{"AllEight",
                   "debug,info,notice,warning,err,crit,alert,emerg",
                   {0, 1, 2, 3, 4, 5, 6, 7},
                   nullptr},
        FilterCase{"CaseAndBlanksIgnored", " Err ,\tWARNING\t, Panic", {0, 3, 4}, nullptr},
        FilterCase{"RepeatsAndAliasesOnce", "warn,warning,ERROR,err", {3, 4}, nullptr},
        FilterCase{"EmptyItemsSkipped", ",,info,, ,", {6}, nullptr},
        FilterCase{"EmptyIsEverySeverity", "", {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        FilterCase{
            "OnlyBlanksAndCommasIsEverySeverity", " ,\t, ", {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        FilterCase{"UnknownWordBesideKnownOnes", "err,bogus,info", {}, "bogus"},
        FilterCase{"UnknownWordKeepsItsCase", "Verbose", {}, "Verbose"},
        FilterCase{"BlankInsideAWord", "err warn", {}, "err warn"},
        FilterCase{"OtherSeparator", "err;info", {}, "err;info"},
        FilterCase{"Number", "3", {}, "3"}, FilterCase{"Wildcard", "*", {}, "*"},
        FilterCase{"NoneIsNoSeverity", "none", {}, "none"},
        FilterCase{"ControlCharactersShownAsQuestionMarks", "info,x\ny", {}, "x?y"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.label; });

// A start or a restart with an unknown word fails; the running instance (of a restart) stays,
// and the log line and the status report name the word.
class LevelFilterCommand : public ::testing::TestWithParam<SYSLOG_SERVICE_ENABLE_CMD> {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    settingsFile_ = dir_ / "client.conf";
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }
  // Saves `s` as the module does before it starts the service.
  void save(const Settings& s) {
    VexoSyslogSetting setting;
    ASSERT_EQ(setting.ServiceSet(s.service), 0);
    ASSERT_EQ(setting.ServerSet(s.server), 0);
    ASSERT_EQ(setting.PortSet(s.port), 0);
    ASSERT_EQ(setting.TransModeSet(s.transMode), 0);
    ASSERT_EQ(setting.SeverityStrSet(s.severity), 0);
    ASSERT_GE(setting.SettingSave(settingsFile_), 0);
  }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_;
  std::string settingsFile_;
};

TEST_P(LevelFilterCommand, UnknownWordFailsNamedInTheLogAndTheStatus) {
  const bool restart = GetParam() == SYSLOG_SERVICE_RESTART;
  pid_t running = 0;
  if (restart) {
    Settings good = withFilter("err,warn");
    save(good);
    ASSERT_EQ(vexosyslog::serviceCommand(good, SYSLOG_SERVICE_START, config_), 0);
    running = vexosyslog::servicePid(config_);
    ASSERT_NE(running, 0);
  }
  Settings bad = withFilter("err, Bogus ,info");
  save(bad);
  vexotest::ClearLog();
  EXPECT_LT(vexosyslog::serviceCommand(bad, GetParam(), config_), 0);
  const std::string reason = "cannot start forwarding: severity filter: unknown word \"Bogus\"";
  std::vector<std::string> log = vexotest::CapturedLogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "vexosyslog: " + reason), log.end())
      << ::testing::PrintToString(log);
  // A refused configuration leaves the running instance as it was.
  EXPECT_EQ(vexosyslog::servicePid(config_), running);

  Json::Value status = vexosyslog::serviceStatus(settingsFile_, config_);
  EXPECT_EQ(status["last_command"]["command"], restart ? "restart" : "start");
  EXPECT_EQ(status["last_command"]["ok"], false);
  EXPECT_EQ(status["last_command"]["reason"], reason);
  EXPECT_NE(status["reason"].asString().find(reason), std::string::npos) << status.toStyledString();
  if (restart) {
    EXPECT_NE(status["state"], "failed");
    EXPECT_NE(status["reason"].asString().find("records still go to 127.0.0.1 port 9"),
              std::string::npos)
        << status.toStyledString();
  } else {
    EXPECT_EQ(status["state"], "failed");
  }
  EXPECT_NE(vexosyslog::statusText(status).find("unknown word \"Bogus\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, LevelFilterCommand,
                         ::testing::Values(SYSLOG_SERVICE_START, SYSLOG_SERVICE_RESTART),
                         [](const ::testing::TestParamInfo<SYSLOG_SERVICE_ENABLE_CMD>& info) {
                           return info.param == SYSLOG_SERVICE_START ? "Start" : "Restart";
                         });

}  // namespace
