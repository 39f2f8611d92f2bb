// The status never says more than it read, against real instances of the test's own: a
// closed port with nothing sent yet is "starting", records that wait for a down server are
// waiting (not forwarded) and "retrying" names rsyslog's last failure and since when, figures
// that cannot be read make the state "unknown", and a running instance whose target is not
// the stored one is named as such.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "destinations.h"
#include "eventually.h"
#include "log_socket.h"
#include "rsyslog/names.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "service_internal.h"
#include "status.h"

namespace {

using namespace std::chrono_literals;
using vexosyslog::ServiceConfig;
using vexotest::LogSocket;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using Settings = VexoSyslogSetting::Impl;

constexpr int kUserErr = (1 << 3) | 3;

class StatusWords : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    config_.resumeIntervalSeconds = 1;
    config_.statsIntervalSeconds = 1;
    settingsFile_ = config_.settingsFile;
  }
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    EXPECT_EQ(vexosyslog::servicePid(config_), 0);
  }
  static Settings to(const std::string& server, int port, bool tcp) {
    Settings s;
    s.service = 1;
    s.server = server;
    s.port = port;
    s.transMode = tcp ? 0 : 1;
    return s;
  }
  // Stores `s` as the settings file, as "set" does.
  void store(const Settings& s) { ASSERT_TRUE(vexotest::StoreSettings(s, settingsFile_)); }
  // Stores `s` and starts the instance from the stored file, as "set" does.
  void set(const Settings& s) {
    store(s);
    ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
  }
  Json::Value status() { return vexosyslog::serviceStatus(settingsFile_, config_); }
  ::testing::AssertionResult eventually(const std::string& awaited,
                                        const std::function<bool(const Json::Value&)>& done,
                                        Json::Value* last) {
    return vexotest::Eventually(awaited, 60s, [&](std::ostream& seen) {
      *last = status();
      seen << last->toStyledString();
      return done(*last);
    });
  }
  // A TCP port on a loopback address of this process's own where nothing listens.
  int closedPort(std::string* address) {
    RsyslogReceiver receiver(dir_.MakeDir("closed"), ReceiverTransport::Tcp);
    receiver.SetAddress(vexotest::ProcessLoopbackAddress());
    EXPECT_TRUE(receiver.Start()) << receiver.error();
    EXPECT_TRUE(receiver.Stop());
    *address = receiver.address();
    return receiver.port();
  }

  // Open to other users: one test reads the status as an unprivileged user.
  vexotest::ScratchDir dir_{vexotest::ScratchDir::Reach::AnyUser};
  ServiceConfig config_;
  std::string settingsFile_;
};

TEST_F(StatusWords, ClosedPortWithNothingSentIsStartingNotForwarding) {
  std::string address;
  const int port = closedPort(&address);
  set(to(address, port, true));
  Json::Value s;
  // rsyslog's figures are there, and still say nothing went out.
  ASSERT_TRUE(eventually(
      "the first figures",
      [](const Json::Value& s) { return s["delivery"]["forwarded"].isIntegral(); }, &s));
  EXPECT_EQ(s["state"], "starting") << s.toStyledString();
  EXPECT_EQ(s["reason"], "nothing delivered yet");
  EXPECT_EQ(s["delivery"]["forwarded"], 0);
  EXPECT_EQ(s["delivery"]["waiting"], 0);
  EXPECT_TRUE(s["last_failure"].isNull());
  EXPECT_NE(vexosyslog::statusText(s).find("state:        starting (nothing delivered yet)"),
            std::string::npos)
      << vexosyslog::statusText(s);
}

