// The device's Debian package as cpack builds it from the device build, read with dpkg-deb
// only (never installed): its control data and dependencies, the device image it holds,
// its documentation files, that its programs find their libraries, are hardened and
// stripped with their debug symbols in the -dbgsym package, that a rebuild is the same
// package, and what its maintainer scripts do (with stand-ins for the system's helpers, or
// the real ones inside a scratch root).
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

// The one package of `extension` (".deb", or ".ddeb" for the debug symbols) in `dir`.
std::string packageFile(const std::string& extension = ".deb",
                        const std::string& dir = VEXO_TEST_PACKAGE_DIR) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == extension) return e.path().string();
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
std::map<std::string, std::string> controlFields(const std::string& package = packageFile()) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(run({"/usr/bin/dpkg-deb", "-I", package, "control"}));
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
std::map<std::string, Entry> dataEntries(const std::string& package = packageFile()) {
  std::map<std::string, Entry> entries;
  std::istringstream lines(run({"/usr/bin/dpkg-deb", "-c", package}));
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
                         ::testing::Values("rsyslog", "rsyslog-openssl", "rsyslog-relp", "openssl",
                                           "libmicrohttpd12", "libjsoncpp25", "libssl3",
                                           "libmimalloc2.0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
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
      // Relative, so that it stays inside the root that the package is unpacked into.
      {"/usr/vexo/bin/openssl", "lrwxrwxrwx", "../../bin/openssl"},
      {"/usr/vexo/syslog/scripts/cert/mkcert.sh", "-rwxr-xr-x", ""},
      // The module's certificate directories, where the device writes: /var/lib.
      {"/usr/vexo/etc/vexosyslog", "lrwxrwxrwx", "/var/lib/vexosyslog"},
      {"/var/lib/vexosyslog/client_keys/", "drwxr-xr-x", ""},
      {"/usr/share/vexo-syslogclient/www/index.html", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-webapi.service", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-syslogforward.service", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-syslogforward-boot.service", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-syslog-metrics.service", "-rw-r--r--", ""},
      {"/lib/systemd/system/vexo-syslog-metrics.timer", "-rw-r--r--", ""},
      {"/usr/lib/tmpfiles.d/vexo-syslogclient.conf", "-rw-r--r--", ""},
      {"/usr/share/doc/vexo-syslogclient/copyright", "-rw-r--r--", ""},
      {"/usr/share/doc/vexo-syslogclient/changelog.gz", "-rw-r--r--", ""},
      {"/usr/share/lintian/overrides/vexo-syslogclient", "-rw-r--r--", ""},
  };
  for (const char* page : {"vexo-webapi", "vexo-syslogctl", "vexo-syslog-supervisor"}) {
    rows.push_back({std::string("/usr/share/man/man8/") + page + ".8.gz", "-rw-r--r--", ""});
  }
  // The administrator's programs on PATH; the supervisor, the libraries and the modules
  // where Debian keeps a package's private ones.
  for (const char* program : {VEXO_TEST_PROGRAMS}) {
    std::string dir = std::string(program) == "vexo-syslog-supervisor"
                          ? "/usr/libexec/vexo-syslogclient/"
                          : "/usr/sbin/";
    rows.push_back({dir + program, "-rwxr-xr-x", ""});
  }
  for (const char* module : {VEXO_TEST_MODULES}) {
    rows.push_back({std::string("/usr/lib/vexo-syslogclient/webapi/") + module, "-rw-r--r--", ""});
  }
  for (const char* library : {VEXO_TEST_PLATFORM_LIBRARIES}) {
    rows.push_back({std::string("/usr/lib/vexo-syslogclient/") + library, "-rw-r--r--", ""});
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

// The package's own files, unpacked into a scratch root.
class Unpacked {
 public:
  Unpacked() { run({"/usr/bin/dpkg-deb", "-x", packageFile(), root_.path()}); }
  const std::string& path() const { return root_.path(); }
  std::string operator/(const std::string& relative) const { return root_ / relative; }

 private:
  ScratchDir root_;
};

// The directories of the package's tmpfiles.d entry (its `d` lines) with their modes.
std::map<std::string, std::string> tmpfilesDirectories(const Unpacked& root) {
  std::map<std::string, std::string> dirs;
  std::istringstream lines(ReadFile(root / "usr/lib/tmpfiles.d/vexo-syslogclient.conf"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string type, path, mode, user, group;
    if (!(words >> type >> path >> mode >> user >> group) || type != "d") continue;
    EXPECT_EQ(user + ":" + group, "root:root") << path;
    dirs[path] = mode;
  }
  return dirs;
}

// Every directory that a unit opens for writing is in the package, or made by its
// tmpfiles.d entry at installation and boot (the private ones: dpkg ships directories 0755).
TEST(DevicePackage, HoldsOrMakesEveryDirectoryTheUnitsWrite) {
  std::map<std::string, Entry> entries = dataEntries();
  Unpacked root;
  std::map<std::string, std::string> made = tmpfilesDirectories(root);
  int seen = 0;
  for (const char* unitName : {"vexo-webapi.service", "vexo-syslogforward.service",
                               "vexo-syslogforward-boot.service", "vexo-syslog-metrics.service"}) {
    std::istringstream lines(ReadFile(root / "lib/systemd/system/" + unitName));
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 15, "ReadWritePaths=") != 0) continue;
      std::istringstream words(line.substr(15));
      for (std::string dir; words >> dir; ++seen) {
        if (dir[0] == '-') continue;  // optional: may be missing
        auto it = entries.find(dir + "/");
        bool shipped = it != entries.end() && it->second.mode[0] == 'd';
        EXPECT_TRUE(shipped || made.count(dir) == 1) << unitName << ": missing " << dir;
      }
    }
  }
  EXPECT_GT(seen, 0);
}

