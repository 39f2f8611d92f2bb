// The collector configuration of docs/integrating.md ("A collector that reports gaps and
// duplicates"), run as it stands in Debian's rsyslogd (its ports and paths moved into the
// test's scratch directory) against a destination's numbered records, through a relay that
// drops two records and sends one twice: it reports the gap, the duplicate and the new count
// of a new instance, and nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "destinations.h"
#include "eventually.h"
#include "host/vexosyslogsetting.h"
#include "log_socket.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;
using vexosyslog::Destination;

// The configuration block that the page marks as the one this test runs.
std::string collectorConfiguration() {
  std::ifstream page(std::string(VEXO_TEST_SOURCE_DIR) + "/docs/integrating.md");
  std::string line, text;
  bool marked = false, inside = false;
  while (std::getline(page, line)) {
    if (line.find("<!-- the sequence collector:") == 0) marked = true;
    if (marked && !inside && line == "```conf") {
      inside = true;
      continue;
    }
    if (inside && line == "```") break;
    if (inside) text += line + "\n";
  }
  return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A UDP socket on 127.0.0.1 with an OS-chosen port.
int boundUdp(int* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

// Hands each datagram on to 127.0.0.1 `to`: the 5th and 6th of the device's records not at
// all, the 9th twice.
class Relay {
 public:
  explicit Relay(int to) : to_(to) {
    fd_ = boundUdp(&port_);
    thread_ = std::thread([this] { run(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(to_));
    int seen = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[9000];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      ++seen;
      const int copies = seen == 5 || seen == 6 ? 0 : seen == 9 ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  int to_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t linesOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) ++count;
  return count;
}

class SequenceCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.resumeIntervalSeconds = 1;
    const std::string text = collectorConfiguration();
    ASSERT_NE(text.find("vexo-sequence"), std::string::npos) << "no marked block in the page";
    // A port that no UDP socket holds now (the configuration's TCP input takes it too).
    const int held = boundUdp(&port_);
    ASSERT_GE(held, 0);
    close(held);
    std::ofstream(dir_ / "collector.conf")
        << replaced(replaced(text, "port=\"514\"", "port=\"" + std::to_string(port_) + "\""),
                    "/var/log/", dir_.path() + "/");
    collector_ = std::make_unique<vexotest::Child>(
        std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", dir_ / "collector.conf", "-i",
                                 dir_ / "collector.pid"},
        dir_.path());
    // Up once a record sent to it is written.
    int probePort = 0;
    const int probe = boundUdp(&probePort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    const std::string ready = "<14>1 - - probe - - - collector ready";
    ASSERT_TRUE(vexotest::Eventually("the collector writing records", 20s, [&](std::ostream& seen) {
      seen << collector_->Err();
      sendto(probe, ready.data(), ready.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return linesOf(dir_ / "vexo-records.log") > 0;
    }));
    close(probe);
    probes_ = linesOf(dir_ / "vexo-records.log");
  }
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    if (collector_ != nullptr) {
      collector_->Signal(SIGTERM);
      collector_->Wait(10);
    }
  }

  // Destination 2, numbered over UDP to `port`, stored and started.
  void start(int port) {
    Destination first, two;
    first.id = 1;
    two.id = 2;
    two.enable = true;
    two.server = "127.0.0.1";
    two.port = port;
    two.format = vexosyslog::Format::Ietf;
    two.sequence = true;
    VexoSyslogSetting setting;
    vexosyslog::storeFirstDestination(first, &setting);
    ASSERT_EQ(setting.SettingSave(config_.settingsFile), 0);
    ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {first, two}, &first), 0);
    ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
  }
  void send(int records) {
    vexotest::LogSocket log(config_.inputSocket);
    for (int i = 0; i < records; ++i) ASSERT_TRUE(log.Send(14, "vexotest[4711]", "numbered"));
  }
  ::testing::AssertionResult written(size_t records) {
    return vexotest::Eventually("the collector to write " + std::to_string(records) + " records",
                                30s, [&](std::ostream& seen) {
                                  const size_t got = linesOf(dir_ / "vexo-records.log") - probes_;
                                  seen << got;
                                  return got >= records;
                                });
  }
  std::vector<std::string> reports() {
    std::ifstream in(dir_ / "vexo-sequence.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  vexotest::ScratchDir dir_;
  vexosyslog::ServiceConfig config_ = vexotest::ScratchServiceConfig(dir_);
  int port_ = 0;
  size_t probes_ = 0;
  std::unique_ptr<vexotest::Child> collector_;
};

TEST_F(SequenceCollector, ReportsTheGapTheDuplicateAndANewInstancesCount) {
  Relay relay(port_);
  start(relay.port());
  send(12);
  ASSERT_TRUE(written(12 - 2 + 1));
  std::vector<std::string> lines = reports();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "gap: 2 missing after 4 (next 7)");
  EXPECT_EQ(lines[1], "duplicate or out of order: 9 after 9");

  // A new instance: its count from 1 is no gap.
  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
  start(port_);
  send(3);
  ASSERT_TRUE(written(11 + 3));
  lines = reports();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("restart: instance [0-9a-f]{16} counts from 1 \\(instance "
                           "[0-9a-f]{16} ended at 12\\)")))
      << lines[2];
}

}  // namespace
