// Counting established TCP connections.
#include "platform/tcp_connections.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Checks which lines of the kernel's TCP tables count as established, then the reader's sum over
// the IPv4 and IPv6 tables.
TEST(PlatformTcpConnectionsTest, LineTable) {
  struct Row {
    const char* line;
    bool want;
  };
  // The state is the hex field after the two addresses: 01 is established, 0A is listening. The
  // header and cut lines have no such value and must count as false.
  const Row rows[] = {
      {"   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 1", true},
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1", false},
      {"  sl  local_address rem_address   st tx_queue", false},
      {"   3: 0100007F:1F90", false},                // truncated
      {"   3: 0100007F:1F90 0100007F:C350", false},  // truncated before the state
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(IsEstablishedLine(r.line), r.want);
  }
}

TEST(PlatformTcpConnectionsTest, ReaderSumsBothFamilies) {
  EXPECT_EQ(TcpConnectionsReader(testing::FixtureRoots()).CountEstablished(), 3);
  EXPECT_EQ(TcpConnectionsReader(testing::MissingRoots()).CountEstablished(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
