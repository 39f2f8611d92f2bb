// The CA methods "upload" and "download" against the recording utility library: the order
// of the steps, every failure with its code and log lines, what is left behind, the
// 255-byte cut, and the download's reply. Paths lie under the staged sandbox root.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "fake_vlibc.h"
#include "log_lines.h"
#include "module_loader.h"
#include "scratch_dir.h"
#include "syslog_capture.h"
#include "vexo/root.h"

namespace {

using vexotest::CallResult;
using vexotest::Exists;
using vexotest::FakeVlibcAnswer;
using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::SetAside;
using vexotest::WriteFile;

// Checks each step of the module's work by scripting the answers of the utility library and
// reading back its recorded calls. A test queues answers with FakeVlibcScript, calls upload() or
// download(), then compares the calls, the log, the outcome and the directory contents. Because
// the programs do not run, small effects attached to the answers do their file work. Queued
// answers, recorded calls and log lines live outside the fixture, so SetUp resets them before each
// test.
const char kCaApi[] = "VEXO.Core.SyslogClient.CA";
const std::string kRoot = VEXO_ROOT;
// The trailing slash is part of the text the module passes to VEXOFSMkdirP, so the expected calls
// need it. Tests strip it before they hand the path to SetAside.
const std::string kClientKeys = kRoot + "/usr/vexo/etc/vexosyslog/client_keys/";
const std::string kClientCA = kClientKeys + "ca.crt";
const std::string kOpenssl = kRoot + "/usr/vexo/bin/openssl";
const std::string kEtc = kRoot + "/usr/vexo/etc/vexosyslog";
const std::string kKeys = kEtc + "/keys";
const std::string kDeviceCA = kKeys + "/ca.crt";
const std::string kMkcert = kRoot + "/usr/vexo/syslog/scripts/cert/mkcert.sh";
// Enough to pass the check of the first line. The hash comes from a scripted answer, so the body
// need not be a real certificate.
const char kHeader[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class CAMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.loaded()) << dlerror();
    vexotest::ResetFakeVlibc();
    vexotest::ClearLog();
  }
  // An answer that a failed test never used would otherwise remain queued after it.
  void TearDown() override { vexotest::ResetFakeVlibc(); }

  CallResult upload(const Json::Value& params) {
    return vexotest::CallMethod(module_, kCaApi, "upload", params);
  }
  CallResult download(const Json::Value& params = Json::Value(Json::objectValue)) {
    return vexotest::CallMethod(module_, kCaApi, "download", params);
  }
  static Json::Value uploadParams(const std::string& path) {
    Json::Value params(Json::objectValue);
    params["upload_crt_tmp"] = path;
    return params;
  }

  vexotest::ModuleHandle module_;
};

// Sets what the scripted function returns: 0 for success, and -1 or another value for a failure.
FakeVlibcAnswer result(int value) {
  FakeVlibcAnswer a;
  a.result = value;
  return a;
}
// The text is what the module reads from the stream that VLIBCPopen returns, so it stands for a
// program's output.
FakeVlibcAnswer stream(std::string output) {
  FakeVlibcAnswer a;
  a.output = std::move(output);
  return a;
}
// Makes VLIBCPopen give no stream at all, as when the program cannot start. This differs from
// stream(""), where it starts but no line arrives.
FakeVlibcAnswer noStream() {
  FakeVlibcAnswer a;
  a.noStream = true;
  return a;
}

// ---- upload ---------------------------------------------------------------------------------

// The temporary names of an upload, with their random part as "XXXXXX".
std::string normalised(std::string text) {
  // Matches exactly six letters or digits, so a suffix survives: "ca.crt.tmp.a1B2c3.0" becomes
  // "ca.crt.tmp.XXXXXX.0". The expression is compiled once and reused.
  static const std::regex kTemp("ca\\.crt\\.tmp\\.[A-Za-z0-9]{6}");
  return std::regex_replace(text, kTemp, "ca.crt.tmp.XXXXXX");
}
std::vector<std::string> callTexts() {
  std::vector<std::string> texts;
  for (const std::string& t : vexotest::FakeVlibcCallTexts()) texts.push_back(normalised(t));
  return texts;
}

