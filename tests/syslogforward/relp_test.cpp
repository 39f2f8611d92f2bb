// RELP, the acknowledging transport, against a receiver we did not write: Debian's rsyslog
// imrelp, in the testbench's way (numbered records, one sequence check stating how many may
// be missing and doubled). A collector restarted, killed with -9, or its connection cut in
// the network loses no record; what is sent twice is at most one RELP window a break. Over
// TLS with the same CA and peer check as TLS: a trusted server gets every record, an
// untrusted one none, and the status says why.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_api.h"
#include "destination_status.h"
#include "destination_tls.h"
#include "destinations.h"
#include "eventually.h"
#include "json_text.h"
#include "numbered_records.h"
#include "rsyslog_receiver.h"
#include "scratch_service.h"
#include "scratch_service_test.h"
#include "service.h"
#include "status.h"
#include "syslog_capture.h"
#include "tcp_relay.h"

namespace {

using vexosyslog::Destination;
using vexosyslog::DestinationsReply;
using vexotest::NumberedReceiver;
using vexotest::ReceiverTransport;
using namespace std::chrono_literals;

constexpr char kProgram[] = "vexorelp";
// librelp's window: the records a session sends before it waits for their acknowledgements
// (omrelp's windowSize, which the device leaves at librelp's default). A break re-sends at
// most these, some of which the collector may have taken already.
constexpr size_t kRelpWindow = 128;

class Relp : public vexotest::ScratchServiceTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!vexotest::ImrelpInstalled(&why)) GTEST_SKIP() << why;
    ScratchServiceTest::SetUp();
  }

  // The server's certificate (for 127.0.0.1 and its process address) from CA "ca", or from
  // CA "other" that the device does not trust; the device's CA file is "ca"'s.
  vexotest::ReceiverTls serverTls(bool trusted) {
    const std::string pki = subdir("pki");
    EXPECT_TRUE(vexotest::MakeTestCA(pki, "ca", "Device's trusted CA"));
    EXPECT_TRUE(vexotest::MakeTestCA(pki, "other", "Another CA"));
    EXPECT_TRUE(
        vexotest::MakeTestCert(pki, "server", trusted ? "ca" : "other",
                               {"localhost",
                                {"DNS:localhost", "DNS:collector.example.net", "IP:127.0.0.1",
                                 "IP:" + vexotest::ProcessLoopbackAddress()},
                                2}));
    std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
    std::filesystem::copy_file(pki + "/ca.crt", config_.caFile);
    // The device's client certificate, without which librelp checks no server name.
    EXPECT_TRUE(vexotest::MakeTestCert(pki, "client", "ca", {"device", {"DNS:device"}, 2}));
    std::filesystem::copy_file(pki + "/client.crt", config_.clientCert);
    std::filesystem::copy_file(pki + "/client.key", config_.clientKey);
    return {pki + (trusted ? "/ca.crt" : "/other.crt"), pki + "/server.crt", pki + "/server.key"};
  }

  // Destination 1 over RELP (RELP over TLS with `tls`) to `server`:`port`, stored as the
  // platform stores it (the syslog client's settings say TCP, or TLS; the destinations file's
  // block for destination 1 says RELP) and started.
  void startFirstOverRelp(const std::string& server, int port, bool tls,
                          const std::vector<std::string>& permitted = {}) {
    VexoSyslogSetting::Impl first;
    first.service = 1;
    first.server = server;
    first.port = port;
    first.transMode = 0;
    first.ssl = tls ? 1 : 0;
    first.format = 1;
    ASSERT_TRUE(vexotest::StoreSettings(first, config_.settingsFile));
    Destination options;
    options.id = vexosyslog::kFirstDestination;
    options.transport = vexosyslog::Transport::Relp;
    options.tlsOptions.peers = permitted;
    ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {}, &options), 0);
    ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0)
        << ::testing::PrintToString(vexotest::CapturedLogTexts());
  }
};

// ---- breaks ----

enum class Break { Restart, Kill, Cut };
struct BreakCase {
  const char* label;
  Break how;
  bool tls;
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.label; }

class RelpBreaks : public Relp, public ::testing::WithParamInterface<BreakCase> {};