// The token, the device's keys and the forwarding queue are root's alone.
TEST(DevicePackage, MakesThePrivateDirectoriesRootsAlone) {
  Unpacked root;
  std::map<std::string, std::string> made = tmpfilesDirectories(root);
  for (const char* dir :
       {"/etc/vexo-webapi", "/var/lib/vexosyslog/keys", "/var/lib/vexosyslog/queue"}) {
    EXPECT_EQ(made[dir], "0700") << dir;
  }
  // None of them in the package itself, where dpkg would make it 0755 on an upgrade.
  std::map<std::string, Entry> entries = dataEntries();
  for (const auto& [dir, mode] : made) EXPECT_EQ(entries.count(dir + "/"), 0u) << dir;
}

// Where the device keeps its own files; the package holds nothing else (no sandbox path,
// no test program, nothing of Debian's own).
const char* const kDeviceTrees[] = {"/usr/vexo/bin/openssl",
                                    "/usr/vexo/etc/vexosyslog",
                                    "/usr/vexo/syslog/scripts/cert/mkcert.sh",
                                    "/usr/sbin/vexo-",
                                    "/usr/libexec/vexo-syslogclient/",
                                    "/usr/lib/vexo-syslogclient/",
                                    "/usr/share/vexo-syslogclient/",
                                    "/lib/systemd/system/vexo-",
                                    "/etc/vexosyslog/",
                                    "/var/lib/vexosyslog/",
                                    "/var/lib/vexo-webapi/",
                                    "/usr/lib/tmpfiles.d/vexo-syslogclient.conf",
                                    "/usr/lib/systemd/journald.conf.d/50-vexo-syslogclient.conf",
                                    "/usr/share/doc/vexo-syslogclient/",
                                    "/usr/share/man/man8/vexo-",
                                    "/usr/share/lintian/overrides/vexo-syslogclient"};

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
  return ReadFile(path).compare(0, 4,
                                "\x7f"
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

// Debian's documentation files: a machine-readable copyright, and the changelog (gzip -9n)
// whose top entry is the package's version.
TEST(DevicePackage, HasCopyrightAndChangelog) {
  Unpacked root;
  std::string doc = root / "usr/share/doc/vexo-syslogclient/";
  auto startsWith = [](const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
  };
  EXPECT_TRUE(startsWith(ReadFile(doc + "copyright"),
                         "Format: https://www.debian.org/doc/packaging-manuals/"
                         "copyright-format/1.0/\n"));
  std::string changelog = run({"/bin/gzip", "-dc", doc + "changelog.gz"});
  EXPECT_TRUE(
      startsWith(changelog, std::string("vexo-syslogclient (") + VEXO_TEST_PACKAGE_VERSION + ") "))
      << changelog;
  // No name and no time in the gzip header (bytes 4-7 are the time).
  std::string gz = ReadFile(doc + "changelog.gz");
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz[3] & 0x08, 0) << "a file name in the header";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
}

