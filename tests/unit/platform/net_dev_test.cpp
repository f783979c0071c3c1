// Parsing /proc/net/dev and summing the interfaces.
#include "platform/net_dev.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Checks that interface lines become byte counters and that their sum covers every parsed
// interface, loopback included. Received bytes are the first number after the colon and sent bytes
// the ninth.
TEST(PlatformNetDevTest, ParsesInterfacesAndSkipsHeaderAndTruncated) {
  auto devs = ParseNetDev(
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
      "    lo: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n"
      "veth1234567890ab:5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"  // long name, no blank
      " wlan0: 123 4 0\n"                                   // truncated
      "  eth1: 1 2 3 4 5 6 7 8 x 1 0 0 0 0 0 0\n");         // damaged
  // The "x" on the eth1 line sits in the ninth place, so the whole interface is dropped rather
  // than reported with a zero.
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0], (NetDevCounters{"lo", 10, 20}));
  EXPECT_EQ(devs[1], (NetDevCounters{"veth1234567890ab", 5, 6}));
  // 10 + 5 = 15 received and 20 + 6 = 26 sent.
  EXPECT_EQ(SumNetDev(devs), (NetDevCounters{"all", 15, 26}));
  EXPECT_TRUE(ParseNetDev("").empty());
}

TEST(PlatformNetDevTest, ReaderOnFixture) {
  auto devs = NetDevReader(testing::FixtureRoots()).Read();
  ASSERT_TRUE(devs);
  EXPECT_EQ(SumNetDev(*devs), (NetDevCounters{"all", 5'001'000, 2'001'000}));
  EXPECT_EQ(NetDevReader(testing::MissingRoots()).Read(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