// The programs' work, done by the scripted answers: cp copies, ln makes the link.
FakeVlibcAnswer copies() {
  FakeVlibcAnswer a;
  // The indexes follow the recorded call VLIBCExecl(/bin/cp, 0xBB, source, destination): args[0]
  // is the program, args[2] the source and args[3] the destination.
  a.effect = [](const std::vector<std::string>& args) { WriteFile(args[3], ReadFile(args[2])); };
  return a;
}
FakeVlibcAnswer links() {
  FakeVlibcAnswer a;
  a.effect = [](const std::vector<std::string>& args) {
    // The extra "-s" moves the operands on by one compared with cp, so the link's target is
    // args[3] and its own path args[4].
    ASSERT_EQ(symlink(args[3].c_str(), args[4].c_str()), 0);
  };
  return a;
}
// A copy that writes half the file and fails.
FakeVlibcAnswer copyFailsHalfway() {
  // The partial file matters: a failure that wrote nothing could not show whether the module
  // removes its temporary copy.
  FakeVlibcAnswer a = result(-1);
  a.effect = [](const std::vector<std::string>& args) {
    std::string content = ReadFile(args[2]);
    WriteFile(args[3], content.substr(0, content.size() / 2));
  };
  return a;
}

// The copy is first made beside ca.crt under a temporary name, so the working certificate is
// untouched until the later steps have succeeded.
const std::string kTempCA = kClientCA + ".tmp.XXXXXX";

// Lists the five calls of a full upload. Failure tests keep just the first few, so the order here
// is also the order in which steps may fail. The hash line is given as it reaches the trim call,
// with its newline if it still has one. Putting the finished file and link under their final names
// makes no library call, so tests see that through the directory contents.
std::vector<std::string> uploadCalls(const std::string& path, const std::string& hashLine) {
  return {
      "VLIBCPopen(" + kOpenssl + ", r, x509, -noout, -hash, -in, " + path + ")",
      "VLIBCStrTrimSpace(" + hashLine + ")",
      "VEXOFSMkdirP(" + kClientKeys + ", 0, 0, -1, -1, 0755)",
      "VLIBCExecl(/bin/cp, 0xBB, " + path + ", " + kTempCA + ")",
      "VLIBCExecl(/bin/ln, 0xBB, -s, " + kClientCA + ", " + kTempCA + ".0)",
  };
}

// What the client CA directory holds: each name with a file's content or a link's target.
std::map<std::string, std::string> clientKeysEntries() {
  // Comparing the whole map finds missing, changed and extra entries at once, including temporary
  // files left behind. The "-> " prefix keeps a link apart from a regular file, and the link is
  // read rather than followed, so a dangling one is listed as well.
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(kClientKeys)) {
    std::string name = e.path().filename().string();
    entries[name] = e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                   : ReadFile(e.path().string());
  }
  return entries;
}

