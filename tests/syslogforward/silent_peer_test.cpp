// A collector that vanishes without a word: its link goes down while the connection is idle,
// so that nothing answers and nothing says so (no reset, no close). The instance runs in a
// network namespace of the test's own, the collector in a second one joined to it by a veth
// pair. TCP and TLS: keepalive closes the dead connection within its bound; the next
// record's write fails, the status says the destination does not take records and why, the
// records logged meanwhile are spooled, and they arrive once the link is back. RELP: the
// records the collector does not acknowledge wait, and arrive once it is back. Needs root
// (the namespaces); skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "destinations.h"
#include "eventually.h"
#include "numbered_records.h"
#include "rsyslog/names.h"
#include "rsyslog_receiver.h"
#include "scratch_service.h"
#include "scratch_service_test.h"
#include "service.h"
#include "status.h"
#include "test_certs.h"

namespace {

using vexotest::NumberedReceiver;
using vexotest::ReceiverTransport;
using namespace std::chrono_literals;

constexpr char kProgram[] = "vexosilent";
// TEST-NET-2: never a real peer; the instance's end and the collector's.
constexpr char kDeviceAddress[] = "198.51.100.1";
constexpr char kCollectorAddress[] = "198.51.100.2";

// Runs `command` (ip's arguments) in this thread's network namespace; "" when it succeeded.
std::string ip(const std::string& command) {
  const std::string line = "/usr/sbin/ip " + command + " 2>&1";
  const int code = std::system(line.c_str());
  return code == 0 ? std::string() : "ip " + command + ": exit " + std::to_string(code);
}

// Runs `work` on a thread of its own inside the network namespace `nsFd` (what it starts
// stays there); "" when setns succeeded and `work` returned "".
std::string inNamespace(int nsFd, const std::function<std::string()>& work) {
  std::string why;
  std::thread t([&] {
    if (::setns(nsFd, CLONE_NEWNET) != 0) {
      why = std::string("setns: ") + strerror(errno);
      return;
    }
    why = work();
  });
  t.join();
  return why;
}

// One TCP connection of this thread's network namespace, as /proc prints it: its state ("01"
// established, "07" closed), "tx_queue:rx_queue" and its timer "tr:when" (01: retransmission).
struct TcpLine {
  std::string state, queues, timer;
};

// The connections to `address`:`port` (how /proc prints addresses: the 32 bits in network
// order, in hex).
std::vector<TcpLine> connectionsTo(const std::string& address, int port) {
  in_addr raw{};
  inet_pton(AF_INET, address.c_str(), &raw);
  char remote[32];
  snprintf(remote, sizeof remote, "%08X:%04X", static_cast<unsigned>(raw.s_addr), port);
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);
  std::vector<TcpLine> found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, rem;
    TcpLine c;
    fields >> sl >> local >> rem >> c.state >> c.queues >> c.timer;
    if (rem == remote) found.push_back(c);
  }
  return found;
}

// Whether there is a connection to `address`:`port` in any state but closed.
bool connectedTo(const std::string& address, int port) {
  for (const TcpLine& c : connectionsTo(address, port)) {
    if (c.state != "07") return true;
  }
  return false;
}

// Whether the connection to `address`:`port` is idle: nothing of ours waits for the peer's
// acknowledgement (send queue empty, no retransmission timer), so that the kernel probes a
// silent peer instead of retransmitting to it.
bool idleTo(const std::string& address, int port) {
  for (const TcpLine& c : connectionsTo(address, port)) {
    if (c.state == "01") {
      return c.queues.compare(0, 9, "00000000:") == 0 && c.timer.compare(0, 3, "01:") != 0;
    }
  }
  return false;
}

struct SilentCase {
  const char* label;
  ReceiverTransport transport;  // TCP, TLS over it, or RELP
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.label; }

class SilentPeer : public vexotest::ScratchServiceTest,
                   public ::testing::WithParamInterface<SilentCase> {
 protected:
  void TearDown() override {
    ScratchServiceTest::TearDown();
    if (collectorNs_ >= 0) ::close(collectorNs_);
  }

  // This thread in a network namespace of its own, the collector's namespace beside it, a
  // veth pair between them: "" when done, or why it cannot be.
  std::string makeNetworks() {
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    const pid_t self = getpid();  // the main thread's id: the namespace the device's end goes to
    std::string why = ip("link set lo up");
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return;
      }
      collectorNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      for (const std::string& c :
           {std::string("link set lo up"), std::string("link add vxpeer type veth peer name vxdev"),
            "link set vxdev netns " + std::to_string(self),
            std::string("addr add ") + kCollectorAddress + "/24 dev vxpeer",
            std::string("link set vxpeer up")}) {
        if (why.empty()) why = ip(c);
      }
    });
    t.join();
    if (why.empty()) why = ip(std::string("addr add ") + kDeviceAddress + "/24 dev vxdev");
    if (why.empty()) why = ip("link set vxdev up");
    if (why.empty() && collectorNs_ < 0) why = "the collector's namespace cannot be opened";
    return why;
  }
  // The collector's link up or down (down: every packet to it dropped, nothing said).
  std::string collectorLink(bool up) {
    return inNamespace(collectorNs_,
                       [up] { return ip(std::string("link set vxpeer ") + (up ? "up" : "down")); });
  }
  Json::Value status() { return vexosyslog::serviceStatus(config_.settingsFile, config_); }

  int collectorNs_ = -1;
};