// The ELF files of an unpacked package, by path inside it.
std::vector<std::string> elfFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink() && isElf(e.path().string())) {
      files.push_back(e.path().string());
    }
  }
  return files;
}

// Built with Debian's hardening flags: bound at load (BIND_NOW) with read-only relocations,
// position-independent, and the stack protector and fortified functions in the programs.
TEST(DevicePackage, BinariesAreHardened) {
  Unpacked root;
  std::vector<std::string> elves = elfFiles(root.path());
  ASSERT_FALSE(elves.empty());
  std::string imports;
  for (const std::string& file : elves) {
    std::string dynamic = run({"/usr/bin/readelf", "-d", "-l", "-h", "-W", file});
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << file;
    EXPECT_NE(dynamic.find("GNU_RELRO"), std::string::npos) << file;
    EXPECT_NE(dynamic.find("DYN ("), std::string::npos) << file << ": not position-independent";
    imports += run({"/usr/bin/readelf", "--dyn-syms", "-W", file});
  }
  EXPECT_NE(imports.find("__stack_chk_fail"), std::string::npos);
  EXPECT_NE(imports.find("_chk@"), std::string::npos) << "no fortified function";
}

// Stripped as dh_strip strips (no symbol table, no debug information, no .comment), each
// linked to its debug file, which the -dbgsym package holds under its build id.
TEST(DevicePackage, DebugSymbolsAreInTheDbgsymPackage) {
  std::string ddeb = packageFile(".ddeb");
  ASSERT_NE(ddeb, "") << "no -dbgsym package beside " << packageFile();
  std::map<std::string, std::string> fields = controlFields(ddeb);
  EXPECT_EQ(fields["Package"], "vexo-syslogclient-dbgsym");
  EXPECT_EQ(fields["Depends"],
            std::string("vexo-syslogclient (= ") + VEXO_TEST_PACKAGE_VERSION + ")");
  EXPECT_EQ(fields["Section"], "debug");
  std::map<std::string, Entry> debugEntries = dataEntries(ddeb);

  Unpacked root;
  std::vector<std::string> elves = elfFiles(root.path());
  ASSERT_FALSE(elves.empty());
  std::set<std::string> ids;
  for (const std::string& file : elves) {
    std::string sections = run({"/usr/bin/readelf", "-S", "-W", file});
    for (const char* gone : {" .symtab", " .debug_info", " .comment"}) {
      EXPECT_EQ(sections.find(gone), std::string::npos) << file << " has" << gone;
    }
    EXPECT_NE(sections.find(" .gnu_debuglink"), std::string::npos) << file;
    std::string notes = run({"/usr/bin/readelf", "-n", file});
    size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << file;
    std::string id = notes.substr(at + 10, 40);
    ids.insert(id);
    std::string debug =
        "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    EXPECT_EQ(debugEntries.count(debug), 1u) << file << ": no " << debug;
  }
  std::string listed;
  for (const std::string& id : ids) listed += (listed.empty() ? "" : " ") + id;
  EXPECT_EQ(fields["Build-Ids"], listed);
}

// The same build packaged again, later, is the same package byte for byte: every time in it
// is the changelog's.
TEST(DevicePackage, RepackagingGivesTheSameBytes) {
  ScratchDir out;
  std::string err;
  std::string said;
  int code = vexotest::Run({VEXO_TEST_CPACK, "-G", "DEB", "-B", out.path(), "--config",
                            std::string(VEXO_TEST_BINARY_DIR) + "/CPackConfig.cmake"},
                           out.path(), &said, &err, 240);
  ASSERT_EQ(code, 0) << said << err;
  for (const char* extension : {".deb", ".ddeb"}) {
    std::string again = packageFile(extension, out.path());
    ASSERT_NE(again, "") << extension;
    EXPECT_TRUE(ReadFile(again) == ReadFile(packageFile(extension))) << extension;
  }
}

// A maintainer script run with stand-ins for the systemd helpers and `rm`, which record
// their arguments: what it asks for, with and without a running systemd, and inside a
// DPKG_ROOT ("$ROOT" in the expected calls).
struct ScriptRun {
  const char* label;
  const char* script;
  std::vector<std::string> args;
  bool dpkgRoot;             // run with DPKG_ROOT set to a scratch root
  const char* calls;         // always
  const char* systemdCalls;  // in addition, and after them, when systemd runs
};

