// The vexo-webapi command line: call and list with the host's test module, their output
// and exit codes, downloads with --output, and --log-stderr.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "scratch_dir.h"

namespace {

using Args = std::vector<std::string>;

// The two streams are captured apart, so a test can match stdout exactly and still use stderr as
// the explanation when an expectation fails.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so each run works in its own scratch
// directory and a file such as "token" or "modules" from one case is not seen by the next.
class Cli : public ::testing::Test {
 protected:
  // Builds the command line in a fixed order: the program, then --module with the test module,
  // then the caller's words. The module option comes first so that args can hold further options
  // followed by the command. Pass withModule as false when the test picks its own modules or, as
  // for --help, needs none.
  Result run(Args args, bool withModule = true) {
    Args argv{VEXO_TEST_HOST_PROGRAM};
    if (withModule) argv.insert(argv.end(), {"--module", VEXO_TEST_HOST_MODULE});
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.code = vexotest::Run(argv, dir_.path(), &r.out, &r.err);
    return r;
  }
  vexotest::ScratchDir dir_;
};

// The label becomes part of the GoogleTest name, so it must be unique and hold only letters,
// digits and underscores. The expected output is compared whole, with its final newline.
struct CallCase {
  const char* label;
  Args args;
  int code;
  const char* out;
};

class CliCalls : public Cli, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CliCalls, PrintsTheReplyOnOneLineWithItsExitCode) {
  const CallCase& c = GetParam();
  Result r = run(c.args);
  // A wrong exit code is reported together with the program's stderr, which usually says why.
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_EQ(r.out, c.out);
}

// Exit code 0 goes with a success reply, 1 with a reply whose "success" is false, and 2 with a
// command line that cannot be used, which prints nothing on stdout. The byte in a UTF-8 fault
// counts from 1: {"level_filter":"err, takes 21 bytes, so the first bad one is byte 22. The depth
// case puts 1001 arrays inside an object, 1002 levels against a limit of 1000.
const CallCase kCalls[] = {
    {"success",
     {"call", "Test.Host", "1", "echo", R"({"server":"a.example","port":514})"},
     0,
     "{\"data\":{\"port\":514,\"server\":\"a.example\"},\"success\":true}\n"},
    {"no_params", {"call", "Test.Host", "1", "echo"}, 0, "{\"data\":null,\"success\":true}\n"},
    {"check_refuses",
     {"call", "Test.Host", "1", "refuse", "{}"},
     1,
     "{\"error\":{\"code\":120,\"data\":{\"name\":\"server\",\"reason\":\"required\"}},"
     "\"success\":false}\n"},
    {"unknown_method",
     {"call", "Test.Host", "1", "nothing"},
     1,
     "{\"error\":{\"code\":102,\"data\":\"no method \\\"nothing\\\" in Test.Host version 1\"},"
     "\"success\":false}\n"},
    {"unknown_version",
     {"call", "Test.Host", "3", "echo"},
     1,
     "{\"error\":{\"code\":102,\"data\":\"API Test.Host has no version 3\"},\"success\":false}\n"},
    {"params_not_object",
     {"call", "Test.Host", "1", "echo", "[1]"},
     1,
     "{\"error\":{\"code\":101,\"data\":\"PARAMS-JSON must be a JSON "
     "object\"},\"success\":false}\n"},
    {"params_not_json",
     {"call", "Test.Host", "1", "echo", "{server:1}"},
     1,
     "{\"error\":{\"code\":101,\"data\":\"PARAMS-JSON is not JSON: Missing '}' or object member "
     "name at line 1 column 2\"},\"success\":false}\n"},
    {"params_too_deep",
     {"call", "Test.Host", "1", "echo",
      "{\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}"},
     1,
     "{\"error\":{\"code\":101,\"data\":\"PARAMS-JSON is not JSON: nested deeper than 1000 "
     "levels\"},\"success\":false}\n"},
    {"params_not_utf8",
     {"call", "Test.Host", "1", "echo", "{\"level_filter\":\"err,\xff\xfe\"}"},
     1,
     "{\"error\":{\"code\":101,\"data\":\"PARAMS-JSON is not valid UTF-8 at byte 22\"},"
     "\"success\":false}\n"},
    {"stored_not_utf8",
     {"call", "Test.Host", "1", "stored"},
     0,
     "{\"data\":{\"err,\xef\xbf\xbd\xef\xbf\xbd\":\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\"},"
     "\"success\":true}\n"},
    {"handler_throws",
     {"call", "Test.Host", "1", "throw"},
     1,
     "{\"error\":{\"code\":100,\"data\":\"the method failed inside the host (see the system "
     "log)\"},"
     "\"success\":false}\n"},
    {"no_outcome",
     {"call", "Test.Host", "1", "silent"},
     1,
     "{\"error\":{\"code\":100,\"data\":\"the method gave no reply (see the system log)\"},"
     "\"success\":false}\n"},
    {"missing_method", {"call", "Test.Host", "1"}, 2, ""},
    {"too_many", {"call", "Test.Host", "1", "echo", "{}", "{}"}, 2, ""},
    {"version_not_integer", {"call", "Test.Host", "one", "echo"}, 2, ""},
    {"unknown_command", {"frobnicate"}, 2, ""},
    {"no_command", {}, 2, ""},
    {"unknown_option", {"--frobnicate", "list"}, 2, ""},
    {"list_with_arguments", {"list", "extra"}, 2, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliCalls, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.label); });

