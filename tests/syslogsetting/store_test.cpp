// The settings store on real files: every field round-trips, hostile texts stay inside
// their own value, a missing file gives the defaults, a malformed one loads nothing, and
// saves are atomic under concurrent and killed writers.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <list>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "host/vexosyslogsetting.h"
#include "scratch_dir.h"
#include "syslog_capture.h"
#include "vexo/unique_fd.h"

namespace {

using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// Every field of one object, for comparing two objects.
struct Fields {
  // Brace initialisers in these tests depend on this order. Swapping two of the ints still
  // compiles and silently changes what the tests mean.
  int service, port, transMode, ssl, format;
  std::string server, severity;
  std::list<std::string> facilities;
  // A field left out here would escape every round-trip check below, since they all compare whole
  // objects.
  bool operator==(const Fields& o) const {
    return service == o.service && port == o.port && transMode == o.transMode && ssl == o.ssl &&
           format == o.format && server == o.server && severity == o.severity &&
           facilities == o.facilities;
  }
};
void PrintTo(const Fields& f, std::ostream* os) {
  *os << "{service " << f.service << ", server '" << f.server << "', port " << f.port << ", mode "
      << f.transMode << ", ssl " << f.ssl << ", format " << f.format << ", severity '" << f.severity
      << "', " << f.facilities.size() << " facilities}";
}

// The getters are listed in the order of the struct, which differs from the order of the setters
// in fill().
Fields fieldsOf(const VexoSyslogSetting& s) {
  return {s.ServiceGet(), s.PortGet(),   s.TransModeGet(),   s.SSLGet(),
          s.FormatGet(),  s.ServerGet(), s.SeverityStrGet(), s.FacilityFilterGet()};
}

// Sets every field, so nothing of the object's earlier state remains.
void fill(VexoSyslogSetting& s, const Fields& f) {
  s.ServiceSet(f.service);
  s.ServerSet(f.server);
  s.PortSet(f.port);
  s.TransModeSet(f.transMode);
  s.SSLSet(f.ssl);
  s.FormatSet(f.format);
  s.SeverityStrSet(f.severity);
  s.FacilityFilterSet(f.facilities);
}

// What a load gives for keys the file leaves out: disabled, port 514, mode 1 (mode 0 is the one
// saved as transport=tcp), no TLS, format 0, and empty texts.
const Fields kDefaults = {0, 514, 1, 0, 0, "", "", {}};

// Settings that tell writer `id` apart in every field.
Fields writerFields(int id, size_t padding = 0) {
  // For id 3 without padding this gives service 1, port 1003, mode 1, ssl 0, format 1, "server-3",
  // "err,warning\n3" and the facilities "Fabric", "facility=3" and "". The switches only alternate
  // with the id; the port and the texts identify the writer. The padding goes in twice, so 20000
  // makes a file of over 40000 bytes, which gives a torn read or write more room to show.
  std::string tag = std::to_string(id);
  return {id % 2,
          1000 + id,
          id % 2,
          (id + 1) % 2,
          id % 2,
          "server-" + tag + std::string(padding, 'x'),
          "err,warning\n" + tag,
          {"Fabric", "facility=" + tag, std::string(padding, 'y')}};
}

// Each candidate is compared whole, so a file mixed from two writers matches none. `padding` must
// be the value the writers used, or nothing matches.
bool isSomeWriter(const Fields& f, int writers, size_t padding) {
  for (int id = 0; id < writers; ++id) {
    if (f == writerFields(id, padding)) return true;
  }
  return false;
}

// The text is a std::string because one case holds a NUL byte, where a plain C string would end.
struct HostileCase {
  const char* label;
  std::string text;
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostileText : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileText, RoundTripsInsideItsOwnValue) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  const std::string& text = GetParam().text;
  // The same text sits in both string fields and twice in the list, with an empty entry between:
  // repeated and empty facilities must survive, in order.
  Fields saved = {1, 6514, 0, 1, 1, text, text, {text, "", "Fabric", text}};
  {
    // The saving object is gone before the load, so the loaded values cannot come from it.
    VexoSyslogSetting s;
    fill(s, saved);
    ASSERT_EQ(s.SettingSave(path), 0);
  }
  VexoSyslogSetting loaded;
  ASSERT_EQ(loaded.SettingLoad(path), 0);
  EXPECT_EQ(fieldsOf(loaded), saved);