TEST_F(StatusWords, RecordsForADownServerWaitAndRetryingNamesTheFailure) {
  std::string address;
  const int port = closedPort(&address);
  set(to(address, port, true));
  const long long before = time(nullptr);
  {
    LogSocket log(config_.inputSocket);
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(log.Send(kUserErr, "vexotest", "waiting " + std::to_string(i)));
  }
  Json::Value s;
  ASSERT_TRUE(eventually(
      "50 records waiting",
      [](const Json::Value& s) {
        return s["delivery"]["waiting"].asInt() == 50 && s["state"] == "retrying" &&
               !s["last_failure"].isNull();
      },
      &s));
  EXPECT_EQ(s["delivery"]["forwarded"], 0) << s.toStyledString();
  EXPECT_EQ(s["delivery"]["queue_memory"].asInt() + s["delivery"]["queue_disk"].asInt(), 50);
  const std::string failure = s["last_failure"]["reason"].asString();
  EXPECT_NE(failure.find("cannot connect to " + address + ":" + std::to_string(port) +
                         ": Connection refused"),
            std::string::npos)
      << failure;
  ASSERT_TRUE(s["last_failure"]["since"].isString()) << s.toStyledString();
  const std::string reason = s["reason"].asString();
  EXPECT_EQ(reason.rfind("the server does not take records: " + failure + " (since " +
                             s["last_failure"]["since"].asString() + "); 50 records wait",
                         0),
            0u)
      << reason;
  EXPECT_GE(s["last_failure"]["since_seconds"].asInt64(), before - 1);
  const std::string text = vexosyslog::statusText(s);
  EXPECT_NE(text.find("delivery:     forwarded 0, waiting 50,"), std::string::npos) << text;
}

// A TLS server whose certificate the installed CA does not verify: "retrying" names the
// certificate that rsyslog refused, not just a failed connection.
TEST_F(StatusWords, RetryingOverTlsNamesTheRefusedCertificate) {
  const std::string pki = dir_.MakeDir("pki");
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "ca", "Server CA"));
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "other", "Other CA"));
  vexotest::CertProfile profile;
  profile.san = {"IP:127.0.0.1"};
  ASSERT_TRUE(vexotest::MakeTestCert(pki, "server", "ca", profile));
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tls,
                           {pki + "/ca.crt", pki + "/server.crt", pki + "/server.key"});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
  std::filesystem::copy_file(pki + "/other.crt", config_.caFile);
  Settings tls = to("127.0.0.1", receiver.port(), true);
  tls.ssl = 1;
  set(tls);
  {
    LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "not trusted"));
  }
  Json::Value s;
  ASSERT_TRUE(eventually(
      "retrying with rsyslog's failure",
      [](const Json::Value& s) { return s["state"] == "retrying" && !s["last_failure"].isNull(); },
      &s));
  const std::string failure = s["last_failure"]["reason"].asString();
  EXPECT_NE(failure.find("Certificate error"), std::string::npos) << failure;
  EXPECT_NE(s["reason"].asString().find(failure), std::string::npos) << s["reason"].asString();
  EXPECT_EQ(s["delivery"]["forwarded"], 0);
  EXPECT_EQ(receiver.Records().size(), 0u);
}

// Each destination's last failure is its own: a TLS server whose certificate the installed
// CA does not verify (the driver's lines about the certificate name no server; the line that
// ends the connection names its host) beside destination 1 at a closed port.
TEST_F(StatusWords, EachDestinationNamesItsOwnFailure) {
  const std::string pki = dir_.MakeDir("pki");
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "ca", "Server CA"));
  ASSERT_TRUE(vexotest::MakeTestCA(pki, "other", "Other CA"));
  vexotest::CertProfile profile;
  profile.san = {"IP:127.0.0.1"};
  ASSERT_TRUE(vexotest::MakeTestCert(pki, "server", "ca", profile));
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Tls,
                           {pki + "/ca.crt", pki + "/server.crt", pki + "/server.key"});
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
  std::filesystem::copy_file(pki + "/other.crt", config_.caFile);
  std::string address;
  const int port = closedPort(&address);
  store(to(address, port, true));
  vexosyslog::Destination two;
  two.id = 2;
  two.enable = true;
  two.server = "127.0.0.1";
  two.port = receiver.port();
  two.transport = vexosyslog::Transport::Tls;
  two.format = vexosyslog::Format::Ietf;
  ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {two}), 0);
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
  {
    LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "to both"));
  }
  Json::Value s;
  auto failureOf = [](const Json::Value& s, int id) {
    for (const Json::Value& d : s["destinations"]) {
      if (d["id"].asInt() == id) return d["last_failure"]["reason"].asString();
    }
    return std::string();
  };
  ASSERT_TRUE(eventually(
      "both destinations with a failure of their own",
      [&](const Json::Value& s) {
        return failureOf(s, 2).find("Certificate error") != std::string::npos &&
               !failureOf(s, 1).empty();
      },
      &s));
  // The certificate the device refused, by its subject (here the root of the server's chain).
  EXPECT_NE(failureOf(s, 2).find("subject = /CN=Server CA"), std::string::npos) << failureOf(s, 2);
  EXPECT_NE(failureOf(s, 1).find("cannot connect to " + address + ":" + std::to_string(port)),
            std::string::npos)
      << failureOf(s, 1);
  EXPECT_EQ(failureOf(s, 1).find("ertificate"), std::string::npos) << failureOf(s, 1);
  EXPECT_EQ(receiver.Records().size(), 0u);
}

