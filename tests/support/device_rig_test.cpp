// The device rig itself, on the staged sandbox root: a host comes up, its verbs answer as the
// device does, a refused destination changes nothing, and it stops by its pid; a host that
// cannot start says why.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device_rig.h"
#include "scratch_dir.h"

namespace {

using vexotest::Host;
using vexotest::HostOptions;
using vexotest::ScratchDir;

TEST(DeviceRig, StagedHostAnswersTheVerbsAndStopsCleanly) {
  ScratchDir dir;
  Host host(dir.path(), HostOptions());
  ASSERT_TRUE(host.Start());
  EXPECT_TRUE(host.Running());
  EXPECT_GT(host.port(), 0);
  EXPECT_EQ(host.url(), "http://127.0.0.1:" + std::to_string(host.port()));
  EXPECT_FALSE(host.token().empty());

  const Json::Value got = host.Get();
  EXPECT_EQ(got["success"], true) << got.toStyledString();
  EXPECT_TRUE(got["data"].isMember("enable")) << got.toStyledString();
  const Json::Value status = host.Status();
  EXPECT_TRUE(status["state"].isString()) << status.toStyledString();
  const Json::Value before = host.Destinations();
  EXPECT_EQ(before["success"], true) << before.toStyledString();
  // A destination refused by its id is stored nowhere.
  const Json::Value refused = host.SetDestination(R"({"id": 9, "server": "127.0.0.1"})");
  EXPECT_EQ(refused["success"], false) << refused.toStyledString();
  EXPECT_EQ(host.Destinations(), before);
  long code = 0;
  EXPECT_TRUE(host.Call("VEXO.Core.SyslogClient", "nonesuch", "{}", &code).isObject());
  EXPECT_NE(code, 200);

  const pid_t pid = host.pid();
  EXPECT_EQ(host.Stop(), 0) << host.Log();
  EXPECT_FALSE(host.Running());
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(DeviceRig, KilledHostIsGoneAndAFailedStartSaysWhy) {
  ScratchDir dir;
  Host host(dir.path(), HostOptions());
  ASSERT_TRUE(host.Start());
  host.Kill();
  EXPECT_FALSE(host.Running());
  EXPECT_EQ(host.Stop(), -1);  // killed, not exited

  HostOptions bad;
  bad.extra = {"--threads", "0"};
  bad.bound = std::chrono::seconds(5);
  Host refused(dir.path(), bad);
  const ::testing::AssertionResult started = refused.Start();
  EXPECT_FALSE(started);
  EXPECT_NE(std::string(started.message()).find("--threads takes 1 to 64"), std::string::npos)
      << started.message();
}

}  // namespace
