// The client-address rule: peer unless loopback, then X-Forwarded-For, then
// X-Real-IP, read from the right, skipping loopback addresses.
#include "http/client_ip.h"

#include <gtest/gtest.h>

namespace qv::http {
namespace {

TEST(HttpClientIPTest, Table) {
  using std::nullopt;
  struct Row {
    const char* name;
    const char* peer;
    std::optional<std::string_view> xff;
    std::optional<std::string_view> xri;
    const char* want;
  };
  const Row rows[] = {
      {"direct peer, headers ignored", "203.0.113.9", "1.1.1.1", "2.2.2.2", "203.0.113.9"},
      {"loopback peer, no headers", "127.0.0.1", nullopt, nullopt, "127.0.0.1"},
      {"forwarded single", "127.0.0.1", "198.51.100.4", nullopt, "198.51.100.4"},
      {"forged first entry, real one appended by the proxy", "127.0.0.1", "6.6.6.6, 198.51.100.4",
       nullopt, "198.51.100.4"},
      {"loopback entries skipped from the right", "127.0.0.1", "198.51.100.4, 127.0.0.1, ::1",
       nullopt, "198.51.100.4"},
      {"all loopback: left-most", "127.0.0.1", "127.0.0.2, 127.0.0.1", nullopt, "127.0.0.2"},
      {"blanks trimmed", "::1", "  198.51.100.4  ", nullopt, "198.51.100.4"},
      {"unparsable item: header absent, real-ip used", "127.0.0.1", "198.51.100.4, junk",
       "192.0.2.77", "192.0.2.77"},
      {"unparsable left of the winner is not reached", "127.0.0.1", "junk, 198.51.100.4", nullopt,
       "198.51.100.4"},
      {"empty header counts as absent", "127.0.0.1", "", "192.0.2.77", "192.0.2.77"},
      {"real-ip read the same way", "127.0.0.1", nullopt, "192.0.2.1, 127.0.0.1", "192.0.2.1"},
      {"both unusable: peer", "127.0.0.1", "nope", "nope", "127.0.0.1"},
      {"ipv6 client", "::1", "2001:db8::5", nullopt, "2001:db8::5"},
      {"v4-mapped loopback peer counts as loopback", "::ffff:127.0.0.1", "198.51.100.4", nullopt,
       "198.51.100.4"},
      {"127/8 is loopback", "127.9.9.9", "198.51.100.4", nullopt, "198.51.100.4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ResolveClientIP(r.peer, r.xff, r.xri), r.want);
  }
}

}  // namespace
}  // namespace qv::http