// The second member is only the middle of the expected message: the test adds the program's name
// before it and the hint about --help after it.
struct ListenCase {
  const char* listen;
  const char* why;
};

class CliListen : public Cli, public ::testing::WithParamInterface<ListenCase> {};

// A --listen that cannot be bound as written is refused before anything starts, instead of
// a port that wraps (99999 is 34463 in 16 bits) or a name that is looked up.
TEST_P(CliListen, RefusesAnAddressThatIsNotNumericOrAPortOutOfRange) {
  Result r = run({"--listen", GetParam().listen, "--token-file", dir_ / "token", "--upload-dir",
                  dir_ / "uploads", "serve"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, std::string("vexo-webapi: ") + GetParam().why + "\n(see vexo-webapi --help)\n");
  // A token file here would mean that the server had begun to set itself up before the address was
  // checked.
  EXPECT_FALSE(vexotest::Exists(dir_ / "token"));
}

const char kPortRange[] = "--listen: PORT must be a number from 1 to 65535 (0: the OS chooses)";
const char kNumericHost[] =
    "--listen: HOST must be a numeric IPv4 address, or an IPv6 address in brackets";
const char kHostPort[] = "--listen takes HOST:PORT ([ADDRESS]:PORT for IPv6)";
const ListenCase kListens[] = {
    {"127.0.0.1:99999", kPortRange},  {"127.0.0.1:65536", kPortRange},
    {"127.0.0.1:-1", kPortRange},     {"127.0.0.1:+80", kPortRange},
    {"127.0.0.1:80x", kPortRange},    {"127.0.0.1:8080 ", kPortRange},
    {"127.0.0.1:0x50", kPortRange},   {"127.0.0.1:", kPortRange},
    {"[::1]:99999", kPortRange},      {"127.0.0.1:8080:80", kNumericHost},
    {"localhost:8080", kNumericHost}, {"256.0.0.1:8080", kNumericHost},
    {"::1:8080", kNumericHost},       {"[127.0.0.1]:8080", kNumericHost},
    {"127.0.0.1", kHostPort},         {":8080", kHostPort},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliListen, ::testing::ValuesIn(kListens), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.listen; *p != '\0'; ++p) {
    // Test names allow only letters, digits and underscores. The cast is needed because isalnum is
    // undefined for negative char values.
    name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name + "_" + std::to_string(info.index);
});

TEST_F(Cli, ListenTakesANumericAddressAndAPortOfItsRange) {
  // Each is taken: the next option's fault is the one reported, before anything is bound.
  for (const char* listen : {"127.0.0.1:1", "127.0.0.1:65535", "127.0.0.1:000080", "0.0.0.0:0",
                             "[::1]:0", "[::]:8080"}) {
    // Zero threads ends the run with code 2. With a usable count, an accepted address would lead
    // on into the serve command instead of back to the test. Leading zeros in a port ("000080")
    // are accepted, and so is port 0.
    Result r = run({"--listen", listen, "--threads", "0", "serve"});
    EXPECT_EQ(r.code, 2) << listen;
    EXPECT_EQ(r.err, "vexo-webapi: --threads takes 1 to 64\n(see vexo-webapi --help)\n") << listen;
  }
}