#define VEXO_ENABLE_CALLS                                                    \
  "deb-systemd-helper unmask vexo-syslogforward-boot.service\n"              \
  "deb-systemd-helper --quiet was-enabled vexo-syslogforward-boot.service\n" \
  "deb-systemd-helper enable vexo-syslogforward-boot.service\n"              \
  "deb-systemd-helper unmask vexo-webapi.service\n"                          \
  "deb-systemd-helper --quiet was-enabled vexo-webapi.service\n"             \
  "deb-systemd-helper enable vexo-webapi.service\n"                          \
  "deb-systemd-helper unmask vexo-syslog-metrics.timer\n"                    \
  "deb-systemd-helper --quiet was-enabled vexo-syslog-metrics.timer\n"       \
  "deb-systemd-helper enable vexo-syslog-metrics.timer\n"

// The metrics file goes at a removal, and so at a purge, with the temporaries of its writers
// (none here: the pattern goes to rm as it stands).
#define VEXO_METRICS_CALLS(root)                                                    \
  "rm -f -- " root "/var/lib/prometheus/node-exporter/vexo-syslogclient.prom " root \
  "/var/lib/prometheus/node-exporter/vexo-syslogclient.prom.tmp " root              \
  "/var/lib/prometheus/node-exporter/vexo-syslogclient.prom.tmp.*\n"

#define VEXO_PURGE_CALLS(root)                                 \
  VEXO_METRICS_CALLS(root)                                     \
  "deb-systemd-helper purge vexo-syslog-metrics.timer\n"       \
  "deb-systemd-helper purge vexo-webapi.service\n"             \
  "deb-systemd-helper purge vexo-syslogforward-boot.service\n" \
  "rm -rf -- " root                                            \
  "/etc/vexosyslog\n"                                          \
  "rm -rf -- " root                                            \
  "/etc/vexo-webapi\n"                                         \
  "rm -rf -- " root                                            \
  "/var/lib/vexosyslog\n"                                      \
  "rm -rf -- " root                                            \
  "/var/lib/vexo-webapi\n"                                     \
  "rm -rf -- " root                                            \
  "/run/vexosyslog\n"                                          \
  "rm -rf -- " root "/var/spool/vexosyslog\n"

const ScriptRun kScriptRuns[] = {
    {"InstallMakesDirectoriesEnablesAndStarts",
     "postinst",
     {"configure"},
     false,
     "systemd-tmpfiles --create vexo-syslogclient.conf\n" VEXO_ENABLE_CALLS,
     "systemctl --system daemon-reload\n"
     "deb-systemd-invoke restart systemd-journald.service\n"
     "deb-systemd-invoke start vexo-syslogforward-boot.service vexo-webapi.service "
     "vexo-syslog-metrics.timer\n"},
    // An upgrade also forgets an older version's enablement of vexo-syslogforward.service,
    // which was the boot step then.
    {"UpgradeRestarts",
     "postinst",
     {"configure", "0.9.0"},
     false,
     "systemd-tmpfiles --create vexo-syslogclient.conf\n"
     "deb-systemd-helper --quiet was-enabled vexo-syslogforward.service\n"
     "deb-systemd-helper purge vexo-syslogforward.service\n" VEXO_ENABLE_CALLS,
     "systemctl --system daemon-reload\n"
     "deb-systemd-invoke restart systemd-journald.service\n"
     "deb-systemd-invoke restart vexo-syslogforward-boot.service vexo-webapi.service "
     "vexo-syslog-metrics.timer\n"},
    // Under `dpkg --root`: inside that root only, and nothing is started on this machine.
    {"InstallInARootStaysInIt",
     "postinst",
     {"configure"},
     true,
     "systemd-tmpfiles --root=$ROOT --create vexo-syslogclient.conf\n" VEXO_ENABLE_CALLS,
     ""},
    {"RemovalStopsHostFirst",
     "prerm",
     {"remove"},
     false,
     "",
     "deb-systemd-invoke stop vexo-syslog-metrics.timer vexo-webapi.service "
     "vexo-syslogforward-boot.service "
     "vexo-syslogforward.service\n"},
    {"UpgradeKeepsUnitsRunning", "prerm", {"upgrade", "1.0.1"}, false, "", ""},
    {"RemovalInARootStopsNothing", "prerm", {"remove"}, true, "", ""},
    // A removal keeps the units' enablement as it is, for a reinstallation: no mask.
    {"RemovalKeepsEnablement",
     "postrm",
     {"remove"},
     false,
     VEXO_METRICS_CALLS(""),
     "systemctl --system daemon-reload\n"
     "deb-systemd-invoke restart systemd-journald.service\n"},
    {"PurgeForgetsUnitsAndDeletesWhatTheDeviceMade",
     "postrm",
     {"purge"},
     false,
     VEXO_PURGE_CALLS(""),
     ""},
    {"PurgeInARootDeletesInsideIt", "postrm", {"purge"}, true, VEXO_PURGE_CALLS("$ROOT"), ""},
    {"UpgradeRemovesNothing", "postrm", {"upgrade", "1.0.1"}, false, "", ""},
};