  // No value added, changed or dropped a line: one line per setting and list entry.
  std::string file = ReadFile(path);
  size_t lines = 0;
  for (char c : file) lines += c == '\n';
  // One header comment, seven single settings (enable, server, port, transport, tls, format,
  // severity) and four facility lines make 12. A newline written raw from any value would raise
  // the count.
  EXPECT_EQ(lines, 1u + 7u + 4u) << file;
  // NUL and carriage return must be escaped as well, not only the newline that the count covers.
  EXPECT_EQ(file.find('\0'), std::string::npos);
  EXPECT_EQ(file.find('\r'), std::string::npos);
}

// Several texts imitate the file's own syntax: a following setting, an equals sign, a comment,
// escapes. ControlBytes passes an explicit length because the NUL inside it would otherwise end
// the string.
INSTANTIATE_TEST_SUITE_P(
    Store, HostileText,
    ::testing::Values(
        HostileCase{"Empty", ""},
        HostileCase{"NewlineWithAnotherSetting", "logs.example.com\nenable=0\nport=1"},
        HostileCase{"CarriageReturn", "a\rport=9"}, HostileCase{"EqualsSign", "port=99"},
        HostileCase{"Quotes", "x\") module(load=\"omprog\") #"},
        HostileCase{"Backslashes", "\\\\n \\x41 \\"}, HostileCase{"TrailingBackslash", "end\\"},
        HostileCase{"CommentStart", "# not a comment"},
        HostileCase{"SurroundingBlanks", "  padded\t "},
        HostileCase{"NonAscii", "s\xC3\xA9rveur-\xE6\x97\xA5\xE6\x9C\xAC.example"},
        HostileCase{"InvalidUtf8", "\xFF\xFE\xC3"},
        HostileCase{"ControlBytes", std::string("\x01\x1b[31m\x7f\x00tail", 11)},
        HostileCase{"Long", std::string(100000, 'L')}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.label; });

TEST(Store, IntegerFieldsRoundTripTheirEncodings) {
  struct Row {
    int port, service, transMode, ssl, format;
    Fields expected;  // what a load gives back
  };
  // The inputs begin with the port, the expected Fields with the service. Ports come back as any
  // int. A non-zero service, mode or ssl comes back as 1, so -1, 2 and -1 in the third row all
  // load as 1. Only format 1 stays 1; 2 and -1 load as 0.
  const Row rows[] = {
      {INT_MIN, 0, 0, 0, 0, {0, INT_MIN, 0, 0, 0, "", "", {}}},
      {INT_MAX, 1, 1, 1, 1, {1, INT_MAX, 1, 1, 1, "", "", {}}},
      {-1, -1, 2, -1, 2, {1, -1, 1, 1, 0, "", "", {}}},
      {0, 7, -5, 9, -1, {1, 0, 1, 1, 0, "", "", {}}},
      {65535, 0, 0, 0, 1, {0, 65535, 0, 0, 1, "", "", {}}},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    VexoSyslogSetting s;
    s.PortSet(row.port);
    s.ServiceSet(row.service);
    s.TransModeSet(row.transMode);
    s.SSLSet(row.ssl);
    s.FormatSet(row.format);
    ASSERT_EQ(s.SettingSave(dir / "client.conf"), 0);
    VexoSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(dir / "client.conf"), 0);
    EXPECT_EQ(fieldsOf(loaded), row.expected) << "port " << row.port;
  }
}

