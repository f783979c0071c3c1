// Counting established TCP connections through sock_diag, checked against a connection this
// test opens itself (other processes on the host may add more, never fewer).
#include "platform/tcp_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tcp_connections.h"

namespace qv::platform {
namespace {

TEST(PlatformTcpDiagTest, SeesBothEndsOfALoopbackConnection) {
  if (!CountEstablishedByNetlink()) GTEST_SKIP() << "sock_diag is not available here";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  auto by_netlink = CountEstablishedByNetlink();
  auto by_proc = TcpConnectionsReader(HostRoots{}).CountEstablished();
  ASSERT_TRUE(by_netlink);
  ASSERT_TRUE(by_proc);
  EXPECT_GE(*by_netlink, 2);
  EXPECT_GE(*by_proc, 2);
  ::close(server);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace qv::platform