TEST_P(SilentPeer, RecordsAfterItWaitAndArriveOnceItIsBack) {
  const SilentCase& c = GetParam();
  const bool relp = c.transport == ReceiverTransport::Relp;
  std::string imrelp;
  if (relp && !vexotest::ImrelpInstalled(&imrelp)) GTEST_SKIP() << imrelp;
  const std::string why = makeNetworks();
  if (why.rfind("unshare", 0) == 0) GTEST_SKIP() << "needs network namespaces (root): " << why;
  ASSERT_EQ(why, "");
  vexotest::ReceiverTls tls;
  if (c.transport == ReceiverTransport::Tls) {
    // An address is checked by the certificate's chain (docs/tls.md).
    vexotest::ServerPki pki;
    ASSERT_TRUE(vexotest::MakeServerPki(dir_.MakeDir("pki"), kCollectorAddress, &pki));
    tls = {pki.caFile, pki.certFile, pki.keyFile};
    std::filesystem::create_directories(std::filesystem::path(config_.caFile).parent_path());
    std::filesystem::copy_file(tls.caFile, config_.caFile);
  }
  NumberedReceiver collector(subdir("rx"), kProgram, c.transport, tls);
  collector.SetAddress(kCollectorAddress);
  ASSERT_EQ(inNamespace(collectorNs_,
                        [&] { return collector.Start() ? std::string() : collector.error(); }),
            "");
  const int port = collector.port();
  VexoSyslogSetting::Impl s;
  s.service = 1;
  s.server = kCollectorAddress;
  s.port = port;
  s.transMode = 0;  // TCP
  s.ssl = c.transport == ReceiverTransport::Tls ? 1 : 0;
  s.format = 1;
  ASSERT_TRUE(vexotest::StoreSettings(s, config_.settingsFile));
  if (relp) {
    // Destination 1 over RELP: the syslog client's settings say TCP, its block says RELP.
    vexosyslog::Destination options;
    options.id = vexosyslog::kFirstDestination;
    options.transport = vexosyslog::Transport::Relp;
    ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {}, &options), 0);
    ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0);
  } else {
    ASSERT_EQ(vexosyslog::serviceStart(s, config_), 0);
  }
  vexotest::NumberedSender sender(config_.inputSocket, kProgram);
  ASSERT_TRUE(sender.Send("silent", 1, 10));
  ASSERT_TRUE(collector.WaitForNumbers("silent", 10, 60s));
  ASSERT_TRUE(vexotest::Eventually("the connection", 10s,
                                   [&] { return connectedTo(kCollectorAddress, port); }));
  if (!relp) {
    ASSERT_TRUE(vexotest::Eventually("the connection idle", 20s,
                                     [&] { return idleTo(kCollectorAddress, port); }));
  }

  // The link goes down while the connection is idle: the peer is gone, nothing says so.
  ASSERT_EQ(collectorLink(false), "");
  int last = 40;
  if (relp) {
    // More records than one window: the session waits for acknowledgements that never come
    // and takes no more; the records wait in the spool, which the status says.
    last = 210;
    ASSERT_TRUE(sender.Send("silent", 11, last - 10));
  }
  // The kernel's probes find it gone within the keepalive bound (timers of the kernel, not
  // slowed by a busy machine; 15 s to spare for the instance's own traffic before it).
  if (!relp) {
    ASSERT_TRUE(vexotest::Eventually("the dead connection closed by keepalive",
                                     std::chrono::seconds(vexosyslog::kSilentPeerBoundSeconds + 15),
                                     [&] { return !connectedTo(kCollectorAddress, port); }));
    ASSERT_TRUE(sender.Send("silent", 11, 30));
  }
  Json::Value st;
  ASSERT_TRUE(vexotest::Eventually("the destination retrying, with a reason", 60s, [&] {
    st = status();
    return st["state"] == "retrying" && !st["reason"].asString().empty();
  })) << st.toStyledString();
  RecordProperty("reason", st["reason"].asString());
  EXPECT_EQ(collector.Count("silent").distinct(), 10u);

  ASSERT_EQ(collectorLink(true), "");
  ASSERT_TRUE(collector.WaitForNumbers("silent", static_cast<size_t>(last), 120s));
  // None lost. TCP and TLS: the connection was known dead before the first record after it
  // was written; the record in hand at the failed write may be sent twice (resent on
  // reconnection). RELP: what was not acknowledged is sent again, at most one window (128).
  EXPECT_TRUE(vexotest::SeqCheck(collector.Count("silent"), 1, last, 0, relp ? 128 : 1));
  EXPECT_TRUE(vexotest::Eventually("forwarding again", 60s,
                                   [&] { return status()["state"] == "forwarding"; }));
  EXPECT_TRUE(collector.Stop());
}

INSTANTIATE_TEST_SUITE_P(Link, SilentPeer,
                         ::testing::Values(SilentCase{"Tcp", ReceiverTransport::Tcp},
                                           SilentCase{"Tls", ReceiverTransport::Tls},
                                           SilentCase{"Relp", ReceiverTransport::Relp}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                           return info.param.label;
                         });

}  // namespace
