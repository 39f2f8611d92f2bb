// The CA methods through HTTP: the staged host serving the installed module on an
// OS-chosen loopback port, a multipart upload that installs a certificate, and the
// device CA downloaded as an attachment named "ca.crt".
#include <gtest/gtest.h>
#include <json/value.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_rig.h"
#include "host/webapi.h"
#include "http_client.h"
#include "scratch_dir.h"
#include "test_certs.h"
#include "vexo/root.h"

namespace {

using vexotest::Exists;
using vexotest::ReadFile;
using vexotest::ScratchDir;
using vexotest::SetAside;

const std::string kRoot = VEXO_ROOT;
const std::string kEtc = kRoot + "/usr/vexo/etc/vexosyslog";
const std::string kClientKeys = kEtc + "/client_keys";
const std::string kKeys = kEtc + "/keys";

using Reply = vexotest::HttpReply;

class CAHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    vexotest::HostOptions options;
    options.tokenFile = dir_ / "token";
    options.uploadDir = dir_ / "uploads";
    options.timeout = std::chrono::seconds(20);
    server_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(server_->Start());
    client_ = server_->client();
  }

  // A multipart POST of `fields`; a field named "file" goes as a file part named ca.crt.
  Reply post(const vexotest::HttpFields& fields) {
    Reply reply = client_.Multipart(fields);
    EXPECT_EQ(reply.error, "");
    return reply;
  }

  vexotest::PrivateOpensslConf conf_;  // inherited by the server and its openssl
  SetAside clientKeys_{kClientKeys};
  SetAside keys_{kKeys};
  ScratchDir dir_;
  std::unique_ptr<vexotest::Host> server_;
  vexotest::HttpClient client_;
};

TEST_F(CAHttp, MultipartUploadInstallsTheCertificate) {
  ScratchDir certs;
  std::string cert = certs / "server-ca.crt";
  ASSERT_TRUE(vexotest::MakeCACert(cert, "HTTP upload CA"));
  Reply r = post({{"api", "VEXO.Core.SyslogClient.CA"},
                  {"version", "1"},
                  {"method", "upload"},
                  {"file", ReadFile(cert)}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(VEXO::WebAPIUtil::ParseJson(r.body)["success"], Json::Value(true)) << r.body;
  EXPECT_EQ(ReadFile(kClientKeys + "/ca.crt"), ReadFile(cert));
  char target[PATH_MAX];
  std::string link = kClientKeys + "/" + vexotest::SubjectHash(cert) + ".0";
  ssize_t n = readlink(link.c_str(), target, sizeof(target));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), kClientKeys + "/ca.crt");
}

TEST_F(CAHttp, DownloadIsTheDeviceCAAsAnAttachmentNamedCaCrt) {
  Reply r = post({{"api", "VEXO.Core.SyslogClient.CA"}, {"version", "1"}, {"method", "download"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"ca.crt\"");
  ASSERT_TRUE(Exists(kKeys + "/ca.crt")) << server_->Log();
  EXPECT_EQ(r.body, ReadFile(kKeys + "/ca.crt"));
  // What arrived is a CA that openssl accepts.
  std::string got = dir_ / "downloaded.crt";
  vexotest::WriteFile(got, r.body);
  EXPECT_EQ(vexotest::Run(vexotest::kOpenssl, {"verify", "-CAfile", got, got}).exitCode, 0);
  // A second download sends the same file.
  Reply again =
      post({{"api", "VEXO.Core.SyslogClient.CA"}, {"version", "1"}, {"method", "download"}});
  EXPECT_EQ(again.body, r.body);
}

}  // namespace
