// The WebSocket origin rule as a table, and the warning of a refused origin.
#include "api/ws/origin.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::api {
namespace {

// Runs EvaluateWebSocketOrigin over a table of an Origin header, the request's host and a
// comma-separated allow list, and checks which of three verdicts comes back. An origin passes when
// it is absent, when its host and port equal the request's, when it names one of the listed
// loopback hosts, or when the list holds it. A refusal tells an origin that can't be parsed from
// one that parses but matches nothing.
TEST(ApiWsHubOriginTest, Table) {
  using V = WSOriginVerdict;
  struct Row {
    const char* name;
    // nullopt means the header was not sent, which is accepted; an empty string means it was sent
    // without a value, which is refused as unlisted.
    std::optional<std::string_view> origin;
    std::string_view host;
    std::string_view allowed;
    V want;
  };
  const Row rows[] = {
      {"no origin", std::nullopt, "panel.example:8080", "", V::kAccept},
      {"same host and port", "https://panel.example:8080", "panel.example:8080", "", V::kAccept},
      {"same host, other port", "https://panel.example:9090", "panel.example:8080", "",
       V::kRefuseUnlisted},
      {"host comparison is exact", "https://PANEL.example:8080", "panel.example:8080", "",
       V::kRefuseUnlisted},
      {"path of the origin ignored", "https://panel.example:8080/x?y", "panel.example:8080", "",
       V::kAccept},
      {"localhost any port", "http://localhost:5173", "panel.example", "", V::kAccept},
      {"localhost any scheme", "chrome-extension://localhost", "panel.example", "", V::kAccept},
      {"loopback v4", "http://127.0.0.1:3000", "panel.example", "", V::kAccept},
      {"loopback v6 in brackets", "http://[::1]:3000", "panel.example", "", V::kAccept},
      {"other loopback address is not listed", "http://127.0.0.2:3000", "panel.example", "",
       V::kRefuseUnlisted},
      {"localhost as a prefix is not localhost", "http://localhost.evil.example", "panel.example",
       "", V::kRefuseUnlisted},
      {"user info does not make a host", "http://localhost@evil.example", "panel.example", "",
       V::kRefuseUnlisted},
      {"unlisted", "https://evil.example", "panel.example", "", V::kRefuseUnlisted},
      {"listed, trimmed, among empty parts", "https://app.example", "panel.example",
       " , https://other.example ,  https://app.example  ,", V::kAccept},
      {"listed with another port", "https://app.example:444", "panel.example",
       "https://app.example", V::kRefuseUnlisted},
      {"listed ignores scheme", "http://app.example", "panel.example", "https://app.example",
       V::kAccept},
      {"unparsable listed part skipped", "https://app.example", "panel.example",
       "http://[bad, https://app.example", V::kAccept},
      {"host-less origin never matches a host-less part", "null", "panel.example", "app.example",
       V::kRefuseUnlisted},
      {"origin that is not a URL", "http://[::1", "panel.example", "", V::kRefuseMalformed},
      {"bad escape", "http://%zz", "panel.example", "", V::kRefuseMalformed},
      {"empty origin header has no host", "", "panel.example", "", V::kRefuseUnlisted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EvaluateWebSocketOrigin(row.origin, row.host, row.allowed), row.want);
  }
}

}  // namespace
}  // namespace qv::api