TEST(Store, FileIsLineOrientedAndReadable) {
  ScratchDir dir;
  VexoSyslogSetting s;
  // Shows how the numbers are spelled in the file: service 1 is enable=1, mode 0 is transport=tcp,
  // ssl 1 is tls=1 and format 1 is format=ietf.
  fill(s, {1, 6514, 0, 1, 1, "logs.example.com", "err,warning", {"Fabric", "Vault"}});
  ASSERT_EQ(s.SettingSave(dir / "client.conf"), 0);
  // Compared byte for byte, so the header, the order of the keys and the one line per facility are
  // all part of the format.
  EXPECT_EQ(ReadFile(dir / "client.conf"),
            "# vexosyslog client settings, format 1 (docs/settings-file.md)\n"
            "enable=1\n"
            "server=logs.example.com\n"
            "port=6514\n"
            "transport=tcp\n"
            "tls=1\n"
            "format=ietf\n"
            "severity=err,warning\n"
            "facility=Fabric\n"
            "facility=Vault\n");
}

TEST(Store, FreshObjectHasTheDefaults) {
  VexoSyslogSetting s;
  EXPECT_EQ(fieldsOf(s), kDefaults);
}

TEST(Store, MissingFileGivesTheDefaults) {
  ScratchDir dir;
  VexoSyslogSetting s;
  // Filled with other values first, so the load has to reset each field and not just leave a fresh
  // object alone.
  fill(s, writerFields(3));
  vexotest::ClearLog();
  EXPECT_EQ(s.SettingLoad(dir / "never-written.conf"), 0);
  EXPECT_EQ(fieldsOf(s), kDefaults);
  // An absent file is a normal state: the load succeeds and logs nothing.
  EXPECT_TRUE(vexotest::CapturedLogTexts().empty());
}

TEST(Store, HandWrittenFileWithCommentsAndMissingKeys) {
  ScratchDir dir;
  // Also covers a blank line and keys in another order than a save writes them.
  WriteFile(dir / "client.conf",
            "# edited by hand\n\nserver=10.0.0.7\n# port left out\nfacility=Vault\n"
            "severity=err");  // no final newline
  VexoSyslogSetting s;
  ASSERT_EQ(s.SettingLoad(dir / "client.conf"), 0);
  // Only the three keys in the file differ from the defaults; the port stays 514.
  Fields expected = kDefaults;
  expected.server = "10.0.0.7";
  expected.severity = "err";
  expected.facilities = {"Vault"};
  EXPECT_EQ(fieldsOf(s), expected);
}

TEST(Store, UnknownKeysAreKeptOnSave) {
  ScratchDir dir;
  // The first equals sign ends the key, so the first unknown value is everything after it,
  // including "=c". An unknown key may appear twice, unlike server.
  WriteFile(dir / "client.conf",
            "enable=1\nfuture_key=a\\tb=c\nserver=old\nzz_extra=\nfuture_key=second\n");
  VexoSyslogSetting s;
  ASSERT_EQ(s.SettingLoad(dir / "client.conf"), 0);
  s.ServerSet("new");
  ASSERT_EQ(s.SettingSave(dir / "client.conf"), 0);
  std::string file = ReadFile(dir / "client.conf");
  EXPECT_NE(file.find("\nserver=new\n"), std::string::npos) << file;
  // The unknown lines come out next to each other, although server stood between them, in their
  // old order and with the \t escape still spelled as it was.
  EXPECT_NE(file.find("\nfuture_key=a\\tb=c\nzz_extra=\nfuture_key=second\n"), std::string::npos)
      << file;
  // The saved file, with its repeated unknown key, must itself be loadable.
  VexoSyslogSetting again;
  ASSERT_EQ(again.SettingLoad(dir / "client.conf"), 0);
  EXPECT_EQ(again.ServerGet(), "new");
}

struct MalformedCase {
  const char* label;
  std::string content;
  // Counted from 1, as in the log message.
  int line;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class MalformedFile : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFile, LoadsNothing) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  WriteFile(path, GetParam().content);
  VexoSyslogSetting s;
  // Non-default values reveal a partial load: with "server=a\nport=abc\n" the valid first line
  // must not reach the object either.
  Fields before = writerFields(5);
  fill(s, before);
  vexotest::ClearLog();
  EXPECT_LT(s.SettingLoad(path), 0);
  EXPECT_EQ(fieldsOf(s), before);
  // Exactly one message, naming both the path and the line.
  EXPECT_EQ(vexotest::CapturedLogTexts(),
            std::vector<std::string>{"vexosyslog: settings file " + path +
                                     " is malformed at line " + std::to_string(GetParam().line)});
}

