// "upload" and "download" on the staged sandbox root with the real utility library, the
// real openssl and the real certificate script.
#include <gtest/gtest.h>
#include <json/value.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "log_lines.h"
#include "module_loader.h"
#include "scratch_dir.h"
#include "syslog_capture.h"
#include "test_certs.h"
#include "vexo/root.h"

namespace {

using vexotest::CallResult;
using vexotest::Exists;
using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::SetAside;
using vexotest::WriteFile;

// Judges uploads and downloads by what they leave on disk and by whether openssl accepts it. Each
// test starts with the client and device key directories set aside, calls the module through the
// fixture's upload() or download(), and compares files, links, modes and log lines with what it
// expects. The log is shared state that SetUp clears, so a test that makes a preparing call must
// clear it again before it compares lines. The path constants build on one another and must stay
// in this order.
const char kCaApi[] = "VEXO.Core.SyslogClient.CA";
const std::string kRoot = VEXO_ROOT;
const std::string kEtc = kRoot + "/usr/vexo/etc/vexosyslog";
const std::string kClientKeys = kEtc + "/client_keys";
const std::string kClientCA = kClientKeys + "/ca.crt";
const std::string kKeys = kEtc + "/keys";
const std::string kDeviceCA = kKeys + "/ca.crt";

// readlink writes no terminating null, so the string is built from the returned length. A failure
// gives an empty string, which cannot equal an expected target.
std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Takes symbolic links alone, so the regular file ca.crt is not counted. The directory must exist,
// because the iterator throws otherwise.
std::set<std::string> hashLinks() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kClientKeys)) {
    if (e.is_symlink()) names.insert(e.path().filename().string());
  }
  return names;
}

class CASandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.loaded()) << dlerror();
    // Clearing here lets a test compare the whole log with a list, even an empty one.
    vexotest::ClearLog();
  }
  CallResult upload(const std::string& path) {
    Json::Value params(Json::objectValue);
    params["upload_crt_tmp"] = path;
    return vexotest::CallMethod(module_, kCaApi, "upload", params);
  }
  CallResult download() {
    return vexotest::CallMethod(module_, kCaApi, "download", Json::Value(Json::objectValue));
  }

  vexotest::PrivateOpensslConf conf_;
  SetAside clientKeys_{kClientKeys};
  SetAside keys_{kKeys};
  vexotest::ModuleHandle module_;
  ScratchDir dir_;
};

TEST_F(CASandbox, UploadInstallsTheCertificateAndItsAbsoluteHashLink) {
  std::string cert = dir_ / "upload.crt";
  ASSERT_TRUE(vexotest::MakeCACert(cert, "Syslog Server CA"));
  std::string hash = vexotest::SubjectHash(cert);
  // OpenSSL prints the subject hash as eight hex digits and looks in a -CApath directory for a
  // file with that name plus ".0". Another length would mean that the helper failed, and the link
  // checks below would prove nothing.
  ASSERT_EQ(hash.size(), 8u);
  CallResult r = upload(cert);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Success);
  EXPECT_TRUE(r.outcome.data.isNull());
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(kClientCA), ReadFile(cert));
  EXPECT_EQ(hashLinks(), std::set<std::string>{hash + ".0"});
  EXPECT_EQ(linkTarget(kClientKeys + "/" + hash + ".0"), kClientCA);
  struct stat st;
  ASSERT_EQ(stat(kClientKeys.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so an extra special bit
  // fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // OpenSSL finds the certificate through the directory, as the client will.
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl, {"verify", "-CApath", kClientKeys, cert}).exitCode,
            0);
}

TEST_F(CASandbox, UploadRemovesAByteOrderMarkFromTheUploadAndTheCopy) {
  std::string cert = dir_ / "upload.crt";
  ASSERT_TRUE(vexotest::MakeCACert(cert, "BOM CA"));
  std::string pem = ReadFile(cert);
  WriteFile(cert, "\xEF\xBB\xBF" + pem);
  CallResult r = upload(cert);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Success);
  // The upload itself must have lost the three bytes, which shows that the module rewrites the
  // temporary file in place before it copies it.
  EXPECT_EQ(ReadFile(cert), pem);
  EXPECT_EQ(ReadFile(kClientCA), pem);
}