TEST_F(CAMethods, UploadRunsItsStepsInOrderAndAnswersNull) {
  ScratchDir dir;
  std::string path = dir / "upload.crt";
  WriteFile(path, kHeader);
  SetAside clientKeys(kClientKeys.substr(0, kClientKeys.size() - 1));
  // VEXOFSMkdirP is scripted and creates nothing, so the test must make the directory that the
  // later steps write to.
  std::filesystem::create_directories(kClientKeys);
  std::string link = kClientKeys + "feed0001.0";
  WriteFile(kClientCA, "previous CA");
  WriteFile(link, "stale");  // whatever is at the link path is replaced
  vexotest::FakeVlibcScript("VLIBCPopen", stream("feed0001\n"));
  vexotest::FakeVlibcScript("VEXOFSMkdirP", result(0));
  // Answers for one function are used in the order they were queued: the first VLIBCExecl is cp,
  // the second is ln. Swapping these two lines would give each program the other's effect.
  vexotest::FakeVlibcScript("VLIBCExecl", copies());
  vexotest::FakeVlibcScript("VLIBCExecl", links());

  CallResult r = upload(uploadParams(path));
  EXPECT_TRUE(r.checkPassed);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Success);
  EXPECT_TRUE(r.outcome.data.isNull());
  // The stream gave "feed0001\n" and the link below is named feed0001.0, so the trimmed text is
  // what forms the name.
  EXPECT_EQ(callTexts(), uploadCalls(path, "feed0001\n"));
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
  EXPECT_EQ(clientKeysEntries(), (std::map<std::string, std::string>{
                                     {"ca.crt", kHeader}, {"feed0001.0", "-> " + kClientCA}}));
  struct stat st;
  ASSERT_EQ(stat(kClientCA.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // a public certificate, whatever the upload's mode
  EXPECT_EQ(ReadFile(path), kHeader);    // the uploaded file is only read
}

TEST_F(CAMethods, UploadAnswersTheValueOfTheEmptyParameterName) {
  ScratchDir dir;
  std::string path = dir / "upload.crt";
  WriteFile(path, kHeader);
  SetAside clientKeys(kClientKeys.substr(0, kClientKeys.size() - 1));
  std::filesystem::create_directories(kClientKeys);
  vexotest::FakeVlibcScript("VLIBCPopen", stream("feed0002\n"));
  vexotest::FakeVlibcScript("VEXOFSMkdirP", result(0));
  vexotest::FakeVlibcScript("VLIBCExecl", copies());
  vexotest::FakeVlibcScript("VLIBCExecl", links());
  Json::Value params = uploadParams(path);
  params[""]["echo"] = 7;
  CallResult r = upload(params);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Success);
  // The nested object is compared as a whole, so the value must come back unchanged as the
  // answer's data.
  EXPECT_EQ(r.outcome.data, params[""]);
}

// One way for an upload to fail. The script holds the answers up to the failing step, and calls
// without an entry get the fake's default answer. In these cases the code is 5007 while the upload
// is still being hashed and 5001 from the directory step on.
struct UploadFailure {
  const char* label;
  std::vector<std::pair<const char*, FakeVlibcAnswer>> script;
  // The failing call counts too: when cp fails, the calls are popen, trim, mkdir and cp, which
  // makes 4.
  size_t callsMade;  // how many of the success path's calls happen
  int code;
  std::vector<std::string> log;  // %1 the uploaded path, %2 the link path
};
// GoogleTest finds this by argument-dependent lookup and prints the label; without it a failed
// case would be shown as raw bytes.
void PrintTo(const UploadFailure& c, std::ostream* os) { *os << c.label; }

// The copy and link messages name the final paths, although the calls themselves use temporary
// ones, so the log texts cannot be derived from uploadCalls. The list is built on first use and
// needs the path constants above to be initialised by then.
const std::vector<UploadFailure>& uploadFailures() {
  static const std::vector<UploadFailure> cases = {
      {"OpensslCannotStart",
       {{"VLIBCPopen", noStream()}},
       1,
       5007,
       {"Command failed: " + kOpenssl + " x509 -noout -hash -in '%1'", "get md5 failed crt=%1"}},
      {"NoLineFromOpenssl",
       {{"VLIBCPopen", stream("")}},
       1,
       5007,
       {"Get md5 failed", "get md5 failed crt=%1"}},
      {"TrimFails",
       {{"VLIBCPopen", stream("feed0003\n")}, {"VLIBCStrTrimSpace", result(-1)}},
       2,
       5007,
       {"Fail to trim space", "get md5 failed crt=%1"}},
      {"DirectoryCannotBeMade",
       {{"VLIBCPopen", stream("feed0003\n")}, {"VEXOFSMkdirP", result(-1)}},
       3,
       5001,
       {"CA VEXOFSMkdirP command failed: '" + kClientKeys + "'"}},
      {"CopyFailsHalfway",
       {{"VLIBCPopen", stream("feed0003\n")},
        {"VEXOFSMkdirP", result(0)},
        {"VLIBCExecl", copyFailsHalfway()}},
       4,
       5001,
       {"CA copy command failed: /bin/cp '%1' '" + kClientCA + "'"}},
      {"LinkFails",
       {{"VLIBCPopen", stream("feed0003\n")},
        {"VEXOFSMkdirP", result(0)},
        {"VLIBCExecl", copies()},
        {"VLIBCExecl", result(-1)}},
       5,
       5001,
       {"CA link command failed: /bin/ln -s '" + kClientCA + "' '%2'"}},
  };
  return cases;
}