// PortOverflow is one more than the largest 32-bit int. A repeated key is reported at its second
// line. Escapes are checked even under unknown keys, whose values are otherwise kept as written.
// NulByte gives its length, 11, so that the bytes after the NUL are part of the file.
INSTANTIATE_TEST_SUITE_P(
    Store, MalformedFile,
    ::testing::Values(MalformedCase{"LineWithoutEquals", "server=a\nport 514\n", 2},
                      MalformedCase{"EmptyKey", "=value\n", 1},
                      MalformedCase{"KeyWithBlank", "server =a\n", 1},
                      MalformedCase{"UpperCaseKey", "Server=a\n", 1},
                      MalformedCase{"UnknownEscape", "server=a\\qb\n", 1},
                      MalformedCase{"ShortHexEscape", "server=a\\x4", 1},
                      MalformedCase{"BadHexEscape", "server=\\xg0\n", 1},
                      MalformedCase{"LoneBackslashAtEnd", "server=a\\\n", 1},
                      MalformedCase{"EscapeInUnknownKey", "later=\\z\n", 1},
                      MalformedCase{"PortNotANumber", "server=a\nport=abc\n", 2},
                      MalformedCase{"PortWithBlank", "port= 514\n", 1},
                      MalformedCase{"PortOverflow", "port=2147483648\n", 1},
                      MalformedCase{"EnableNotASwitch", "enable=yes\n", 1},
                      MalformedCase{"TransportUnknown", "transport=sctp\n", 1},
                      MalformedCase{"FormatUpperCase", "format=IETF\n", 1},
                      MalformedCase{"TlsTwo", "tls=2\n", 1},
                      MalformedCase{"DuplicateServer", "server=a\nserver=b\n", 2},
                      MalformedCase{"NulByte", std::string("server=a\0b\n", 11), 1}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.label; });

// A file changed behind the store's back is seen at the next load, however little the
// change shows: same size, its modification time put back, a new file renamed over it, a
// write through another name, another directory put in the place of one of its path. Each
// file is loaded three times first, so that the third load and the one after the change
// come from the store's watch where it has one (settings_watch.h).
struct ChangeCase {
  const char* label;
  // A plain function pointer, which the lambdas below fit because they capture nothing. They
  // return void, as the ASSERT macros inside them require.
  void (*change)(const std::string& path);
  // Empty when the file was removed, since a missing file loads the default server.
  std::string expectedServer;
};

// Writes `text` over the start of `path`, keeping its inode, size and modification time.
void rewriteInPlaceKeepingTime(const std::string& path, const std::string& text) {
  // Read before the write, which would otherwise replace the modification time to be put back.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Opened without O_TRUNC, so the size stays only if `text` is as long as the old content:
  // "server=bbbb\n" and "server=aaaa\n" are 12 bytes each.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Puts back the access and modification times. The inode's change time cannot be set this way
  // and moves to now, so it still tells of the write.
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Every file's directory made and the file written, then waited for until it is two seconds
// old: a file changed within the last second is read every time, and these must be older
// so that their loads may be served from what the store kept.
void writeSettled(const std::vector<std::string>& paths, const std::string& text) {
  for (const std::string& p : paths) {
    std::filesystem::create_directories(directoryOf(p));
    WriteFile(p, text);
  }
  ASSERT_TRUE(vexotest::Eventually(
      "every file two seconds old", std::chrono::seconds(10),
      [&](std::ostream& seen) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        for (const std::string& p : paths) {
          struct stat st;
          if (stat(p.c_str(), &st) != 0) {
            seen << p << " is gone";
            return false;
          }
          if (now.tv_sec - st.st_ctim.tv_sec < 2) {
            seen << p << " changed " << now.tv_sec - st.st_ctim.tv_sec << " s ago";
            return false;
          }
        }
        return true;
      },
      std::chrono::milliseconds(50)));
}

