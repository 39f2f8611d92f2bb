// The collector's name is resolved again at each reconnection: in a private resolver
// configuration (its own name server on a loopback address of the process), the name's
// address changes while the instance forwards, the collector moves there, and the records
// reach it at the new address. Needs root (a private mount namespace); skipped otherwise.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numbered_records.h"
#include "private_resolver.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"

namespace {

using vexosyslog::Destination;
using vexotest::NumberedReceiver;
using vexotest::NumberedSender;

// A second loopback address of this process's own, beside ProcessLoopbackAddress (127.128-
// 191.x.y) and the resolver's name server (127.64-127.x.y).
std::string secondLoopbackAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(192 + ((pid >> 16) & 63)) + "." +
         std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
}

vexotest::PrivateResolver& resolver() {
  static vexotest::PrivateResolver r;
  return r;
}

TEST(Reresolve, RecordsFollowTheNameToItsNewAddress) {
  if (!resolver().ready()) GTEST_SKIP() << resolver().error();
  vexotest::ScratchDir dir;
  vexosyslog::ServiceConfig config = vexotest::ScratchServiceConfig(dir);
  config.resumeIntervalSeconds = 1;
  NumberedReceiver before(dir.MakeDir("before"), "vexotest");
  before.SetAddress(vexotest::ProcessLoopbackAddress());
  ASSERT_TRUE(before.Start());
  const int port = before.port();
  ASSERT_TRUE(resolver().MakeServerAnswerAddress(before.address()));

  Destination d;
  d.id = 1;
  d.enable = true;
  d.server = "collector.vexo.test";  // in no hosts file: the name server answers it
  d.port = port;
  d.transport = vexosyslog::Transport::Tcp;
  std::string why;
  ASSERT_EQ(vexosyslog::serviceStart({d}, config, &why), 0) << why;
  NumberedSender sender(config.inputSocket, "vexotest");
  ASSERT_TRUE(sender.Send("moved", 1, 10));
  ASSERT_TRUE(before.WaitForNumbers("moved", 10, std::chrono::seconds(30)));

  // The collector moves: the old address stops taking connections, the name now gives the
  // new one, where the collector listens on the same port.
  ASSERT_TRUE(before.Stop());
  resolver().RemoveServer();
  ASSERT_TRUE(resolver().MakeServerAnswerAddress(secondLoopbackAddress()));
  NumberedReceiver after(dir.MakeDir("after"), "vexotest");
  after.SetAddress(secondLoopbackAddress());
  ASSERT_TRUE(after.Start(port));
  ASSERT_TRUE(sender.Send("moved", 11, 40));
  // At most the records written into the old connection before its end was seen are
  // missing; the one resent on reconnection may arrive twice.
  ASSERT_TRUE(after.WaitForNumbers("moved", 38, std::chrono::seconds(30)));
  EXPECT_TRUE(vexotest::SeqCheck(after.Count("moved"), 11, 40, 2, 1));
  EXPECT_GE(resolver().AddressQueries(), 1);
  EXPECT_EQ(vexosyslog::serviceStop(config), 0);
}

}  // namespace