TEST_F(CASandbox, SameCertificateTwiceLeavesOneLink) {
  std::string cert = dir_ / "upload.crt";
  ASSERT_TRUE(vexotest::MakeCACert(cert, "Twice CA"));
  ASSERT_EQ(upload(cert).outcome.kind, VEXO::Outcome::Success);
  // The hash is the same, so the second call meets the link made by the first. It must replace it
  // and still succeed.
  ASSERT_EQ(upload(cert).outcome.kind, VEXO::Outcome::Success);
  EXPECT_EQ(hashLinks(), std::set<std::string>{vexotest::SubjectHash(cert) + ".0"});
}

TEST_F(CASandbox, SecondSubjectAddsASecondLinkToTheSameFile) {
  std::string first = dir_ / "first.crt";
  std::string second = dir_ / "second.crt";
  ASSERT_TRUE(vexotest::MakeCACert(first, "First CA"));
  ASSERT_TRUE(vexotest::MakeCACert(second, "Second CA"));
  ASSERT_EQ(upload(first).outcome.kind, VEXO::Outcome::Success);
  ASSERT_EQ(upload(second).outcome.kind, VEXO::Outcome::Success);
  std::string h1 = vexotest::SubjectHash(first) + ".0";
  std::string h2 = vexotest::SubjectHash(second) + ".0";
  EXPECT_EQ(hashLinks(), (std::set<std::string>{h1, h2}));
  EXPECT_EQ(linkTarget(kClientKeys + "/" + h1), kClientCA);
  EXPECT_EQ(linkTarget(kClientKeys + "/" + h2), kClientCA);
  // There is one ca.crt for all uploads, while links add up. After both uploads the link named h1
  // still resolves, but to the second certificate.
  EXPECT_EQ(ReadFile(kClientCA), ReadFile(second));
}

// A file whose first line names the word but which openssl cannot read is refused at the
// hash step, before anything is installed: the working CA and its link stay.
TEST_F(CASandbox, RefusedUploadKeepsPreviousCA) {
  std::string good = dir_ / "good.crt";
  ASSERT_TRUE(vexotest::MakeCACert(good, "Working CA"));
  ASSERT_EQ(upload(good).outcome.kind, VEXO::Outcome::Success);
  const std::string link = vexotest::SubjectHash(good) + ".0";
  // Drops whatever the good upload logged, so that the comparison below covers the refused one
  // alone.
  vexotest::ClearLog();

  std::string junk = dir_ / "junk.crt";
  WriteFile(junk, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n");
  CallResult r = upload(junk);
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Error);
  EXPECT_EQ(r.outcome.code, 5007);
  EXPECT_EQ(vexotest::ModuleLogTexts(),
            (std::vector<std::string>{"Get md5 failed", "get md5 failed crt=" + junk}));
  EXPECT_EQ(ReadFile(kClientCA), ReadFile(good));
  EXPECT_EQ(hashLinks(), std::set<std::string>{link});
  EXPECT_EQ(linkTarget(kClientKeys + "/" + link), kClientCA);
  // Every name is listed here, not just links, so a temporary file left behind would show up as an
  // extra entry.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kClientKeys)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"ca.crt", link}));
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl, {"verify", "-CApath", kClientKeys, good}).exitCode,
            0);
}

TEST_F(CASandbox, MissingUploadParameterIsRefusedWith5007) {
  CallResult r = vexotest::CallMethod(module_, kCaApi, "upload", Json::Value(Json::objectValue));
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Error);
  EXPECT_EQ(r.outcome.code, 5007);
  EXPECT_EQ(
      vexotest::ModuleLogTexts(),
      (std::vector<std::string>{"Open CA file failed", "ProcessJsonReq: checkCAContent failed"}));
  // The directory was set aside and is still absent, so the refusal came before the step that
  // creates it.
  EXPECT_FALSE(Exists(kClientKeys));
}