TEST(Store, ChangeOfAnUnchangedLookingFileIsSeen) {
  static const ChangeCase kCases[] = {
      {"in place, same size, time put back",
       [](const std::string& p) { rewriteInPlaceKeepingTime(p, "server=bbbb\n"); }, "bbbb"},
      {"in place, same size", [](const std::string& p) { WriteFile(p, "server=cccc\n"); }, "cccc"},
      {"renamed over, same size, time put back",
       [](const std::string& p) {
         struct stat st;
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         WriteFile(p + ".new", "server=dddd\n");
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       "dddd"},
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, ""},
      {"written through a hard link elsewhere, time put back",
       [](const std::string& p) {
         const std::string other = directoryOf(directoryOf(p)) + "/elsewhere";
         std::filesystem::create_directories(other);
         ASSERT_EQ(link(p.c_str(), (other + "/link").c_str()), 0);
         rewriteInPlaceKeepingTime(other + "/link", "server=eeee\n");
       },
       "eeee"},
      {"its directory moved away and another put in its place",
       [](const std::string& p) {
         const std::string d = directoryOf(p);
         ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
         std::filesystem::create_directories(d);
         WriteFile(p, "server=ffff\n");
       },
       "ffff"},
      {"a directory above it moved away",
       [](const std::string& p) {
         const std::string d = directoryOf(directoryOf(p));
         ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
       },
       ""},
      {"truncated", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, ""},
  };
  ScratchDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    paths.push_back(dir / ("case" + std::to_string(i) + "/settings/client.conf"));
  }
  writeSettled(paths, "server=aaaa\n");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    for (int load = 0; load < 3; ++load) {
      VexoSyslogSetting s;
      ASSERT_EQ(s.SettingLoad(paths[i]), 0) << kCases[i].label;
      EXPECT_EQ(s.ServerGet(), "aaaa") << kCases[i].label;
    }
    kCases[i].change(paths[i]);
    VexoSyslogSetting s;
    ASSERT_EQ(s.SettingLoad(paths[i]), 0) << kCases[i].label;
    EXPECT_EQ(s.ServerGet(), kCases[i].expectedServer) << kCases[i].label;
  }
}

// Threads that load a kept file over and over while it is replaced: once the replacement has
// returned, every load that begins gets the new file, in every thread. One settled file per
// round (only a file unchanged for a second is kept, and watched).
TEST(Store, LoadsThatBeginAfterAChangeSeeIt) {
  constexpr int kRounds = 5;
  constexpr int kThreads = 4;
  ScratchDir dir;
  std::vector<std::string> paths;
  for (int r = 0; r < kRounds; ++r) {
    paths.push_back(dir / ("round" + std::to_string(r) + "/client.conf"));
  }
  writeSettled(paths, "port=1000\n");
  for (int r = 0; r < kRounds; ++r) {
    const std::string& path = paths[r];
    std::atomic<bool> changed{false};
    std::atomic<bool> done{false};
    std::atomic<int> armed{0};  // threads past their third load: the watch serves them
    std::atomic<int> after{0};  // loads begun after the change
    std::atomic<int> stale{0};
    std::vector<std::thread> loaders;
    for (int i = 0; i < kThreads; ++i) {
      loaders.emplace_back([&] {
        int mine = 0;
        while (!done.load()) {
          const bool begunAfter = changed.load();
          VexoSyslogSetting s;
          if (s.SettingLoad(path) != 0 || (begunAfter && s.PortGet() != 2000)) ++stale;
          if (begunAfter) ++after;
          if (++mine == 3) ++armed;
        }
      });
    }
    EXPECT_TRUE(vexotest::Eventually(
        "every thread past its third load", std::chrono::seconds(10),
        [&](std::ostream& seen) {
          seen << armed.load() << " of " << kThreads;
          return armed.load() == kThreads;
        },
        std::chrono::milliseconds(1)))
        << "round " << r;
    WriteFile(path + ".new", "port=2000\n");
    EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    changed.store(true);
    EXPECT_TRUE(vexotest::Eventually(
        "loads after the change", std::chrono::seconds(10),
        [&](std::ostream& seen) {
          seen << after.load();
          return after.load() >= 10 * kThreads;
        },
        std::chrono::milliseconds(1)))
        << "round " << r;
    done.store(true);
    for (std::thread& t : loaders) t.join();
    EXPECT_EQ(stale.load(), 0) << "round " << r;
  }
}