std::string fill(std::string text, const std::string& path, const std::string& link) {
  // Each pass searches again from the start, so the path must not contain "%1" itself, or the loop
  // would never end. The same holds for "%2" and the link.
  for (size_t at; (at = text.find("%1")) != std::string::npos;) text.replace(at, 2, path);
  for (size_t at; (at = text.find("%2")) != std::string::npos;) text.replace(at, 2, link);
  return text;
}

// Joins the fixture's module and resets with a parameter, so each table row runs as a test of its
// own.
class UploadFailureTest : public CAMethods, public ::testing::WithParamInterface<UploadFailure> {};

// Whatever step fails, the installed CA and its links are as they were, and no temporary
// file is left.
TEST_P(UploadFailureTest, StopsWithItsCodeAndLogLinesAndKeepsTheInstalledCA) {
  const UploadFailure& c = GetParam();
  ScratchDir dir;
  std::string path = dir / "upload.crt";
  WriteFile(path, kHeader);
  SetAside clientKeys(kClientKeys.substr(0, kClientKeys.size() - 1));
  std::filesystem::create_directories(kClientKeys);
  // Has the same hash as the scripted openssl output, so the link under test is the very one that
  // a successful upload would replace.
  std::string link = kClientKeys + "feed0003.0";
  WriteFile(kClientCA, "previous CA");
  ASSERT_EQ(symlink(kClientCA.c_str(), link.c_str()), 0);
  const std::map<std::string, std::string> before = clientKeysEntries();
  for (const auto& step : c.script) vexotest::FakeVlibcScript(step.first, step.second);

  CallResult r = upload(uploadParams(path));
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Error);
  EXPECT_EQ(r.outcome.code, c.code);
  EXPECT_TRUE(r.outcome.data.isNull());
  std::vector<std::string> calls = uploadCalls(path, "feed0003\n");
  // Cuts the success list down to the steps reached. With callsMade at 1, just the openssl call
  // remains and the trim text plays no part.
  calls.resize(c.callsMade);
  EXPECT_EQ(callTexts(), calls);
  std::vector<std::string> log;
  for (const std::string& line : c.log) log.push_back(fill(line, path, link));
  EXPECT_EQ(vexotest::ModuleLogTexts(), log);
  EXPECT_EQ(ReadFile(path), kHeader);
  // Equality with the earlier snapshot covers three things: the old certificate, its link, and no
  // leftover temporary names.
  EXPECT_EQ(clientKeysEntries(), before);
}

INSTANTIATE_TEST_SUITE_P(Steps, UploadFailureTest, ::testing::ValuesIn(uploadFailures()),
                         [](const ::testing::TestParamInfo<UploadFailure>& info) {
                           // The label becomes the last part of the test's name, so it must be
                           // unique in the table and made of letters, digits or underscores.
                           return std::string(info.param.label);
                         });

// A first line that names the word, but is longer than a certificate's first line can be.
const std::string kOverlongLine = std::string(300, 'A') + "CERTIFICATE\n";
// Points into kOverlongLine, which must be defined first and never change. That line is 312 bytes
// long: 300 letters, the 11 of the word and a newline, so the word lies beyond the part that is
// judged.
const char* const kOverlongFirstLine = kOverlongLine.c_str();

// A certificate pasted with its key ("ca.crt" is readable by every user); the second with the
// key's marker across the reader's 4,096-byte chunks.
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGU=\n-----END "
    "CERTIFICATE-----\n";
const std::string kWithKey = kCertificate +
                             "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n"
                             "-----END PRIVATE KEY-----\n";
const std::string kWithKeyAcrossChunks =
    kCertificate + std::string(4096 - kCertificate.size() - 20, '#') + "\n" +
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIA==\n-----END EC PRIVATE KEY-----\n";

// An upload refused because of its content or its path. It has no script, since no library call is
// expected, and no code, since each case gives 5007.
struct ContentFailure {
  const char* label;
  Json::Value params;  // "upload_crt_tmp" of "%1" means the scratch file
  // Null means that the file is not created at all, so opening it is what fails.
  const char* content;
  std::vector<std::string> log;
};
void PrintTo(const ContentFailure& c, std::ostream* os) { *os << c.label; }

