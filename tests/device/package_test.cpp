// The device's Debian package as cpack builds it from the device build, read with dpkg-deb
// only (never installed): its control data and dependencies, the device image it holds,
// that its programs find their libraries, and what its maintainer scripts ask of systemd.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "scratch_dir.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// The one package that the fixture built.
std::string packageFile() {
  for (const auto& e : std::filesystem::directory_iterator(VEXO_TEST_PACKAGE_DIR)) {
    if (e.path().extension() == ".deb") return e.path().string();
  }
  return std::string();
}

// Runs a command to its end; its standard output, or a failure.
std::string run(const std::vector<std::string>& argv, int* code = nullptr) {
  ScratchDir dir;
  std::string out;
  std::string err;
  int rc = vexotest::Run(argv, dir.path(), &out, &err, 120);
  if (code != nullptr) {
    *code = rc;
  } else {
    EXPECT_EQ(rc, 0) << argv[0] << " " << argv[1] << ": " << err;
  }
  return out;
}

// The fields of the package's control file.
std::map<std::string, std::string> controlFields() {
  std::map<std::string, std::string> fields;
  std::istringstream lines(run({"/usr/bin/dpkg-deb", "-I", packageFile(), "control"}));
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ' ') continue;  // a continuation of the description
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// One entry of the package's data: its mode text ("-rwxr-xr-x"), owner, and link target.
struct Entry {
  std::string mode;
  std::string owner;
  std::string link;
};