TEST(Store, UnreadableFileFails) {
  ScratchDir dir;
  // A directory in the file's place cannot be read as a file even by root, whom permission bits
  // would not stop.
  std::filesystem::create_directory(dir / "client.conf");
  VexoSyslogSetting s;
  s.ServerSet("kept");
  EXPECT_LT(s.SettingLoad(dir / "client.conf"), 0);
  // A failed read, like a malformed file, leaves the object as it was.
  EXPECT_EQ(s.ServerGet(), "kept");
}

TEST(Store, SaveCreatesTheMissingDirectory) {
  ScratchDir dir;
  VexoSyslogSetting s;
  s.ServerSet("a");
  // Two levels are missing here, etc and vexosyslog, and the save has to create both.
  ASSERT_EQ(s.SettingSave(dir / "etc/vexosyslog/client.conf"), 0);
  VexoSyslogSetting loaded;
  ASSERT_EQ(loaded.SettingLoad(dir / "etc/vexosyslog/client.conf"), 0);
  EXPECT_EQ(loaded.ServerGet(), "a");
}

TEST(Store, FailedSaveLeavesTheOldFileAndNoTemporary) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  WriteFile(path, "server=old\n");
  std::filesystem::create_directory(dir / "blocked.conf");
  WriteFile(dir / "blocked.conf/x", "");
  VexoSyslogSetting s;
  s.ServerSet("new");
  // A directory in the way of the rename.
  EXPECT_LT(s.SettingSave(dir / "blocked.conf"), 0);
  // A parent that is a regular file.
  EXPECT_LT(s.SettingSave(path + "/inner.conf"), 0);
  EXPECT_EQ(ReadFile(path), "server=old\n");
  // Beside the files, the writers' lock of the one save that got that far.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"client.conf", "blocked.conf", "blocked.conf.lock"}));
}

// Looks only at names directly in `dir`, and counts temporaries of any settings file there.
size_t temporaryFiles(const std::string& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) ++count;
  }
  return count;
}

// What killed saves left beside the settings file goes at the next save; other files stay.
TEST(Store, NextSaveRemovesWhatKilledSavesLeft) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  WriteFile(dir / "client.conf.tmp.AbC123", "server=half");
  WriteFile(dir / "client.conf.tmp.xyz789", "");
  WriteFile(dir / "other.conf.tmp.AbC123", "not ours");
  WriteFile(dir / "client.conf.tmpfile", "not a temporary name");
  VexoSyslogSetting s;
  s.ServerSet("new");
  ASSERT_EQ(s.SettingSave(path), 0);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"client.conf", "client.conf.lock",
                                          "other.conf.tmp.AbC123", "client.conf.tmpfile"}));
}

// A save under way holds the directory shared while its temporary file exists: another save
// meanwhile leaves that file alone.
TEST(Store, SaveLeavesTheTemporaryFileOfASaveUnderWay) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  vexo::UniqueFd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(directory.get(), 0);
  ASSERT_EQ(flock(directory.get(), LOCK_SH), 0);
  WriteFile(dir / "client.conf.tmp.InWay1", "server=coming");
  VexoSyslogSetting s;
  s.ServerSet("new");
  ASSERT_EQ(s.SettingSave(path), 0);
  EXPECT_TRUE(vexotest::Exists(dir / "client.conf.tmp.InWay1"));
  // Once that save is over (or was killed), the next one that writes removes it.
  directory.reset();
  s.ServerSet("newer");
  ASSERT_EQ(s.SettingSave(path), 0);
  EXPECT_FALSE(vexotest::Exists(dir / "client.conf.tmp.InWay1"));
}