void PrintTo(const ScriptRun& row, std::ostream* os) { *os << row.label; }

// The package's maintainer scripts, extracted into a scratch directory.
class MaintainerScripts {
 public:
  MaintainerScripts() { run({"/usr/bin/dpkg-deb", "-e", packageFile(), control()}); }
  std::string control() const { return dir_ / "DEBIAN"; }
  std::string operator()(const std::string& name) const { return control() + "/" + name; }

 private:
  ScratchDir dir_;
};

// Replaces every "$ROOT" in `text` with `root`.
std::string withRoot(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("$ROOT")) != std::string::npos;) text.replace(at, 5, root);
  return text;
}

class MaintainerScript : public ::testing::TestWithParam<ScriptRun> {};

TEST_P(MaintainerScript, DoesWhatDebhelpersWould) {
  const ScriptRun& row = GetParam();
  MaintainerScripts scripts;
  struct stat st;
  ASSERT_EQ(stat(scripts(row.script).c_str(), &st), 0) << row.script;
  EXPECT_EQ(st.st_mode & 07777, 0755u) << row.script;

  // The stand-ins come first in PATH, so no real helper, systemctl and rm included, runs.
  ScratchDir dir;
  std::string stubs = dir / "stubs";
  std::string record = dir / "calls";
  std::filesystem::create_directories(stubs);
  for (const char* helper :
       {"deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-tmpfiles", "rm"}) {
    WriteFile(stubs + "/" + helper,
              std::string("#!/bin/sh\necho \"") + helper + " $*\" >> '" + record + "'\n", 0755);
  }
  std::string root = dir / "root";
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=" + stubs + ":/usr/bin:/bin"};
  if (row.dpkgRoot) argv.push_back("DPKG_ROOT=" + root);
  argv.insert(argv.end(), {"/bin/sh", scripts(row.script)});
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  int code = -1;
  run(argv, &code);
  EXPECT_EQ(code, 0);

  // A machine with systemd running gets the start and stop requests too; a chroot, an
  // image build or another root only the enablement.
  bool systemdRuns = std::filesystem::is_directory("/run/systemd/system");
  std::string expected = std::string(row.calls) + (systemdRuns ? row.systemdCalls : "");
  EXPECT_EQ(ReadFile(record), withRoot(expected, root));
}

INSTANTIATE_TEST_SUITE_P(Debian, MaintainerScript, ::testing::ValuesIn(kScriptRuns),
                         [](const ::testing::TestParamInfo<ScriptRun>& info) {
                           return std::string(info.param.label);
                         });

// A removal inside DPKG_ROOT, with the real rm: the metrics file and the temporary that a
// writer killed halfway left beside it are gone, and nothing else of that directory.
TEST(MaintainerScripts, RemovalDeletesTheMetricsFileAndItsWritersTemporaries) {
  MaintainerScripts scripts;
  ScratchDir dir;
  std::string stubs = dir / "stubs";
  std::filesystem::create_directories(stubs);
  for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    WriteFile(stubs + "/" + helper, "#!/bin/sh\nexit 0\n", 0755);
  }
  std::string root = dir / "root";
  std::string metrics = root + "/var/lib/prometheus/node-exporter";
  std::filesystem::create_directories(metrics);
  for (const char* name : {"vexo-syslogclient.prom", "vexo-syslogclient.prom.tmp.4242.Ab12Cd",
                           "vexo-syslogclient.prom.tmp", "other.prom"}) {
    WriteFile(metrics + "/" + name, "figures\n");
  }
  int code = -1;
  run({"/usr/bin/env", "-i", "PATH=" + stubs + ":/usr/bin:/bin", "DPKG_ROOT=" + root, "/bin/sh",
       scripts("postrm"), "remove"},
      &code);
  EXPECT_EQ(code, 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(metrics)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"other.prom"});
}