// The figures are readable by whoever may read the status (they hold counts, no records);
// figures that cannot be read all the same make the state "unknown", never "forwarding".
TEST_F(StatusWords, UnreadableFiguresMakeTheStateUnknown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read the status as another user";
  std::string address;
  const int port = closedPort(&address);
  set(to(address, port, true));
  {
    LogSocket log(config_.inputSocket);
    ASSERT_TRUE(log.Send(kUserErr, "vexotest", "waiting"));
  }
  Json::Value s;
  ASSERT_TRUE(eventually(
      "retrying", [](const Json::Value& s) { return s["state"] == "retrying"; }, &s));
  // The files of the state directory are readable by all.
  const std::string stats = vexosyslog::statePath(config_, vexosyslog::kStatsLog);
  struct stat st;
  ASSERT_EQ(stat(stats.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The status as an unprivileged user sees: in a child that gives up root.
  auto statusAsNobody = [&]() {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      Json::StreamWriterBuilder builder;
      const std::string text = Json::writeString(builder, status());
      _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int code = -1;
    EXPECT_EQ(waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
    Json::Value parsed;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(reader, in, &parsed, &errors)) << text;
    return parsed;
  };
  s = statusAsNobody();
  EXPECT_EQ(s["state"], "retrying") << s.toStyledString();

  ASSERT_EQ(chmod(stats.c_str(), 0600), 0);
  s = statusAsNobody();
  EXPECT_EQ(s["state"], "unknown") << s.toStyledString();
  EXPECT_EQ(s["reason"], "the forwarding service's delivery figures cannot be read (" + stats +
                             ": Permission denied)");
  EXPECT_TRUE(s["delivery"]["forwarded"].isNull());
  EXPECT_TRUE(s["delivery"]["waiting"].isNull());
}

TEST_F(StatusWords, InstanceThatIsNotTheStoredTargetIsNamed) {
  RsyslogReceiver receiver(dir_.MakeDir("rx"), ReceiverTransport::Udp);
  ASSERT_TRUE(receiver.Start()) << receiver.error();
  set(to("127.0.0.1", receiver.port(), false));
  // Stored, but never applied (as when the host ends between the save and the start).
  store(to("127.0.0.2", 5514, true));
  Json::Value s = status();
  EXPECT_EQ(s["instance"]["target"]["server"], "127.0.0.1");
  EXPECT_EQ(s["target"]["server"], "127.0.0.2");
  EXPECT_EQ(s["instance"]["target_matches"], false);
  EXPECT_NE(s["reason"].asString().find("the running instance forwards to 127.0.0.1 port " +
                                        std::to_string(receiver.port()) +
                                        " (udp), not to the stored 127.0.0.2 port 5514 (tcp)"),
            std::string::npos)
      << s["reason"].asString();
  // The next command applies the stored file.
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, config_), 0);
  s = status();
  EXPECT_EQ(s["instance"]["target"]["server"], "127.0.0.2");
  EXPECT_EQ(s["instance"]["target_matches"], true);
  EXPECT_EQ(s["reason"].asString().find("not to the stored"), std::string::npos);
}

}  // namespace