// A program logs numbered records all along; the collector goes away (restarted, killed, or
// its connection cut in between) while they come and is back before they end.
TEST_P(RelpBreaks, NoRecordIsLostAndAtMostOneWindowIsDoubled) {
  const BreakCase& c = GetParam();
  const vexotest::ReceiverTls tls = c.tls ? serverTls(true) : vexotest::ReceiverTls{};
  NumberedReceiver collector(subdir("rx"), kProgram,
                             c.tls ? ReceiverTransport::RelpTls : ReceiverTransport::Relp, tls);
  // Started again on its own port below: an address of this process's own.
  collector.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(collector.Start()) << collector.error();
  const int port = collector.port();
  std::unique_ptr<vexotest::TcpRelay> relay;
  if (c.how == Break::Cut) {
    relay = std::make_unique<vexotest::TcpRelay>(collector.address(), port);
    ASSERT_TRUE(relay->Start()) << relay->error();
  }
  // Over the relay the device connects to 127.0.0.1, which the certificate names too.
  startFirstOverRelp(relay ? "127.0.0.1" : collector.address(), relay ? relay->port() : port,
                     c.tls);

  vexotest::NumberedStream program(config_.inputSocket, kProgram, "n");
  program.Start();
  ASSERT_TRUE(collector.WaitForNumbers("n", 1000, 60s)) << collector.Diagnostics();
  const size_t before = collector.Count("n").distinct();
  switch (c.how) {
    case Break::Restart:
      ASSERT_TRUE(collector.Stop());
      break;
    case Break::Kill:
      ASSERT_EQ(kill(collector.pid(), SIGKILL), 0);
      ASSERT_TRUE(collector.Stop());  // reaps it
      break;
    case Break::Cut:
      ASSERT_GE(relay->Cut(), 1u);
      break;
  }
  if (c.how != Break::Cut) {
    // Away while the program logs on: some thousands of records come meanwhile.
    const int sentAtBreak = program.sent();
    ASSERT_TRUE(vexotest::Eventually("2,000 more records logged", 30s,
                                     [&] { return program.sent() >= sentAtBreak + 2000; }));
    ASSERT_TRUE(collector.Start(port)) << collector.error();
  }
  ASSERT_TRUE(collector.WaitForNumbers("n", before + 2000, 90s)) << collector.Diagnostics();
  program.Stop();
  EXPECT_EQ(program.refused(), 0);
  const int logged = program.sent();
  EXPECT_TRUE(collector.WaitForNumbers("n", static_cast<size_t>(logged), 120s))
      << collector.Diagnostics();
  const ::testing::AssertionResult check =
      vexotest::SeqCheck(collector.Count("n"), 0, logged, 0, kRelpWindow);
  std::cout << c.label << ": " << logged << " logged; " << check.message() << "\n";
  EXPECT_TRUE(check) << "the instance's messages: "
                     << vexotest::ReadFile(config_.stateDir + "/rsyslog.log");
}

INSTANTIATE_TEST_SUITE_P(
    Relp, RelpBreaks,
    ::testing::Values(BreakCase{"CollectorRestarted", Break::Restart, false},
                      BreakCase{"CollectorKilled", Break::Kill, false},
                      BreakCase{"ConnectionCut", Break::Cut, false},
                      BreakCase{"TlsCollectorRestarted", Break::Restart, true}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return info.param.label; });

// ---- what the status says ----

// Every record the collector acknowledged is counted as such: "acknowledged", and no bytes
// (omrelp reports none).
TEST_F(Relp, StatusCountsAcknowledgedRecords) {
  NumberedReceiver collector(subdir("rx"), kProgram, ReceiverTransport::Relp);
  ASSERT_TRUE(collector.Start()) << collector.error();
  startFirstOverRelp(collector.address(), collector.port(), false);
  constexpr int kRecords = 500;
  ASSERT_TRUE(vexotest::NumberedSender(config_.inputSocket, kProgram).Send("s", 0, kRecords));
  ASSERT_TRUE(collector.WaitForNumbers("s", kRecords, 60s)) << collector.Diagnostics();
  EXPECT_TRUE(vexotest::SeqCheck(collector.Count("s"), 0, kRecords));
  Json::Value one;
  EXPECT_TRUE(vexotest::Eventually(
      "destination 1 counts the records", 30s,
      [&](std::ostream& seen) {
        one = vexotest::DestinationStatus(config_, 1);
        seen << one.toStyledString();
        return one["delivery"]["forwarded"].asInt() == kRecords;
      },
      100ms));
  EXPECT_EQ(one["target"]["transport"], "relp");
  EXPECT_EQ(one["state"], "forwarding");
  EXPECT_EQ(one["delivery"]["forwarded_means"], "acknowledged");
  EXPECT_TRUE(one["delivery"]["bytes_sent"].isNull());
  const Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
  EXPECT_EQ(report["delivery"]["forwarded_means"], "acknowledged");
  EXPECT_EQ(report["target"]["transport"], "relp");
}