// An older version kept the module's certificate directories in a directory under /usr:
// the preinst moves its entries into /var/lib/vexosyslog (keeping one that is there
// already) so that dpkg can put the link in its place; inside DPKG_ROOT, and again
// changes nothing.
TEST(MaintainerScripts, PreinstMovesTheOldCertificateDirectoryIntoVarLib) {
  MaintainerScripts scripts;
  ScratchDir dir;
  std::string root = dir / "root";
  std::string old = root + "/usr/vexo/etc/vexosyslog";
  std::filesystem::create_directories(old + "/keys");
  std::filesystem::create_directories(old + "/client_keys");
  WriteFile(old + "/keys/ca.key", "device key", 0600);
  WriteFile(old + "/client_keys/ca.crt", "old client CA");
  std::filesystem::create_directories(root + "/var/lib/vexosyslog/client_keys");
  WriteFile(root + "/var/lib/vexosyslog/client_keys/ca.crt", "kept client CA");
  std::string stubs = dir / "stubs";
  std::filesystem::create_directories(stubs);
  WriteFile(stubs + "/rm",
            "#!/bin/sh\n/bin/rm \"$@\"\necho \"rm $*\" >> '" + (dir / "calls") + "'\n", 0755);
  for (int round = 0; round < 2; ++round) {
    int code = -1;
    run({"/usr/bin/env", "-i", "PATH=" + stubs + ":/usr/bin:/bin", "DPKG_ROOT=" + root, "/bin/sh",
         scripts("preinst"), "upgrade", "1.0.0"},
        &code);
    EXPECT_EQ(code, 0) << round;
  }
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_EQ(ReadFile(root + "/var/lib/vexosyslog/keys/ca.key"), "device key");
  EXPECT_EQ(ReadFile(root + "/var/lib/vexosyslog/client_keys/ca.crt"), "kept client CA");
  EXPECT_EQ(ReadFile(dir / "calls"), "rm -rf -- " + old + "\n");
}

// An upgrade from 1.0.0 inside a root (an image build): the relay that 1.0.0's documentation
// had the system logger write to the input socket is commented out, the file as it was kept
// beside it where rsyslog does not read it, and 1.0.0's spool moves into the work directory;
// an upgrade from this version touches neither.
TEST(MaintainerScripts, PreinstSwitchesOffTheRelease100RelayAndCarriesItsSpool) {
  MaintainerScripts scripts;
  ScratchDir dir;
  std::string root = dir / "root";
  const std::string relay = root + "/etc/rsyslog.d/60-vexo-relay.conf";
  const std::string relayText =
      "# what 1.0.0's documentation said\n$ModLoad omuxsock\n"
      "$OMUxSockSocket /run/vexosyslog/input.sock\n*.* :omuxsock:\n";
  const std::string other = root + "/etc/rsyslog.d/10-other.conf";
  std::filesystem::create_directories(root + "/etc/rsyslog.d");
  WriteFile(relay, relayText);
  WriteFile(other, "*.* /var/log/other.log\n");
  std::filesystem::create_directories(root + "/var/spool/vexosyslog");
  WriteFile(root + "/var/spool/vexosyslog/vexoforward.qi", "queue info");
  WriteFile(root + "/var/spool/vexosyslog/vexoforward.00000001", "spooled records");
  auto preinst = [&](const char* from) {
    int code = -1;
    std::string out = run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                           "DPKG_ROOT=" + root, "/bin/sh", scripts("preinst"), "upgrade", from},
                          &code);
    EXPECT_EQ(code, 0) << out;
    return out;
  };
  preinst("1.1.0");
  EXPECT_EQ(ReadFile(relay), relayText);
  EXPECT_TRUE(std::filesystem::exists(root + "/var/spool/vexosyslog/vexoforward.qi"));

  preinst("1.0.0");
  EXPECT_EQ(ReadFile(relay),
            "# what 1.0.0's documentation said\n$ModLoad omuxsock\n"
            "# vexo-syslogclient 1.1 reads the journal: # $OMUxSockSocket "
            "/run/vexosyslog/input.sock\n"
            "# vexo-syslogclient 1.1 reads the journal: # *.* :omuxsock:\n");
  EXPECT_EQ(ReadFile(relay + ".vexo-1.0.0"), relayText);
  EXPECT_EQ(ReadFile(other), "*.* /var/log/other.log\n");
  EXPECT_EQ(ReadFile(root + "/var/lib/vexosyslog/queue/vexoforward.00000001"), "spooled records");
  EXPECT_EQ(ReadFile(root + "/var/lib/vexosyslog/queue/vexoforward.qi"), "queue info");
  EXPECT_FALSE(std::filesystem::exists(root + "/var/spool/vexosyslog"));

  // Again: nothing more changes.
  preinst("1.0.0");
  EXPECT_EQ(ReadFile(relay + ".vexo-1.0.0"), relayText);
  EXPECT_EQ(ReadFile(root + "/var/lib/vexosyslog/queue/vexoforward.00000001"), "spooled records");
}