// Takes any JSON value, unlike uploadParams, so that a case can send an object where a path
// belongs.
Json::Value paramsWith(const Json::Value& value) {
  Json::Value params(Json::objectValue);
  params["upload_crt_tmp"] = value;
  return params;
}

const std::vector<ContentFailure>& contentFailures() {
  static const std::vector<ContentFailure> cases = {
      {"MissingParameterTriesTheEmptyPath",
       Json::Value(Json::objectValue),
       nullptr,
       {"Open CA file failed", "ProcessJsonReq: checkCAContent failed"}},
      {"ObjectParameterReadsAsEmpty",
       paramsWith(Json::Value(Json::objectValue)),
       nullptr,
       {"Open CA file failed", "ProcessJsonReq: checkCAContent failed"}},
      {"MissingFile",
       paramsWith("%1"),
       nullptr,
       {"Open CA file failed", "ProcessJsonReq: checkCAContent failed"}},
      {"EmptyFile",
       paramsWith("%1"),
       "",
       {"Read CA file failed", "ProcessJsonReq: checkCAContent failed"}},
      {"NotACertificate", paramsWith("%1"), "hello\n", {"ProcessJsonReq: checkCAContent failed"}},
      {"FirstLineLongerThanACertificatesCan",
       paramsWith("%1"),
       kOverlongFirstLine,
       {"ProcessJsonReq: checkCAContent failed"}},
      {"CertificateWithItsPrivateKey",
       paramsWith("%1"),
       kWithKey.c_str(),
       {"ProcessJsonReq: the CA file holds a private key: not installed"}},
      {"PrivateKeyAcrossTheReadersChunks",
       paramsWith("%1"),
       kWithKeyAcrossChunks.c_str(),
       {"ProcessJsonReq: the CA file holds a private key: not installed"}},
  };
  return cases;
}

class UploadContentTest : public CAMethods, public ::testing::WithParamInterface<ContentFailure> {};

TEST_P(UploadContentTest, RefusedWith5007BeforeAnyInstallStep) {
  const ContentFailure& c = GetParam();
  ScratchDir dir;
  std::string path = dir / "upload.crt";
  if (c.content != nullptr) WriteFile(path, c.content);
  Json::Value params = c.params;
  // The scratch path is not known when the table is built, so the marker is replaced here, in a
  // copy of the parameters.
  if (params["upload_crt_tmp"] == "%1") params["upload_crt_tmp"] = path;
  CallResult r = upload(params);
  EXPECT_TRUE(r.checkPassed);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Error);
  EXPECT_EQ(r.outcome.code, 5007);
  EXPECT_TRUE(r.outcome.data.isNull());
  // Not even the openssl call was made, so the content check comes before the hash step.
  EXPECT_EQ(vexotest::FakeVlibcCallTexts(), std::vector<std::string>{});
  EXPECT_EQ(vexotest::ModuleLogTexts(), c.log);
  if (c.content != nullptr) {
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, UploadContentTest, ::testing::ValuesIn(contentFailures()),
                         [](const ::testing::TestParamInfo<ContentFailure>& info) {
                           return std::string(info.param.label);
                         });

// A path, a hash and a link path longer than 255 bytes are cut at 255, and every later
// step uses the cut text.
TEST_F(CAMethods, UploadCutsItsTextsAt255Bytes) {
  ScratchDir dir;
  std::string cut = dir.path() + "/";
  // Fills the path up to exactly 255 bytes: if the directory and slash take 21, then 234 letters
  // follow. The scratch directory's path must be shorter than that limit, or the subtraction would
  // wrap around.
  cut += std::string(255 - cut.size(), 'c');
  ASSERT_EQ(cut.size(), 255u);
  WriteFile(cut, kHeader);  // the file at the cut path is the one judged and copied
  SetAside clientKeys(kClientKeys.substr(0, kClientKeys.size() - 1));
  std::filesystem::create_directories(kClientKeys);
  // The line is 300 letters and a newline, so the cut at 255 removes the newline as well. That is
  // why the trim call below is expected to get letters alone.
  std::string hashLine(300, 'a');
  vexotest::FakeVlibcScript("VLIBCPopen", stream(hashLine + "\n"));
  vexotest::FakeVlibcScript("VEXOFSMkdirP", result(0));
  vexotest::FakeVlibcScript("VLIBCExecl", copies());
  vexotest::FakeVlibcScript("VLIBCExecl", links());

  // No file exists under the longer name, so success already shows that the cut path was the one
  // opened.
  CallResult r = upload(uploadParams(cut + "-beyond-the-cut"));
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Success);
  EXPECT_EQ(callTexts(), uploadCalls(cut, std::string(255, 'a')));
  // The limit covers the whole link path, directory included. The name therefore keeps just 255
  // minus the directory's length of the letters, and the ".0" is lost.
  std::string link = (kClientKeys + std::string(255, 'a') + ".0").substr(0, 255);
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), kClientCA);
}

