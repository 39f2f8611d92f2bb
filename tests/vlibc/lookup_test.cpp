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

TEST_F(LookupTest, NamesFromTheHostsFileInTheResolversOrder) {
  ASSERT_EQ(VEXONetLookupIP("localhost", area_, 20, 0), 1);
  EXPECT_STREQ(area_[0].address, "127.0.0.1");
  EXPECT_EQ(area_[0].family, AF_INET);
  ASSERT_EQ(VEXONetLookupIP("v6first.vexo.test", area_, 20, 0), 2);
  EXPECT_STREQ(area_[0].address, "::1");
  EXPECT_EQ(area_[0].family, AF_INET6);
  EXPECT_STREQ(area_[1].address, "127.0.0.1");
  EXPECT_EQ(area_[1].family, AF_INET);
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

// What the name server says decides the last error: a name with no address is not a name
// server that failed.
TEST_F(LookupTest, NameServerAnswersGiveTheirOwnErrors) {
  struct Case {
    const char* label;
    int rcode;  // -2: nothing listens (the host refuses the query)
    int error;
  } cases[] = {{"nothing listens", -2, 0x0008},  // first: before any server is made
               {"no such name", PrivateResolver::kNxDomain, 0x0006},
               {"server failure", PrivateResolver::kServFail, 0x0008},
               {"query refused", PrivateResolver::kRefused, 0x0008}};
  for (const Case& c : cases) {
    if (c.rcode >= 0) {
      ASSERT_TRUE(resolver().MakeServerAnswer(c.rcode)) << c.label;
    }
    EXPECT_LE(VEXONetLookupIP("no-such-host.invalid", area_, 20, 0), 0) << c.label;
    EXPECT_EQ(VLIBCErrGet(), c.error) << c.label;
  }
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

// A text that is neither a host name nor an IP literal is refused before the resolver sees
// it: not read as an address in an old form, not looked up, not even in the hosts file.
TEST_F(LookupTest, WhatIsNoHostNameIsNotLookedUp) {
  for (const char* name : {"0x7f.0.0.1", "127.1", "256.0.0.1", "1.2.3.4.5"}) {
    EXPECT_EQ(VEXONetLookupIP(name, area_, 20, 0), -1) << name;
    EXPECT_EQ(VLIBCErrGet(), 0x0001) << name;  // an unusable argument
  }
  // IP literals are taken as they are.
  ASSERT_EQ(VEXONetLookupIP("127.0.0.1", area_, 20, 0), 1);
  EXPECT_STREQ(area_[0].address, "127.0.0.1");
  ASSERT_EQ(VEXONetLookupIP("::1", area_, 20, 0), 1);
  EXPECT_STREQ(area_[0].address, "::1");
}

TEST_F(LookupTest, SilentNameServerEndsAtTheBound) {
  ASSERT_TRUE(resolver().MakeServerSilent());
  EXPECT_EQ(VEXONetLookupTimeoutSet(1000), VEXONET_LOOKUP_TIMEOUT_MS_DEFAULT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LE(VEXONetLookupIP("silent.vexo.test", area_, 20, 0), 0);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(elapsed.count(), 900);   // it waited for the resolver, and ...
  EXPECT_LT(elapsed.count(), 3000);  // ... not longer than its bound (the resolver's is 60 s)
  EXPECT_EQ(VLIBCErrGet(), 0x0007);  // timed out
  EXPECT_EQ(VEXONetLookupTimeoutGet(), 1000);
  EXPECT_EQ(VEXONetLookupWasShed(), 0);
  // The hosts file still answers while the abandoned lookup goes on.
  EXPECT_EQ(VEXONetLookupIP("localhost", area_, 20, 0), 1);
}

// Lookups that ran out of time and still wait for the resolver are capped: beyond the cap a
// lookup fails at once, without a thread of its own, and says why.
TEST_F(LookupTest, AbandonedLookupsAreCapped) {
  ASSERT_TRUE(resolver().MakeServerSilent());
  VEXONetLookupTimeoutSet(20);
  // Each of these times out and leaves its helper waiting (fewer than the cap when an earlier
  // test of this process left some).
  int timedOut = 0;
  for (; timedOut < VEXONET_LOOKUP_ABANDONED_MAX; ++timedOut) {
    const std::string name = "silent" + std::to_string(timedOut) + ".vexo.test";
    EXPECT_LE(VEXONetLookupIP(name.c_str(), area_, 20, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), 0x0007);
    if (VEXONetLookupWasShed()) break;
  }
  EXPECT_GT(timedOut, 0);
  VEXONetLookupTimeoutSet(5000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LE(VEXONetLookupIP("localhost", area_, 20, 0), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count(),
            500);
  EXPECT_EQ(VLIBCErrGet(), 0x0007);
  EXPECT_EQ(VEXONetLookupWasShed(), 1);
}

}  // namespace
}  // namespace vexotest