TEST_F(Cli, ListPrintsEveryLoadedMethod) {
  Result r = run({"list"});
  EXPECT_EQ(r.code, 0);
  // Holds the space before the module's path and the newline after it, so it closes one line of
  // the list and the next method can follow directly.
  std::string m = std::string(" ") + VEXO_TEST_HOST_MODULE + "\n";
  // The host's own describe method comes first and is marked (host) in place of a path, although
  // its name would sort after Test.Host. The module's 12 methods follow, ordered by API and then
  // by method.
  EXPECT_EQ(r.out, "VEXO.WebAPI 1 describe (host)\nTest.Host 1 echo" + m + "Test.Host 1 log" + m +
                       "Test.Host 1 record" + m + "Test.Host 1 refuse" + m + "Test.Host 1 silent" +
                       m + "Test.Host 1 stored" + m + "Test.Host 1 throw" + m +
                       "Test.Host 1 throwcheck" + m + "Test.Host 1 twice" + m + "Test.Host 1 wait" +
                       m + "Test.Host.File 1 download" + m + "Test.Host.File 1 upload" + m);
}

TEST_F(Cli, DownloadPrintsHeadersAndPathAndWritesTheBody) {
  vexotest::WriteFile(dir_ / "ca.crt", "-----BEGIN CERTIFICATE-----\nbody\n");
  std::string params = "{\"path\":\"" + (dir_ / "ca.crt") + "\"}";
  Result r = run({"call", "--output", dir_ / "out.crt", "Test.Host.File", "1", "download", params});
  EXPECT_EQ(r.code, 0) << r.err;
  // With --output the line on stdout has no "success" or "data": it gives the headers and the
  // source path, while the body goes to the named file. The headers are members of a JSON object
  // and so come out in name order, Content-Disposition first, whatever order the handler set them
  // in.
  EXPECT_EQ(r.out,
            "{\"headers\":{\"Content-Disposition\":\"attachment; filename=\\\"ca.crt\\\"\","
            "\"Content-Type\":\"application/x-x509-ca-cert\"},\"path\":\"" +
                (dir_ / "ca.crt") + "\"}\n");
  EXPECT_EQ(vexotest::ReadFile(dir_ / "out.crt"), "-----BEGIN CERTIFICATE-----\nbody\n");
}

TEST_F(Cli, LogStderrCopiesTheHostsAndTheModulesRecords) {
  Result r = run({"--log-stderr", "call", "Test.Host", "1", "log"});
  EXPECT_EQ(r.code, 0);
  // "vexo-webapi[PID]: " before each record; the pid is the child's.
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes one line for each newline found; text after the last newline is not counted as a record.
  for (size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = r.err.substr(start, nl - start);
    size_t colon = line.find("]: ");
    // A search with rfind from position 0 can match only at the start, so this is a test for the
    // prefix.
    ASSERT_EQ(line.rfind("vexo-webapi[", 0), 0u) << line;
    // Skips the three characters of "]: ". In "vexo-webapi[123]: text" the bracket is at 15 and
    // the record starts at 18.
    lines.push_back(line.substr(colon + 3));
  }
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // Only the beginning is compared; the names that follow the count are checked in full by the
  // Loader tests.
  EXPECT_EQ(
      lines[0].rfind(std::string("loaded module ") + VEXO_TEST_HOST_MODULE + ": 12 methods", 0),
      0u);
  EXPECT_EQ(lines[1], "Test.Host:42 test record");
}

// A module directory: "Test.Host.so" serves Test.Host and Test.Host.File, "Test.Unpaired.so"
// is refused. A call loads the module named after its API first and the rest only when that
// one does not serve the method; list loads them all. Each module is tried once.
struct ModuleDirCase {
  const char* label;
  Args args;
  std::vector<std::string> tried;  // "loaded NAME" or "refused NAME", in order
};

class CliModuleDir : public Cli, public ::testing::WithParamInterface<ModuleDirCase> {};

