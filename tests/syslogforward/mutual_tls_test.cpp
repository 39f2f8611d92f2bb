// Mutual TLS forwarding: a receiver on 127.0.0.1 that requires a client certificate signed
// by the device CA, made by the device's own certificate script from the staged root.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "eventually.h"
#include "log_socket.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"
#include "vexo/root.h"

namespace {

using vexosyslog::ServiceConfig;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using vexotest::ScratchDir;

const char kMkcert[] = VEXO_MKCERT_SCRIPT;

struct ClientFilesCase {
  const char* label;
  bool clientFilesExist;  // the device's client certificate and key are where the service looks
};
void PrintTo(const ClientFilesCase& c, std::ostream* os) { *os << c.label; }

class ForwardingMutualTls : public ::testing::TestWithParam<ClientFilesCase> {
 protected:
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  }
  ScratchDir dir_;
  ServiceConfig config_;
};

TEST_P(ForwardingMutualTls, DeliversOnlyWithTheDeviceClientCertificate) {
  const ClientFilesCase& c = GetParam();
  // The device CA and its client certificate, as the device makes them.
  const std::string device = dir_ / "device";
  std::filesystem::create_directories(device);
  ASSERT_EQ(vexotest::RunQuiet({"/bin/sh", kMkcert, device}), 0);
  // The server's own certificate comes from another CA, which the service trusts.
  const std::string pki = dir_ / "pki";
  std::filesystem::create_directories(pki);
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "server-ca", "Test server CA"));
  vexotest::CertProfile profile;
  profile.san = {"DNS:localhost"};
  ASSERT_TRUE(vexotest::MakeTestCert(pki, "server", "server-ca", profile));

  config_ = vexotest::ScratchServiceConfig(dir_);
  config_.caFile = pki + "/server-ca.crt";
  config_.clientCert = c.clientFilesExist ? device + "/client.crt" : device + "/absent.crt";
  config_.clientKey = c.clientFilesExist ? device + "/client.key" : device + "/absent.key";
  config_.resumeIntervalSeconds = 1;

  const std::string rxDir = dir_ / "rx";
  std::filesystem::create_directories(rxDir);
  RsyslogReceiver receiver(rxDir, ReceiverTransport::Tls,
                           {device + "/ca.crt", pki + "/server.crt", pki + "/server.key",
                            /*requireClientCert=*/true});
  ASSERT_TRUE(receiver.Start()) << receiver.error();

  VexoSyslogSetting::Impl s;
  s.service = 1;
  s.server = "localhost";
  s.port = receiver.port();
  s.transMode = 0;
  s.ssl = 1;
  s.format = 1;
  ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  const std::string conf = vexotest::ReadFile(config_.confFile);
  EXPECT_EQ(conf.find("StreamDriver.CertFile=") != std::string::npos, c.clientFilesExist) << conf;

  vexotest::LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send((1 << 3) | 3, "vexotest", "mutual tls record"));
  if (c.clientFilesExist) {
    ASSERT_TRUE(receiver.WaitForRecords(1, 20000)) << receiver.Diagnostics();
    std::vector<vexotest::ReceivedRecord> records = receiver.Records();
    EXPECT_EQ(records.front().program, "vexotest");
    EXPECT_NE(records.front().msg.find("mutual tls record"), std::string::npos);
    return;
  }
  // The receiver refuses the handshake for want of a client certificate; by then nothing
  // may have arrived.
  EXPECT_TRUE(vexotest::Eventually("the receiver to refuse a peer without a certificate",
                                   std::chrono::seconds(20), [&](std::ostream& seen) {
                                     const std::string diagnostics = receiver.Diagnostics();
                                     seen << diagnostics;
                                     return diagnostics.find("peer did not return a certificate") !=
                                            std::string::npos;
                                   }));
  EXPECT_TRUE(receiver.Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Forwarding, ForwardingMutualTls,
                         ::testing::Values(ClientFilesCase{"WithClientFiles", true},
                                           ClientFilesCase{"WithoutClientFiles", false}),
                         [](const ::testing::TestParamInfo<ClientFilesCase>& info) {
                           return info.param.label;
                         });

}  // namespace