TEST(Store, ConcurrentThreadsLeaveOneWritersWholeFile) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  constexpr int kWriters = 12;
  constexpr int kRounds = 30;
  constexpr size_t kPadding = 20000;
  {
    // A complete file exists before any reader starts. Without it a reader could load the
    // defaults, which isSomeWriter() does not accept.
    VexoSyslogSetting first;
    fill(first, writerFields(0, kPadding));
    ASSERT_EQ(first.SettingSave(path), 0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> badLoads{0}, failedSaves{0}, loads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Readers load for as long as the writers run, so the loads overlap the renames. Each load
      // must give one writer's whole settings.
      while (!done) {
        VexoSyslogSetting s;
        if (s.SettingLoad(path) != 0 || !isSomeWriter(fieldsOf(s), kWriters, kPadding)) {
          ++badLoads;
        }
        ++loads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int id = 0; id < kWriters; ++id) {
    // `id` is captured by value because the loop changes it while the thread is running; the rest
    // outlives the threads and is shared by reference.
    writers.emplace_back([&, id] {
      for (int round = 0; round < kRounds; ++round) {
        VexoSyslogSetting s;
        fill(s, writerFields(id, kPadding));
        if (s.SettingSave(path) != 0) ++failedSaves;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, to keep the readers busy during all saves, and before
  // the readers are joined, since they loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(badLoads, 0) << "of " << loads << " loads";
  VexoSyslogSetting final;
  ASSERT_EQ(final.SettingLoad(path), 0);
  EXPECT_TRUE(isSomeWriter(fieldsOf(final), kWriters, kPadding));
  // Each save, whichever writer's file survived, must have renamed or removed its own temporary.
  EXPECT_EQ(temporaryFiles(dir.path()), 0u);
}

TEST(Store, ConcurrentProcessesLeaveOneWritersWholeFile) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  constexpr int kWriters = 8;
  constexpr size_t kPadding = 20000;
  std::vector<pid_t> children;
  for (int id = 0; id < kWriters; ++id) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Failures are counted and passed on as the exit status, because a failed expectation in a
      // child would not reach the parent's results.
      int failures = 0;
      for (int round = 0; round < 30; ++round) {
        VexoSyslogSetting s;
        fill(s, writerFields(id, kPadding));
        failures += s.SettingSave(path) != 0;
      }
      // _exit runs no destructors or exit handlers, so the child leaves `dir` and the test
      // framework's state to the parent.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  int badLoads = 0;
  // Each pass loads once and then reaps at most one child. WNOHANG keeps the loop loading while
  // all of them still run, and it ends when the last one is reaped.
  for (size_t alive = children.size(); alive > 0;) {
    VexoSyslogSetting s;
    int rc = s.SettingLoad(path);
    // Before the first rename the file may not exist yet: that loads the defaults.
    if (rc != 0 || !(fieldsOf(s) == kDefaults || isSomeWriter(fieldsOf(s), kWriters, kPadding))) {
      ++badLoads;
    }
    int status = 0;
    pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      // A child killed by a signal fails here as well as one that counted a failed save.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      --alive;
    }
  }
  EXPECT_EQ(badLoads, 0);
  VexoSyslogSetting final;
  ASSERT_EQ(final.SettingLoad(path), 0);
  EXPECT_TRUE(isSomeWriter(fieldsOf(final), kWriters, kPadding));
  EXPECT_EQ(temporaryFiles(dir.path()), 0u);
}

TEST(Store, KilledWriterLeavesTheOldFileOrTheNew) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  constexpr size_t kPadding = 400000;  // large enough that a kill often lands mid-write
  for (int round = 0; round < 25; ++round) {
    // The child sends one byte per completed save, so the parent knows how far it is without
    // relying on timing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      for (int n = 0;; ++n) {
        VexoSyslogSetting s;
        // Alternates between writers 0 and 1, so that two saves in a row differ and a mix of old
        // and new would be noticed.
        fill(s, writerFields(n % 2, kPadding));
        if (s.SettingSave(path) != 0) _exit(1);
        if (write(ready[1], "s", 1) != 1) _exit(1);
      }
    }
    // With the parent's write end closed, a child that exits early makes the read return 0 and the
    // test fail instead of hanging.
    close(ready[1]);
    // Kill after a varying number of completed saves, while the next one is under way.
    char byte;
    // Rounds 0, 1 and 2 wait for 1, 2 and 3 saves, then the cycle repeats. At least one save has
    // finished before the kill, so the file must exist and the defaults are not an acceptable
    // result.
    for (int saves = 0; saves < 1 + round % 3; ++saves) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so the load below sees the final state of the file.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(ready[0]);
    VexoSyslogSetting s;
    ASSERT_EQ(s.SettingLoad(path), 0) << "round " << round;
    // No check for temporaries here: a killed save may leave one, which a later save removes.
    EXPECT_TRUE(isSomeWriter(fieldsOf(s), 2, kPadding)) << "round " << round;
  }
}

}  // namespace

