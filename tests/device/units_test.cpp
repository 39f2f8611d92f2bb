// The device's systemd units as the image installs them: they pass systemd-analyze verify
// against the staged image (so the programs they start must be there), the check sees the
// faults it is there for, and every directory they open for writing is in the image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "scratch_dir.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

const std::string kRoot = VEXO_TEST_UNITS_ROOT;
const std::string kUnitDir = "/lib/systemd/system";

// The targets that every service's default dependencies name; a scratch root has no
// systemd of its own, so plain ones stand in (stage_image.cmake writes the same into the
// staged image, in the administrator's directory).
void writeStandInTargets(const std::string& root) {
  std::filesystem::create_directories(root + "/etc/systemd/system");
  for (const char* target : {"sysinit.target", "basic.target", "shutdown.target",
                             "multi-user.target", "timers.target"}) {
    WriteFile(root + "/etc/systemd/system/" + target, "[Unit]\nDescription=stand-in\n");
  }
}

// systemd-analyze verify of UNIT (a path inside ROOT) against ROOT; its exit code, and
// everything it said in `said`.
int verify(const std::string& root, const std::string& unit, std::string* said) {
  ScratchDir dir;
  std::string out;
  std::string err;
  int code = vexotest::Run({VEXO_TEST_SYSTEMD_ANALYZE, "verify", "--root=" + root, "--man=no",
                            "--generators=no", root + unit},
                           dir.path(), &out, &err, 120);
  *said = out + err;
  return code;
}

// The values of every `key=` line of a unit file, split at blanks.
std::vector<std::string> valuesOf(const std::string& unitText, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream lines(unitText);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::istringstream words(line.substr(key.size() + 1));
    for (std::string word; words >> word;) values.push_back(word);
  }
  return values;
}

std::vector<std::string> units() {
  std::vector<std::string> names = {"vexo-webapi.service"};
  // The forwarding units start vexo-syslogctl and the supervisor, the metrics unit
  // vexo-syslogctl; verified once the build has them.
  if (VEXO_TEST_HAS_SYSLOGCTL) {
    names.insert(names.end(), {"vexo-syslogforward-boot.service", "vexo-syslogforward.service",
                               "vexo-syslog-metrics.service", "vexo-syslog-metrics.timer"});
  }
  return names;
}

bool isService(const std::string& unit) {
  return unit.size() > 8 && unit.compare(unit.size() - 8, 8, ".service") == 0;
}

// A path of ReadWritePaths= without its "-" (a path that may be missing).
std::string pathOf(const std::string& value) { return value[0] == '-' ? value.substr(1) : value; }

class Unit : public ::testing::TestWithParam<std::string> {};

TEST_P(Unit, PassesSystemdVerifyAgainstTheImage) {
  ASSERT_STRNE(VEXO_TEST_SYSTEMD_ANALYZE, "") << "no systemd-analyze: run scripts/bootstrap";
  std::string said;
  EXPECT_EQ(verify(kRoot, kUnitDir + "/" + GetParam(), &said), 0) << said;
  // Unknown keys and values systemd cannot parse are only warnings: any word is a fault.
  EXPECT_EQ(said, "");
}

