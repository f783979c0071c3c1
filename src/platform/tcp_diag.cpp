// One sock_diag dump per address family, counting the answers.
#include "platform/tcp_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {
namespace {

// Owns the netlink descriptor, so each early return in CountFamily closes it. Copying is deleted
// because two owners would close the same descriptor twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens its own socket for each call, so the answers of one family's dump cannot mix with
// another's.
std::optional<int64_t> CountFamily(uint8_t family) {
  Socket sock;
  if (sock.fd() < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg;
  // Clears the request fields that are not set below, so the kernel does not receive leftover
  // stack bytes as filter values.
  std::memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask over states: TCP_ESTABLISHED is 1, so the mask is 1 << 1 = 2.
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }

  int64_t count = 0;
  alignas(nlmsghdr) char buf[32 * 1024];
  // A dump may span several datagrams, so the count is returned only at NLMSG_DONE. A timeout
  // makes recv return -1 and discards the partial count, so a truncated total is not reported.
  for (;;) {
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return count;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state == TCP_ESTABLISHED) ++count;
    }
  }
}

}  // namespace

std::optional<int64_t> CountEstablishedByNetlink() {
  auto v4 = CountFamily(AF_INET);
  if (!v4) return std::nullopt;
  return *v4 + CountFamily(AF_INET6).value_or(0);
}

}  // namespace qv::platform