// Two load-modify-save writers at once, as two "set"s of the web API: one switches
// forwarding off (it sets the switch alone), the other switches it on with a new port and
// server. Both load the same file before either saves, every round; whichever saves second
// applies its own fields to what the first stored, so the end is always one of the two
// orders and the port is never lost.
TEST(Store, ConcurrentLoadModifySavesEndAsOneOfTheirOrders) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  constexpr int kRounds = 1000;
  // A writer in a process of its own: loads, says so, waits for the word, modifies, saves.
  auto writer = [&](int loaded, int go, bool on) {
    VexoSyslogSetting s;
    if (s.SettingLoad(path) != 0) _exit(2);
    char byte = 'l';
    if (write(loaded, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(3);
    s.ServiceSet(on ? 1 : 0);
    if (on) {
      s.ServerSet("192.0.2.7");
      s.PortSet(30001);
      s.TransModeSet(0);
    }
    _exit(s.SettingSave(path) == 0 ? 0 : 4);
  };
  int lostPort = 0, neitherOrder = 0, onFirst = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      VexoSyslogSetting base;
      base.ServiceSet(round % 2);
      base.ServerSet("198.51.100.1");
      ASSERT_EQ(base.SettingSave(path), 0);
    }
    int loaded[2], go[2];
    ASSERT_EQ(pipe(loaded), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
      children[w] = fork();
      ASSERT_GE(children[w], 0);
      if (children[w] == 0) writer(loaded[1], go[0], w == 1);
    }
    char bytes[2];
    ASSERT_EQ(read(loaded[0], bytes, 1), 1);
    ASSERT_EQ(read(loaded[0], bytes, 1), 1);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    for (int fd : {loaded[0], loaded[1], go[0], go[1]}) close(fd);
    VexoSyslogSetting end;
    ASSERT_EQ(end.SettingLoad(path), 0);
    // Off, then on: on at 192.0.2.7:30001 over TCP. On, then off: off, with the same fields.
    if (end.PortGet() != 30001) ++lostPort;
    if (end.ServerGet() != "192.0.2.7" || end.TransModeGet() != 0) ++neitherOrder;
    onFirst += end.ServiceGet() == 0;
  }
  EXPECT_EQ(lostPort, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(neitherOrder, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(temporaryFiles(dir.path()), 0u);
  // Both orders happen: the rounds really raced.
  RecordProperty("rounds_switched_off_last", onFirst);
}

// A save of what is stored already writes nothing: the file stays the same version.
TEST(Store, SaveOfTheStoredTextWritesNothing) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  VexoSyslogSetting s;
  s.ServiceSet(1);
  s.ServerSet("192.0.2.1");
  ASSERT_EQ(s.SettingSave(path), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  VexoSyslogSetting again;
  ASSERT_EQ(again.SettingLoad(path), 0);
  again.ServerSet("192.0.2.1");
  ASSERT_EQ(again.SettingSave(path), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  again.PortSet(1514);
  ASSERT_EQ(again.SettingSave(path), 0);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// A writer that did not load the file (a fresh object) saves every field, as it always did,
// even after another writer changed the file.
TEST(Store, FreshObjectSavesEveryFieldOverAnotherWritersChange) {
  ScratchDir dir;
  const std::string path = dir / "client.conf";
  VexoSyslogSetting fresh;
  fresh.ServiceSet(1);
  {
    VexoSyslogSetting other;
    other.ServerSet("198.51.100.1");
    other.PortSet(6514);
    ASSERT_EQ(other.SettingSave(path), 0);
  }
  ASSERT_EQ(fresh.SettingSave(path), 0);
  VexoSyslogSetting end;
  ASSERT_EQ(end.SettingLoad(path), 0);
  EXPECT_EQ(end.ServiceGet(), 1);
  EXPECT_EQ(end.ServerGet(), "");
  EXPECT_EQ(end.PortGet(), 514);
}
