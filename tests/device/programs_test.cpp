// The device's programs as an administrator meets them: `--version` names the program and
// the package's version, `-h` and `--help` print the usage and succeed, and the manual page
// of each names every option that its help names.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "scratch_dir.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;

struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"vexo-webapi", VEXO_TEST_WEBAPI},
    {"vexo-syslogctl", VEXO_TEST_SYSLOGCTL},
    {"vexo-syslog-supervisor", VEXO_TEST_SUPERVISOR},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Runs the program with `args` and nothing of this machine's environment; bounded.
Ran run(const Program& program, const std::vector<std::string>& args) {
  ScratchDir dir;
  std::vector<std::string> argv = {"/usr/bin/env", "-i", program.path};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran ran;
  ran.code = vexotest::Run(argv, dir.path(), &ran.out, &ran.err, 30);
  return ran;
}

class DeviceProgram : public ::testing::TestWithParam<Program> {};

TEST_P(DeviceProgram, VersionNamesItAndThePackagesVersion) {
  Ran ran = run(GetParam(), {"--version"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, std::string(GetParam().name) + " " + VEXO_TEST_PACKAGE_VERSION + "\n");
  EXPECT_EQ(ran.err, "");
}

TEST_P(DeviceProgram, HelpSucceedsByEitherName) {
  Ran shortHelp = run(GetParam(), {"-h"});
  Ran longHelp = run(GetParam(), {"--help"});
  EXPECT_EQ(shortHelp.code, 0) << shortHelp.err;
  EXPECT_EQ(longHelp.code, 0) << longHelp.err;
  EXPECT_NE(longHelp.out.find("sage: "), std::string::npos) << longHelp.out;
  EXPECT_EQ(shortHelp.out, longHelp.out);
}

// roff escapes a minus as "\-": the page's text as a reader sees it.
std::string manText(const std::string& name) {
  std::string page =
      ReadFile(std::string(VEXO_TEST_SOURCE_DIR) + "/platform/device/man/" + name + ".8");
  return std::regex_replace(page, std::regex(R"(\\-)"), "-");
}

TEST_P(DeviceProgram, ManualNamesEveryOptionOfItsHelp) {
  std::string page = manText(GetParam().name);
  ASSERT_NE(page, "") << "no manual page for " << GetParam().name;
  std::string help = run(GetParam(), {"--help"}).out;
  std::set<std::string> options;
  std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  EXPECT_FALSE(options.empty()) << help;
  for (const std::string& name : options) {
    EXPECT_NE(page.find(name), std::string::npos) << GetParam().name << "(8) lacks " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceProgram, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