// The directories that the image's tmpfiles.d entry makes (at installation and boot).
std::vector<std::string> madeAtBoot() {
  std::vector<std::string> dirs;
  std::istringstream lines(ReadFile(kRoot + "/usr/lib/tmpfiles.d/vexo-syslogclient.conf"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string type, path;
    if (words >> type >> path && type == "d") dirs.push_back(path);
  }
  return dirs;
}

TEST_P(Unit, EveryDirectoryItWritesIsInTheImage) {
  if (!isService(GetParam())) return;
  std::string text = ReadFile(kRoot + kUnitDir + "/" + GetParam());
  ASSERT_NE(text, "") << "not installed: " << GetParam();
  std::vector<std::string> paths = valuesOf(text, "ReadWritePaths");
  EXPECT_FALSE(paths.empty()) << "ProtectSystem=strict needs the writable directories";
  std::vector<std::string> made = madeAtBoot();
  for (const std::string& path : paths) {
    if (path[0] == '-') continue;  // may be missing
    // A missing directory fails the unit's start (no namespace can be set up): the image
    // has it, or its tmpfiles.d entry makes it before any unit starts.
    bool madeByTmpfiles = std::find(made.begin(), made.end(), path) != made.end();
    EXPECT_TRUE(std::filesystem::is_directory(kRoot + path) || madeByTmpfiles) << path;
  }
}

// /usr stays read-only: everything a unit writes lies under /etc, /var/lib or /run.
TEST_P(Unit, WritesNothingUnderUsr) {
  std::string text = ReadFile(kRoot + kUnitDir + "/" + GetParam());
  for (const std::string& value : valuesOf(text, "ReadWritePaths")) {
    const std::string path = pathOf(value);
    bool allowed = false;
    for (const char* top : {"/etc/", "/var/lib/", "/run/"}) {
      allowed = allowed || path.compare(0, strlen(top), top) == 0;
    }
    EXPECT_TRUE(allowed) << path;
  }
}

// systemd's own judgement of the unit's sandbox, against the staged image: the overall
// exposure (0 to 10) that `systemd-analyze security --offline` reports.
TEST_P(Unit, ExposureIsAtMostTwoAndAHalf) {
  if (!isService(GetParam())) return;
  ASSERT_STRNE(VEXO_TEST_SYSTEMD_ANALYZE, "") << "no systemd-analyze: run scripts/bootstrap";
  ScratchDir dir;
  std::string out;
  std::string err;
  vexotest::Run({VEXO_TEST_SYSTEMD_ANALYZE, "security", "--offline=yes", "--root=" + kRoot,
                 "--no-pager", GetParam()},
                dir.path(), &out, &err, 120);
  const std::string label = "Overall exposure level for " + GetParam() + ": ";
  size_t at = out.find(label);
  ASSERT_NE(at, std::string::npos) << out << err;
  double exposure = std::strtod(out.c_str() + at + label.size(), nullptr);
  EXPECT_LE(exposure, 2.5) << out;
  EXPECT_GT(exposure, 0.0) << out;  // read as a number
}

// Every unit that the image installs is one of those checked here.
TEST(Units, EveryUnitOfTheImageIsChecked) {
  std::vector<std::string> checked = units();
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(kRoot + kUnitDir)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, 5, "vexo-") != 0) continue;
    ++seen;
    EXPECT_NE(std::find(checked.begin(), checked.end(), name), checked.end()) << name;
  }
  EXPECT_GT(seen, 0);
}

INSTANTIATE_TEST_SUITE_P(Device, Unit, ::testing::ValuesIn(units()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' || c == '.' ? '_' : c;
                           return name;
                         });

// A unit with one fault, in a scratch root of its own that has the program it starts.
// One unit in a scratch root of its own that has the program /usr/bin/prog.
struct ScratchUnit {
  const char* label;
  const char* service;  // the [Service] section
  const char* named;    // what verify's report names; empty: a sound unit, nothing said
};

const ScratchUnit kScratchUnits[] = {
    {"Sound", "ExecStart=/usr/bin/prog\nKillMode=process\n", ""},
    {"UnknownKey", "ExecStart=/usr/bin/prog\nProtectSystm=strict\n", "ProtectSystm"},
    {"BadValue", "ExecStart=/usr/bin/prog\nProtectSystem=sideways\n", "sideways"},
    {"MissingProgram", "ExecStart=/usr/bin/no-such-prog\n", "no-such-prog"},
};

void PrintTo(const ScratchUnit& row, std::ostream* os) { *os << row.label; }

class VerifyOf : public ::testing::TestWithParam<ScratchUnit> {};

// What the check of the real units relies on: the stand-in root hides no fault.
TEST_P(VerifyOf, NamesTheFaultOfAUnit) {
  ScratchDir root;
  writeStandInTargets(root.path());
  std::filesystem::create_directories(root / "usr/bin");
  WriteFile(root / "usr/bin/prog", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(root.path() + kUnitDir);
  WriteFile(root.path() + kUnitDir + "/probe.service",
            std::string("[Unit]\nDescription=probe\n\n[Service]\n") + GetParam().service);
  std::string said;
  int code = verify(root.path(), kUnitDir + "/probe.service", &said);
  if (*GetParam().named == '\0') {
    EXPECT_EQ(code, 0) << said;
    EXPECT_EQ(said, "");
  } else {
    EXPECT_NE(said.find(GetParam().named), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Scratch, VerifyOf, ::testing::ValuesIn(kScratchUnits),
                         [](const ::testing::TestParamInfo<ScratchUnit>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