// Every entry below `root` with its type and mode ("d0700 /etc/vexo-webapi"), links with
// their targets.
std::string treeOf(const std::string& root) {
  std::set<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string path = e.path().string().substr(root.size());
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string type = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f";
    std::string line = type + mode + " " + path;
    if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(e.path()).string();
    lines.insert(line);
  }
  std::string tree;
  for (const std::string& line : lines) tree += line + "\n";
  return tree;
}

// The scripts with the system's own helpers (deb-systemd-helper and systemd-tmpfiles, which
// stay inside DPKG_ROOT) on the unpacked package: a second configure changes nothing, and a
// purge forgets the units' enablement. The purge's deletions are recorded, not made.
TEST(MaintainerScripts, ConfigureTwiceChangesNothingAndPurgeForgets) {
  if (access("/usr/bin/deb-systemd-helper", X_OK) != 0 ||
      access("/usr/bin/systemd-tmpfiles", X_OK) != 0) {
    GTEST_SKIP() << "no deb-systemd-helper or systemd-tmpfiles";
  }
  MaintainerScripts scripts;
  Unpacked root;
  ScratchDir dir;
  std::string stubs = dir / "stubs";
  std::filesystem::create_directories(stubs);
  WriteFile(stubs + "/rm", "#!/bin/sh\necho \"rm $*\" >> '" + (dir / "calls") + "'\n", 0755);
  auto runScript = [&](const std::string& script, const std::vector<std::string>& args) {
    // As dpkg runs it (deb-systemd-helper refuses to run otherwise).
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-i",
                                     "PATH=" + stubs + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                     "DPKG_ROOT=" + root.path(),
                                     "DPKG_MAINTSCRIPT_PACKAGE=vexo-syslogclient",
                                     "DPKG_MAINTSCRIPT_NAME=" + script,
                                     "/bin/sh",
                                     scripts(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    std::string out = run(argv, &code);
    EXPECT_EQ(code, 0) << script << ": " << out;
  };

  runScript("postinst", {"configure"});
  std::string once = treeOf(root.path());
  EXPECT_NE(once.find("d0700 /etc/vexo-webapi\n"), std::string::npos) << once;
  EXPECT_NE(once.find("/etc/systemd/system/multi-user.target.wants/vexo-webapi.service -> "),
            std::string::npos)
      << once;
  runScript("postinst", {"configure"});
  EXPECT_EQ(treeOf(root.path()), once);

  runScript("prerm", {"remove"});
  runScript("postrm", {"remove"});
  runScript("postrm", {"purge"});
  std::string purged = treeOf(root.path());
  EXPECT_EQ(purged.find("multi-user.target.wants/vexo-"), std::string::npos) << purged;
  EXPECT_EQ(purged.find("deb-systemd-helper-enabled/vexo-"), std::string::npos) << purged;
  EXPECT_NE(ReadFile(dir / "calls").find("rm -rf -- " + root.path() + "/etc/vexo-webapi\n"),
            std::string::npos);
}

}  // namespace
