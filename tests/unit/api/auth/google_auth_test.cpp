// Google sign-in pieces that need no Google: the derived user name, the allowed-host rule and
// the redirect base the callback builds from the forwarding headers.
#include "api/auth/google_auth.h"

#include <gtest/gtest.h>

#include "../../test_support.h"
#include "../login_test_util.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;
using ::qv::testing::ScopedEnv;

// An email containing '@' decides the name by its part before the first '@', even when that part
// is empty: "@example.com" gives "" and does not fall back to "Bob". Without an '@' the display
// name is used. Other characters are dropped, not replaced, so "José Smith!" becomes "JosSmith".
TEST(ApiGoogleAuthTest, UserNameKeepsOnlySafeCharacters) {
  struct Case {
    std::string email, name, want;
  };
  const std::vector<Case> cases = {
      {"o'b.r-i_e+n@example.com", "", "ob.r-i_en"},
      {"a@b@c", "Name", "a"},
      {"", "José Smith!", "JosSmith"},
      {"no-at-sign", "Bob", "Bob"},
      {"@example.com", "Bob", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.name);
    EXPECT_EQ(GoogleUsername(c.email, c.name), c.want);
  }
}

// An unset or empty list admits any host. Otherwise blanks around entries are ignored, but the
// host must equal an entry exactly, including port and letter case.
TEST(ApiGoogleAuthTest, AllowedHostRule) {
  struct Case {
    std::optional<std::string> allowed;
    std::string host;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "any.example", true},
      {"", "any.example", true},
      {"a.example, b.example:8443 ", "b.example:8443", true},
      {"a.example, b.example:8443 ", "b.example", false},
      {"a.example", "A.example", false},
      {"a.example", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed.value_or("(unset)") + " / " + c.host);
    ScopedEnv env("ALLOWED_HOSTS", c.allowed);
    EXPECT_EQ(isAllowedHost(c.host), c.want);
  }
}

class ApiGoogleCallbackBaseTest : public LoginTestBase {
 protected:
  ApiGoogleCallbackBaseTest() {
    // Empty Deps are enough here, since the requests below carry an error parameter and expect
    // only a redirect to the login page.
    engine_.GET("/google/callback", MakeGoogleCallback(Deps{}, MakeGooglePendingSignIns()));
  }
};

TEST_F(ApiGoogleCallbackBaseTest, RedirectBaseFollowsForwardingHeaders) {
  struct Case {
    std::optional<std::string> allowed;
    std::vector<http::Headers::Entry> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "http://127.0.0.1:8080"},
      {std::nullopt, {{"X-Forwarded-Host", "front.example"}}, "http://front.example"},
      {std::nullopt, {{"X-Forwarded-Proto", "https"}}, "https://127.0.0.1:8080"},
      {std::nullopt, {{"X-Forwarded-Proto", "HTTPS"}}, "http://127.0.0.1:8080"},
      {std::nullopt, {{"X-Forwarded-Proto", "ftp"}}, "http://127.0.0.1:8080"},
      {"front.example", {{"X-Forwarded-Host", "front.example"}}, "http://front.example"},
      {"front.example", {{"X-Forwarded-Host", "evil.example"}}, "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv env("ALLOWED_HOSTS", c.allowed);
    // The error value holds an encoded '&'. It must still be encoded in Location, or "a&b" would
    // split into two query parameters.
    auto r = Send("GET", "/google/callback?error=a%26b", std::nullopt, c.headers);
    ASSERT_EQ(r.status, 307) << r.BodyText();
    EXPECT_EQ(r.headers.Value("Location"), c.want + "/login?error=a%26b");
  }
}

}  // namespace
}  // namespace qv::api