// Names that a shell would act on: the named file is the one copied and hashed, and no
// canary appears.
TEST_F(CASandbox, HostileUploadNamesInstallTheNamedFile) {
  const char* const names[] = {"it's.crt",           "$(touch canary).crt",
                               "`touch canary`.crt", "; touch canary.crt",
                               "| touch canary.crt", "a b.crt",
                               "line\ntouch canary", "-in.crt"};
  std::string decoy = dir_ / "decoy.crt";
  ASSERT_TRUE(vexotest::MakeCACert(decoy, "Decoy CA"));
  // Decoys for names cut short: "it's.crt" cut at the quote gives "it", and "a b.crt" split at the
  // space gives "a". Both hold a valid certificate, so a wrong choice would still upload well and
  // is caught by the content and link comparisons.
  WriteFile(dir_ / "it", ReadFile(decoy));
  WriteFile(dir_ / "a", ReadFile(decoy));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The names run "touch canary" with a relative path, so the canary would land in the working
  // directory. Moving there makes the check for dir_ / "canary" meaningful.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  int n = 0;
  for (const char* name : names) {
    std::string path = dir_ / name;
    // The counter gives each certificate its own subject and so its own hash. With eight names,
    // eight links must exist at the end; a shared subject would make the count too low.
    ASSERT_TRUE(vexotest::MakeCACert(path, "Hostile CA " + std::to_string(++n)));
    CallResult r = upload(path);
    EXPECT_EQ(r.outcome.kind, VEXO::Outcome::Success) << name;
    EXPECT_EQ(ReadFile(kClientCA), ReadFile(path)) << name;
    std::string link = kClientKeys + "/" + vexotest::SubjectHash(path) + ".0";
    EXPECT_EQ(linkTarget(link), kClientCA) << name;
  }
  EXPECT_EQ(hashLinks().size(), sizeof(names) / sizeof(names[0]));
  EXPECT_FALSE(Exists(dir_ / "canary"));
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(cwd), 0);
}

// ---- download -------------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kAttachment = {
    {"content-disposition", "attachment; filename=\"ca.crt\""}};

TEST_F(CASandbox, DownloadSendsTheExistingCAUnchanged) {
  std::filesystem::create_directories(kKeys);
  ASSERT_TRUE(vexotest::MakeCACert(kDeviceCA, "Existing device CA"));
  std::string before = ReadFile(kDeviceCA);
  CallResult r = download();
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  // A sent file leaves the outcome at None and turns normal output off. A failed download also has
  // None but leaves output on, so this flag tells the two apart.
  EXPECT_FALSE(r.outputEnabled);
  EXPECT_EQ(r.headers, kAttachment);
  EXPECT_EQ(r.body, before);
  EXPECT_EQ(ReadFile(kDeviceCA), before);
  EXPECT_FALSE(Exists(kKeys + "/client.crt"));  // the script did not run
}

// The staged image has the device's directories, so a fresh root generates its CA.
TEST_F(CASandbox, DownloadGeneratesAMissingCAAndSendsIt) {
  CallResult r = download();
  EXPECT_EQ(vexotest::ModuleLogTexts(), std::vector<std::string>{});
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_FALSE(r.outputEnabled);
  EXPECT_EQ(r.headers, kAttachment);
  // Stops here if no file came, since an absent body and an unreadable CA file could otherwise
  // compare as equal.
  ASSERT_TRUE(r.hasBody);
  EXPECT_EQ(r.body, ReadFile(kDeviceCA));
  // The certificate is given as its own trust anchor, which works because it is self-signed.
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl, {"verify", "-CAfile", kDeviceCA, kDeviceCA}).exitCode,
            0);
  std::string text = vexotest::Run(vexotest::kOpenssl,
                                   {"x509", "-in", kDeviceCA, "-noout", "-ext", "basicConstraints"})
                         .out;
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(kKeys.c_str(), &st), 0);
  // The download had to create this directory, and gives access to its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The client certificate for mutual TLS lies beside it, signed by it.
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl, {"verify", "-CAfile", kDeviceCA, "-purpose",
                                               "sslclient", kKeys + "/client.crt"})
                .exitCode,
            0);
}

TEST_F(CASandbox, DownloadWithoutTheParentDirectoryLogsBothLinesAndSetsNoOutcome) {
  // mkdir creates a single level, so without the parent it fails with ENOENT, the text in the
  // first log line. This object is local, so it is destroyed before the fixture's SetAside objects
  // for the directories beneath it.
  SetAside etc(kEtc);
  CallResult r = download();
  EXPECT_EQ(vexotest::ModuleLogTexts(),
            (std::vector<std::string>{"failed to mkdir " + kKeys + " [No such file or directory]",
                                      "Fail to generate CA file"}));
  EXPECT_EQ(r.outcome.kind, VEXO::Outcome::None);
  EXPECT_TRUE(r.outputEnabled);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(Exists(kKeys));
}

}  // namespace
