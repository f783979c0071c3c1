// Tests of the session reading behind the authorization endpoint and of the issuer rule.
#include "api/oidc/discovery.h"

#include <gtest/gtest.h>

#include <chrono>

#include "../../test_support.h"
#include "../api_test_util.h"

namespace qv::api {
namespace {

// Supplies the present time in whole seconds, from which the table builds expiry claims just ahead
// of and just behind the clock. Each token goes through extractUserIDFromJWT, which gives either a
// user id or an error with a kind and a message. The last step repeats a good token with an empty
// key, which must be reported as a different kind of error from a refused token.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(OIDCSessionReadTest, OnlyUnexpiredHMACTokensWithANumericUserIDGiveAUser) {
  const SessionKey key = testing::TestKey();
  const int64_t now = Now();
  struct Case {
    std::string name;
    std::string token;
    std::optional<int64_t> user;
    std::string error;
  };
  // The HS512 row has no exp claim and is accepted, so expiry counts only when it is present. Its
  // user id 7.9 is cut to 7, whereas the text "42" is not converted. The RSA row carries a usable
  // user id and fails on its signing algorithm.
  const std::vector<Case> cases = {
      {"HS256", testing::HS("HS256", {{"user_id", 42}, {"exp", now + 60}}), 42, ""},
      {"HS512, fraction truncated", testing::HS("HS512", {{"user_id", 7.9}}), 7, ""},
      {"expired", testing::HS("HS256", {{"user_id", 42}, {"exp", now - 1}}), std::nullopt,
       "invalid token"},
      {"other secret", testing::HS("HS256", {{"user_id", 42}}, "another-secret"), std::nullopt,
       "invalid token"},
      {"user id as text", testing::HS("HS256", {{"user_id", "42"}}), std::nullopt,
       "no user_id in claims"},
      {"no user id", testing::HS("HS256", {{"sub", "42"}}), std::nullopt, "no user_id in claims"},
      {"RSA-signed",
       testing::LibJWT(JWT_ALG_RS256, testing::MakeRSAKeyPair().private_pem, {{"user_id", 42}}),
       std::nullopt, "invalid token"},
  };
  for (const Case& c : cases) {
    auto got = extractUserIDFromJWT(key, c.token);
    // The expected user decides which side is checked. The ASSERT in each branch guards the access
    // below it and ends the test at the first wrong outcome.
    if (c.user) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->user_id, *c.user) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, SessionReadError::Kind::kRefused) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
  qv::testing::LogCapture quiet;  // the missing key is logged at ERROR
  // The token is the accepted one from the first row, so the empty key is the only thing that
  // changed.
  auto no_key = extractUserIDFromJWT(SessionKey(std::string()), cases[0].token);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind, SessionReadError::Kind::kNoKey);
}

}  // namespace
}  // namespace qv::api