TEST_F(CAMethods, UploadAndDownloadChecksLetEveryRequestThrough) {
  for (const char* method : {"upload", "download"}) {
    APICheckFunc check = module_.check(kCaApi, method);
    ASSERT_NE(check, nullptr);
    for (const char* text : {"{}", "{\"upload_crt_tmp\": 5}", "{\"x\": [1, {}], \"\": null}"}) {
      VEXO::APIRequest request;
      VEXO::APIResponse response;
      VEXO::HostAccess::SetParams(request, VEXO::WebAPIUtil::ParseJson(text));
      EXPECT_TRUE(check(&request, &response)) << method << " " << text;
      EXPECT_EQ(VEXO::HostAccess::GetOutcome(response).kind, VEXO::Outcome::None);
      EXPECT_TRUE(VEXO::HostAccess::OutputEnabled(response));
    }
  }
  EXPECT_EQ(module_.check(kCaApi, "upload"), module_.check(kCaApi, "download"));
}

// ---- download -------------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kAttachment = {
    {"content-disposition", "attachment; filename=\"ca.crt\""}};

FakeVlibcAnswer scriptWrites(const std::string& content) {
  FakeVlibcAnswer a;
  // The content is captured by value because the effect runs after this function has returned,
  // when a reference might no longer be valid. args[1] is the directory passed to the certificate
  // script, which is where the download then looks for ca.crt.
  a.effect = [content](const std::vector<std::string>& args) {
    WriteFile(args[1] + "/ca.crt", content);
  };
  return a;
}

TEST_F(CAMethods, DownloadSendsAnExistingCAUnchanged) {
  SetAside keys(kKeys);
  std::filesystem::create_directories(kKeys);
  // An upload strips these three leading bytes, but a download must not alter the file.
  std::string pem = std::string("\xEF\xBB\xBF") + kHeader;  // sent byte for byte
  WriteFile(kDeviceCA, pem);
  Json::Value params(Json::objectValue);
  params["ignored"] = "anything";
  CallResult r = download(params);
  EXPECT_TRUE(r.checkPassed);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_FALSE(r.outputEnabled);
  EXPECT_EQ(r.headers, kAttachment);
  EXPECT_TRUE(r.hasBody);
  EXPECT_EQ(r.body, pem);
  // No calls at all: when the CA exists, the certificate script is not started.
  EXPECT_EQ(vexotest::FakeVlibcCallTexts(), std::vector<std::string>{});
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
}

// The keys directory is either there already or must be made by the download. The label names the
// test, and the flag also selects the expected mode.
struct GenerateCase {
  const char* label;
  bool keysDirPresent;
};
void PrintTo(const GenerateCase& c, std::ostream* os) { *os << c.label; }

class DownloadGenerateTest : public CAMethods,
                             public ::testing::WithParamInterface<GenerateCase> {};