// A server whose certificate the device's CA did not sign gets nothing, and the status says
// the destination waits, naming the certificate.
TEST_F(Relp, TlsServerOfAnotherCAGetsNothingAndTheStatusSaysWhy) {
  NumberedReceiver collector(subdir("rx"), kProgram, ReceiverTransport::RelpTls, serverTls(false));
  ASSERT_TRUE(collector.Start()) << collector.error();
  startFirstOverRelp(collector.address(), collector.port(), true);
  ASSERT_TRUE(vexotest::NumberedSender(config_.inputSocket, kProgram).Send("u", 0, 10));
  Json::Value one;
  EXPECT_TRUE(vexotest::Eventually(
      "destination 1 waits, naming the certificate", 30s,
      [&](std::ostream& seen) {
        one = vexotest::DestinationStatus(config_, 1);
        seen << one.toStyledString();
        return one["state"] == "waiting" &&
               one["reason"].asString().find("certificate") != std::string::npos;
      },
      100ms));
  EXPECT_EQ(collector.Count("u").distinct(), 0u);
  // They wait on disk, never counted as acknowledged, and go once the instance restarts with
  // the CA that signed the server's certificate.
  EXPECT_TRUE(vexotest::Eventually(
      "10 records waiting, none forwarded", 30s,
      [&](std::ostream& seen) {
        const Json::Value delivery = vexotest::DestinationStatus(config_, 1)["delivery"];
        seen << delivery.toStyledString();
        return delivery["waiting"] == 10 && delivery["forwarded"] == 0;
      },
      100ms));
  std::filesystem::copy_file(dir_ / "pki/other.crt", config_.caFile,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, config_), 0);
  ASSERT_TRUE(collector.WaitForNumbers("u", 10, 60s)) << collector.Diagnostics();
  EXPECT_TRUE(vexotest::SeqCheck(collector.Count("u"), 0, 10));
}

// Permitted names over RELP over TLS, as over TLS: a server whose certificate carries one of
// them gets the records; one that carries none gets nothing, and the status says it waits.
struct PermittedCase {
  const char* label;
  const char* permitted;
  bool arrives;
};
void PrintTo(const PermittedCase& c, std::ostream* os) { *os << c.label; }

class RelpPermitted : public Relp, public ::testing::WithParamInterface<PermittedCase> {};

TEST_P(RelpPermitted, OnlyACertificateWithAPermittedNameGetsTheRecords) {
  const PermittedCase& c = GetParam();
  NumberedReceiver collector(subdir("rx"), kProgram, ReceiverTransport::RelpTls, serverTls(true));
  ASSERT_TRUE(collector.Start()) << collector.error();
  startFirstOverRelp(collector.address(), collector.port(), true, {c.permitted});
  ASSERT_TRUE(vexotest::NumberedSender(config_.inputSocket, kProgram).Send("p", 0, 10));
  if (c.arrives) {
    ASSERT_TRUE(collector.WaitForNumbers("p", 10, 60s)) << collector.Diagnostics();
    EXPECT_TRUE(vexotest::SeqCheck(collector.Count("p"), 0, 10));
    return;
  }
  EXPECT_TRUE(vexotest::Eventually(
      "destination 1 waits", 30s,
      [&](std::ostream& seen) {
        const Json::Value one = vexotest::DestinationStatus(config_, 1);
        seen << one.toStyledString();
        return one["state"] == "waiting";
      },
      100ms));
  EXPECT_EQ(collector.Count("p").distinct(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Relp, RelpPermitted,
    ::testing::Values(PermittedCase{"NameItCarries", "localhost", true},
                      PermittedCase{"WildcardItMatches", "*.example.net", true},
                      PermittedCase{"NameItLacks", "logs.example.org", false}),
    [](const ::testing::TestParamInfo<PermittedCase>& info) { return info.param.label; });

// librelp checks the server's name only when the device presents a client certificate: with
// none installed, RELP over TLS to a host name is refused where it is set, and an instance
// for it is not started (should the certificate go after it was set).
TEST_F(Relp, TlsWithoutAClientCertificateIsRefused) {
  std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
  vexotest::WriteFile(config_.caFile, "a CA file\n");
  const DestinationsReply refused = vexosyslog::configApply(
      vexotest::JsonOf(R"({"state": "merged", "destinations": [{"id": 1, "enable": true,
          "server": "logs.example.net", "port": 2514, "transport": "relp-tls"}]})"),
      config_);
  EXPECT_EQ(refused.code, 120);
  EXPECT_EQ(refused.data["reason"], vexosyslog::kRelpTlsNeedsClientCert)
      << refused.data.toStyledString();
  // Stored behind the API's back: the start refuses, in the same words.
  VexoSyslogSetting::Impl first;
  first.service = 1;
  first.server = "logs.example.net";
  first.port = 2514;
  first.transMode = 0;
  first.ssl = 1;
  ASSERT_TRUE(vexotest::StoreSettings(first, config_.settingsFile));
  Destination options;
  options.id = vexosyslog::kFirstDestination;
  options.transport = vexosyslog::Transport::Relp;
  ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {}, &options), 0);
  std::string text, reason;
  std::vector<Destination> all = {vexosyslog::firstDestination(first)};
  all[0].transport = vexosyslog::Transport::RelpTls;
  EXPECT_FALSE(vexosyslog::renderForwardConfig(all, config_, &text, &reason));
  EXPECT_NE(reason.find(vexosyslog::kRelpTlsNeedsClientCert), std::string::npos) << reason;
  EXPECT_LT(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
}

}  // namespace
