// VEXONetLookupIP with the system resolver, on a private hosts file and resolv.conf: names
// from the hosts file resolve, unknown names and bad arguments do not, and a name server
// that never answers ends the lookup at its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <set>
#include <string>

#include "host/vlibc.h"
#include "private_resolver.h"
#include "vexo/vlibc_net.h"

namespace vexotest {
namespace {

// One namespace per test process, made before any lookup thread exists.
PrivateResolver& resolver() {
  static PrivateResolver instance;
  return instance;
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resolver().ready()) GTEST_SKIP() << resolver().error();
    memset(area_, 0xAB, sizeof area_);
  }
  void TearDown() override { VEXONetLookupTimeoutSet(0); }

  std::set<std::string> addresses(int found) const {
    std::set<std::string> out;
    for (int i = 0; i < found; ++i) out.insert(area_[i].address);
    return out;
  }

  VEXONetLookupEntry area_[20];
};

TEST(LookupEntry, IsFiftyTwoBytes) {
  EXPECT_EQ(sizeof(VEXONetLookupEntry), 52u);
  EXPECT_EQ(VEXONET_LOOKUP_ENTRY_SIZE, 52);
}

TEST_F(LookupTest, LocalhostFromTheHostsFile) {
  int found = VEXONetLookupIP("localhost", area_, 20, 0);
  ASSERT_EQ(found, 2);
  EXPECT_EQ(addresses(found), (std::set<std::string>{"127.0.0.1", "::1"}));
  for (int i = 0; i < found; ++i) {
    EXPECT_EQ(area_[i].family, strchr(area_[i].address, ':') ? AF_INET6 : AF_INET);
  }
}

TEST_F(LookupTest, EveryAddressOfANameUpToTheAreaSize) {
  EXPECT_EQ(VEXONetLookupIP("multi.vexo.test", area_, 20, 0), 3);
  EXPECT_EQ(addresses(3), (std::set<std::string>{"127.0.0.10", "127.0.0.11", "::1"}));
  memset(area_, 0xAB, sizeof area_);
  EXPECT_EQ(VEXONetLookupIP("multi.vexo.test", area_, 2, 0), 2);
  // Nothing is written beyond the entries the caller said the area holds.
  const unsigned char* rest = reinterpret_cast<const unsigned char*>(&area_[2]);
  for (size_t i = 0; i < sizeof(VEXONetLookupEntry); ++i) EXPECT_EQ(rest[i], 0xAB);
}

TEST_F(LookupTest, NameThatDoesNotResolveFindsNothing) {
  EXPECT_LE(VEXONetLookupIP("no-such-host.invalid", area_, 20, 0), 0);
  EXPECT_NE(VLIBCErrGet(), 0);
}

TEST_F(LookupTest, BadArgumentsAreRefused) {
  struct Case {
    const char* label;
    const char* name;
    void* area;
    int count;
    int options;
  } cases[] = {{"null name", nullptr, area_, 20, 0},
               {"empty name", "", area_, 20, 0},
               {"null area", "localhost", nullptr, 20, 0},
               {"no room", "localhost", area_, 0, 0},
               {"options", "localhost", area_, 20, 1}};
  for (const Case& c : cases) {
    EXPECT_LT(VEXONetLookupIP(c.name, c.area, c.count, c.options), 0) << c.label;
  }
}

TEST_F(LookupTest, SilentNameServerEndsAtTheBound) {
  ASSERT_TRUE(resolver().MakeServerSilent());
  EXPECT_EQ(VEXONetLookupTimeoutSet(1000), VEXONET_LOOKUP_TIMEOUT_MS_DEFAULT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LE(VEXONetLookupIP("silent.vexo.test", area_, 20, 0), 0);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(elapsed.count(), 900);  // it waited for the resolver, and ...
  EXPECT_LT(elapsed.count(), 3000);  // ... not longer than its bound (the resolver's is 60 s)
  EXPECT_EQ(VLIBCErrGet(), 0x0007);  // timed out
  // The hosts file still answers while the abandoned lookup goes on.
  EXPECT_EQ(VEXONetLookupIP("localhost", area_, 20, 0), 2);
}

}  // namespace
}  // namespace vexotest