// The package's data, keyed by path without the leading "." ("/usr/vexo/", "/etc/x").
std::map<std::string, Entry> dataEntries() {
  std::map<std::string, Entry> entries;
  std::istringstream lines(run({"/usr/bin/dpkg-deb", "-c", packageFile()}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Entry entry;
    std::string size, date, time, path, arrow;
    words >> entry.mode >> entry.owner >> size >> date >> time >> path >> arrow >> entry.link;
    if (path.compare(0, 1, ".") == 0) path.erase(0, 1);
    entries[path] = entry;
  }
  return entries;
}

TEST(DevicePackage, ControlNamesTheDevicePackage) {
  ASSERT_NE(packageFile(), "");
  std::map<std::string, std::string> fields = controlFields();
  EXPECT_EQ(fields["Package"], "vexo-syslogclient");
  EXPECT_EQ(fields["Version"], VEXO_TEST_PACKAGE_VERSION);
  std::string arch = run({"/usr/bin/dpkg", "--print-architecture"});
  EXPECT_EQ(fields["Architecture"] + "\n", arch);
  EXPECT_NE(fields["Maintainer"], "");
  EXPECT_NE(fields["Description"], "");
  EXPECT_EQ(fields["Section"], "admin");
}

// The package names of Depends (versions and alternatives aside).
std::set<std::string> dependedOn() {
  std::set<std::string> names;
  std::string depends = controlFields()["Depends"];
  for (char& c : depends) c = c == ',' || c == '|' ? ' ' : c;
  std::istringstream words(depends);
  for (std::string word; words >> word;) {
    if (word[0] != '(' && word.back() != ')') names.insert(word);
  }
  return names;
}

class DependsOn : public ::testing::TestWithParam<const char*> {};

TEST_P(DependsOn, DebiansPackage) {
  std::set<std::string> names = dependedOn();
  EXPECT_EQ(names.count(GetParam()), 1u) << "Depends: " << controlFields()["Depends"];
}

// The engine and its TLS driver, the programs run by path, and the libraries that
// dpkg-shlibdeps finds in the host and the platform.
INSTANTIATE_TEST_SUITE_P(Debian, DependsOn,
                         ::testing::Values("rsyslog", "rsyslog-openssl", "openssl",
                                           "libmicrohttpd12", "libjsoncpp25", "libssl3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// An entry that the device image must hold, with its mode and, for a link, its target.
struct Expected {
  std::string path;
  std::string mode;
  std::string link;
};

std::vector<Expected> expectedEntries() {
  std::vector<Expected> rows = {
      {"/usr/vexo/bin/openssl", "lrwxrwxrwx", "/usr/bin/openssl"},
      {"/usr/vexo/syslog/scripts/cert/mkcert.sh", "-rwxr-xr-x", ""},
      {"/usr/vexo/www/index.html", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-webapi.service", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-syslogforward.service", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-syslogforward-boot.service", "-rw-r--r--", ""},
      // The token, the device's keys and the forwarding queue: root's alone.
      {"/etc/vexo-webapi/", "drwx------", ""},
      {"/usr/vexo/etc/vexosyslog/keys/", "drwx------", ""},
      {"/var/spool/vexosyslog/", "drwx------", ""},
  };
  for (const char* program : {VEXO_TEST_PROGRAMS}) {
    rows.push_back({std::string("/usr/vexo/bin/") + program, "-rwxr-xr-x", ""});
  }
  for (const char* module : {VEXO_TEST_MODULES}) {
    rows.push_back({std::string("/usr/vexo/lib/webapi/") + module, "-rw-r--r--", ""});
  }
  for (const char* library : {VEXO_TEST_PLATFORM_LIBRARIES}) {
    rows.push_back({std::string("/usr/vexo/lib/") + library, "-rw-r--r--", ""});
  }
  return rows;
}

TEST(DevicePackage, HoldsTheDeviceImage) {
  std::map<std::string, Entry> entries = dataEntries();
  for (const Expected& row : expectedEntries()) {
    auto it = entries.find(row.path);
    if (it == entries.end()) {
      ADD_FAILURE() << "missing: " << row.path;
      continue;
    }
    EXPECT_EQ(it->second.mode, row.mode) << row.path;
    EXPECT_EQ(it->second.owner, "root/root") << row.path;
    EXPECT_EQ(it->second.link, row.link) << row.path;
  }
}

TEST(DevicePackage, HoldsEveryDirectoryTheUnitsWrite) {
  std::map<std::string, Entry> entries = dataEntries();
  std::string unit = ReadFile(std::string(VEXO_TEST_SOURCE_DIR) +
                              "/platform/device/systemd/vexo-webapi.service");
  std::istringstream lines(unit);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 15, "ReadWritePaths=") != 0) continue;
    std::istringstream words(line.substr(15));
    for (std::string dir; words >> dir; ++seen) {
      auto it = entries.find(dir + "/");
      EXPECT_TRUE(it != entries.end() && it->second.mode[0] == 'd') << "missing: " << dir;
    }
  }
  EXPECT_GT(seen, 0);
}

// Where the device keeps its own files; the package holds nothing else (no sandbox path,
// no test program, nothing of Debian's own).
const char* const kDeviceTrees[] = {"/usr/vexo/",      "/lib/systemd/system/vexo-",
                                    "/etc/vexosyslog/", "/etc/vexo-webapi/",
                                    "/var/lib/vexo-webapi/", "/var/spool/vexosyslog/"};

TEST(DevicePackage, HoldsNothingOutsideTheDevicesPaths) {
  for (const auto& [path, entry] : dataEntries()) {
    bool inside = false;
    for (const char* tree : kDeviceTrees) {
      std::string t(tree);
      // A file in a device tree, or a directory on the way to one.
      inside = inside || path.compare(0, t.size(), t) == 0 ||
               (entry.mode[0] == 'd' && t.compare(0, path.size(), path) == 0);
    }
    EXPECT_TRUE(inside) << path;
  }
}

bool isElf(const std::string& path) {
  return ReadFile(path).compare(0, 4, "\x7f"
                                      "ELF") == 0;
}

// Unpacked, every program and library finds the libraries it needs: the platform's
// through its run path, Debian's through the dependencies.
TEST(DevicePackage, UnpackedProgramsFindTheirLibraries) {
  ScratchDir root;
  run({"/usr/bin/dpkg-deb", "-x", packageFile(), root.path()});
  int elves = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file() || e.is_symlink() || !isElf(e.path().string())) continue;
    ++elves;
    std::string out = run({"/usr/bin/ldd", e.path().string()});
    EXPECT_EQ(out.find("not found"), std::string::npos) << e.path() << ":\n" << out;
  }
  EXPECT_GT(elves, 0);
}