TEST_P(CliModuleDir, LoadsWhatTheCommandNeeds) {
  const ModuleDirCase& c = GetParam();
  const std::string modules = dir_ / "modules";
  ASSERT_EQ(mkdir(modules.c_str(), 0755), 0);
  // The link's name, not that of the file behind it, is what pairs a module with an API, so the
  // test module can stand in the directory as Test.Host.so.
  ASSERT_EQ(symlink(VEXO_TEST_HOST_MODULE, (modules + "/Test.Host.so").c_str()), 0);
  ASSERT_EQ(symlink(VEXO_TEST_UNPAIRED_MODULE, (modules + "/Test.Unpaired.so").c_str()), 0);
  Args args{"--modules", modules, "--log-stderr"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // No --module here: the modules directory must be the only source, or the load order would not
  // be the one under test.
  Result r = run(args, false);
  std::vector<std::string> tried;
  size_t start = 0;
  for (size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = r.err.substr(start, nl - start);
    // The search text starts with "]: ", so "module " cannot match inside "loaded module ". Each
    // record fits at most one of the two, and records that fit neither are passed over.
    for (const char* verb : {"loaded module ", "module "}) {
      size_t at = line.find(std::string("]: ") + verb + modules + "/");
      if (at == std::string::npos) continue;
      size_t name = at + 3 + strlen(verb) + modules.size() + 1;
      // The name ends at a colon in "loaded module PATH: 12 methods" and at a space in "module
      // PATH refused: ...", so the first of either character closes it.
      size_t end = line.find_first_of(": ", name);
      tried.push_back(std::string(verb[0] == 'l' ? "loaded " : "refused ") +
                      line.substr(name, end - name));
      break;
    }
  }
  EXPECT_EQ(tried, c.tried) << r.err;
}

// Only the loads and their order are compared, not the exit code. Test.Host.File has no module
// file of its own name and is found through Test.Host.so. Test.Unpaired.so is tried first when its
// API is called, then Test.Host.so, and the refused module does not appear a second time.
const ModuleDirCase kModuleDirs[] = {
    {"call_named_module_only", {"call", "Test.Host", "1", "echo"}, {"loaded Test.Host.so"}},
    {"call_sub_api_by_its_api",
     {"call", "Test.Host.File", "1", "upload", "{}"},
     {"loaded Test.Host.so"}},
    {"call_unserved_method_loads_the_rest",
     {"call", "Test.Host", "1", "nothing"},
     {"loaded Test.Host.so", "refused Test.Unpaired.so"}},
    {"call_without_a_named_module",
     {"call", "Other.API", "1", "get"},
     {"loaded Test.Host.so", "refused Test.Unpaired.so"}},
    {"call_refused_named_module_tried_once",
     {"call", "Test.Unpaired", "1", "lonely"},
     {"refused Test.Unpaired.so", "loaded Test.Host.so"}},
    {"list_loads_every_module", {"list"}, {"loaded Test.Host.so", "refused Test.Unpaired.so"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliModuleDir, ::testing::ValuesIn(kModuleDirs),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Cli, WithoutLogStderrNothingGoesToStderr) {
  // The same call writes two records when --log-stderr is given.
  Result r = run({"call", "Test.Host", "1", "log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, RefusedModuleStopsTheCommand) {
  Result r = run({"--module", VEXO_TEST_UNPAIRED_MODULE, "list"}, false);
  // Code 3 tells a module that cannot be loaded from a failed call (1) and a wrong command line
  // (2). The reason reaches stderr even without --log-stderr.
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("vexo-webapi: module ") + VEXO_TEST_UNPAIRED_MODULE +
                       " refused: method Test.Unpaired v1 lonely has no check row\n");
}

TEST_F(Cli, UnreadableModuleDirectoryStopsTheCommand) {
  // The directory is never created, so reading it fails and the command ends with the same code as
  // for a refused module.
  Result r = run({"--modules", dir_ / "none", "list"}, false);
  EXPECT_EQ(r.code, 3);
}

TEST_F(Cli, HelpNamesEveryCommandAndOption) {
  Result r = run({"--help"}, false);
  EXPECT_EQ(r.code, 0);
  // Only the presence of these words is checked, so the help text can be reworded and laid out
  // anew without touching the test.
  for (const char* word : {"call API VERSION METHOD [PARAMS-JSON]", "serve", "list", "--modules",
                           "--module", "--log-stderr", "--output", "--listen", "--port-file",
                           "--token-file", "--upload-dir", "--threads", "Exit codes"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