TEST_P(DownloadGenerateTest, MissingCAIsGeneratedThenSent) {
  SetAside keys(kKeys);
  std::filesystem::create_directories(kEtc);
  if (GetParam().keysDirPresent) {
    // A mode other than the module's own 0700 is chosen on purpose: if the download changed an
    // existing directory, the check below would see it. The usual umask of 022 leaves 0750 as it
    // is.
    ASSERT_EQ(mkdir(kKeys.c_str(), 0750), 0);
  }
  vexotest::FakeVlibcScript("VLIBCExec", scriptWrites(kHeader));
  CallResult r = download();
  EXPECT_EQ(vexotest::FakeVlibcCallTexts(),
            std::vector<std::string>{"VLIBCExec(" + kMkcert + ", " + kKeys +
                                     ", (null), (null), (null))"});
  struct stat st;
  ASSERT_EQ(stat(kKeys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().keysDirPresent ? 0750u : 0700u);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_FALSE(r.outputEnabled);
  EXPECT_EQ(r.headers, kAttachment);
  EXPECT_EQ(r.body, kHeader);
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Directory, DownloadGenerateTest,
                         ::testing::Values(GenerateCase{"KeysDirectoryPresent", true},
                                           GenerateCase{"KeysDirectoryMissing", false}),
                         [](const ::testing::TestParamInfo<GenerateCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(CAMethods, DownloadWithoutParentDirectoryLogsBothAndSetsNoOutcome) {
  // Takes away the parent of the keys directory, so mkdir fails and the script is never reached,
  // as the empty call list shows.
  SetAside etc(kEtc);
  CallResult r = download();
  EXPECT_EQ(vexotest::ModuleLogTexts(),
            (std::vector<std::string>{"failed to mkdir " + kKeys + " [No such file or directory]",
                                      "Fail to generate CA file"}));
  EXPECT_EQ(vexotest::FakeVlibcCallTexts(), std::vector<std::string>{});
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_TRUE(r.outputEnabled);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.hasBody);
  EXPECT_FALSE(Exists(kKeys));
}

TEST_F(CAMethods, DownloadScriptFailureLogsTheLibrarysErrorAndSetsNoOutcome) {
  SetAside keys(kKeys);
  std::filesystem::create_directories(kEtc);
  FakeVlibcAnswer failing = result(-1);
  // A one-digit code shows the padding: 0x4 is logged as 0x0004. File and line appear after it as
  // "process.cpp:123".
  failing.errCode = 0x4;
  failing.errFile = "process.cpp";
  failing.errLine = 123;
  vexotest::FakeVlibcScript("VLIBCExec", failing);
  CallResult r = download();
  EXPECT_EQ(
      vexotest::FakeVlibcCallTexts(),
      (std::vector<std::string>{"VLIBCExec(" + kMkcert + ", " + kKeys + ", (null), (null), (null))",
                                "VLIBCErrGet()", "VLIBCErrorGetFile()", "VLIBCErrorGetLine()"}));
  EXPECT_EQ(vexotest::ModuleLogTexts(),
            (std::vector<std::string>{"failed to generate ca[0x0004 process.cpp:123]",
                                      "Fail to generate CA file"}));
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_TRUE(r.outputEnabled);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.hasBody);
}

TEST_F(CAMethods, DownloadErrorCodeIsPrintedInUpperCaseHex) {
  SetAside keys(kKeys);
  std::filesystem::create_directories(kEtc);
  FakeVlibcAnswer failing = result(1);  // any result but 0 is failure
  // Five hex digits show that four is a minimum width, not a cut: the log has 0x1ABCD in full,
  // with its letters in upper case.
  failing.errCode = 0x1ABCD;
  failing.errFile = "f.cpp";
  failing.errLine = 9;
  vexotest::FakeVlibcScript("VLIBCExec", failing);
  download();
  EXPECT_EQ(vexotest::ModuleLogTexts(),
            (std::vector<std::string>{"failed to generate ca[0x1ABCD f.cpp:9]",
                                      "Fail to generate CA file"}));
}

TEST_F(CAMethods, DownloadAfterAScriptThatLeftNoFileStillSetsUpTheDownload) {
  SetAside keys(kKeys);
  std::filesystem::create_directories(kEtc);
  // The result 0 counts as success even though no ca.crt was written. The header is set and normal
  // output is turned off as usual, but no descriptor reaches the reply, so hasBody stays false and
  // nothing is logged.
  vexotest::FakeVlibcScript("VLIBCExec", result(0));
  CallResult r = download();
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_FALSE(r.outputEnabled);
  EXPECT_EQ(r.headers, kAttachment);
  EXPECT_FALSE(r.hasBody);
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
}

}  // namespace