// A maintainer script run with stand-ins for the systemd helpers, which record their
// arguments: what it asks for, with and without a running systemd.
struct ScriptRun {
  const char* label;
  const char* script;
  std::vector<std::string> args;
  const char* calls;         // always
  const char* systemdCalls;  // in addition, and after them, when systemd runs
};

const ScriptRun kScriptRuns[] = {
    {"InstallEnablesAndStarts",
     "postinst",
     {"configure"},
     "deb-systemd-helper unmask vexo-syslogforward-boot.service\n"
     "deb-systemd-helper --quiet was-enabled vexo-syslogforward-boot.service\n"
     "deb-systemd-helper enable vexo-syslogforward-boot.service\n"
     "deb-systemd-helper unmask vexo-webapi.service\n"
     "deb-systemd-helper --quiet was-enabled vexo-webapi.service\n"
     "deb-systemd-helper enable vexo-webapi.service\n",
     "systemctl --system daemon-reload\n"
     "deb-systemd-invoke start vexo-syslogforward-boot.service vexo-webapi.service\n"},
    {"UpgradeRestarts",
     "postinst",
     {"configure", "0.9.0"},
     "deb-systemd-helper unmask vexo-syslogforward-boot.service\n"
     "deb-systemd-helper --quiet was-enabled vexo-syslogforward-boot.service\n"
     "deb-systemd-helper enable vexo-syslogforward-boot.service\n"
     "deb-systemd-helper unmask vexo-webapi.service\n"
     "deb-systemd-helper --quiet was-enabled vexo-webapi.service\n"
     "deb-systemd-helper enable vexo-webapi.service\n",
     "systemctl --system daemon-reload\n"
     "deb-systemd-invoke restart vexo-syslogforward-boot.service vexo-webapi.service\n"},
    {"RemovalStopsHostFirst",
     "prerm",
     {"remove"},
     "",
     "deb-systemd-invoke stop vexo-webapi.service vexo-syslogforward-boot.service "
     "vexo-syslogforward.service\n"},
    {"UpgradeKeepsUnitsRunning", "prerm", {"upgrade", "1.0.1"}, "", ""},
    {"RemovalMasks",
     "postrm",
     {"remove"},
     "deb-systemd-helper mask vexo-webapi.service\n"
     "deb-systemd-helper mask vexo-syslogforward-boot.service\n",
     "systemctl --system daemon-reload\n"},
};

void PrintTo(const ScriptRun& row, std::ostream* os) { *os << row.label; }

class MaintainerScript : public ::testing::TestWithParam<ScriptRun> {};

TEST_P(MaintainerScript, AsksSystemdTheDebianWay) {
  const ScriptRun& row = GetParam();
  ScratchDir dir;
  std::string control = dir / "DEBIAN";
  run({"/usr/bin/dpkg-deb", "-e", packageFile(), control});
  struct stat st;
  ASSERT_EQ(stat((control + "/" + row.script).c_str(), &st), 0) << row.script;
  EXPECT_EQ(st.st_mode & 07777, 0755u) << row.script;

  // The stand-ins come first in PATH, so no real helper, systemctl included, can run.
  std::string stubs = dir / "stubs";
  std::string record = dir / "calls";
  std::filesystem::create_directories(stubs);
  for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    WriteFile(stubs + "/" + helper,
              std::string("#!/bin/sh\necho \"") + helper + " $*\" >> '" + record + "'\n", 0755);
  }
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=" + stubs + ":/usr/bin:/bin",
                                   "/bin/sh", control + "/" + row.script};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  int code = -1;
  run(argv, &code);
  EXPECT_EQ(code, 0);

  // A machine with systemd running gets the start and stop requests too; a chroot or an
  // image build only the enablement.
  bool systemdRuns = std::filesystem::is_directory("/run/systemd/system");
  std::string expected = std::string(row.calls) + (systemdRuns ? row.systemdCalls : "");
  EXPECT_EQ(ReadFile(record), expected);
}

INSTANTIATE_TEST_SUITE_P(Debian, MaintainerScript, ::testing::ValuesIn(kScriptRuns),
                         [](const ::testing::TestParamInfo<ScriptRun>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
