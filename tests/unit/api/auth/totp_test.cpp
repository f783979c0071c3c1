// Tests of the TOTP secrets and codes against the reference tool (oathtool) at fixed times:
// the step before, the step of and the step after "now" pass, two steps away and codes of
// other lengths or characters fail; new secrets and their exact URI.
#include "api/auth/totp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace qv::api {
namespace {

constexpr std::string_view kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

std::chrono::system_clock::time_point At(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// Oathtool returns the reference code of `secret` at `unix_seconds` with `digits` digits.
std::string Oathtool(std::string_view secret, int64_t unix_seconds, int digits = 6) {
  auto r = base::Run({"oathtool", "--totp", "-b", "-d", std::to_string(digits), "-N",
                      "@" + std::to_string(unix_seconds), std::string(secret)},
                     std::chrono::seconds(10), "/usr/bin:/bin");
  EXPECT_TRUE(r.ok()) << r.error << " " << r.output << " (scripts/install-deps installs oathtool)";
  return std::string(base::TrimSpace(r.output));
}

TEST(ApiTOTPTest, CodesOfTheNeighbouringStepsPassAgainstOathtool) {
  // 1700000010 lies 10 s into its step, 1700000039 near the end of the next one.
  for (int64_t now : {int64_t{1700000010}, int64_t{1700000039}, int64_t{59}}) {
    struct Case {
      int64_t offset;  // seconds from `now` at which the code was made
      int digits;
      bool want;
    };
    const Case cases[] = {
        {-30, 6, true}, {0, 6, true},  {30, 6, true}, {-60, 6, false},
        {60, 6, false}, {0, 7, false}, {0, 8, false},
    };
    for (const Case& tc : cases) {
      if (now + tc.offset < 0) continue;
      const std::string code = Oathtool(kSecret, now + tc.offset, tc.digits);
      SCOPED_TRACE("now " + std::to_string(now) + " offset " + std::to_string(tc.offset) +
                   " digits " + std::to_string(tc.digits) + " code " + code);
      ASSERT_EQ(code.size(), static_cast<size_t>(tc.digits));
      EXPECT_EQ(ValidateTOTP(code, kSecret, At(now)), tc.want);
    }
  }
}

TEST(ApiTOTPTest, OnlyExactlySixASCIIDigitsCanPass) {
  const int64_t now = 1700000010;
  const std::string code = Oathtool(kSecret, now);
  ASSERT_TRUE(ValidateTOTP(code, kSecret, At(now)));
  const std::vector<std::string> refused = {
      "",
      " " + code,
      code + " ",
      code.substr(0, 5),
      code.substr(0, 3) + " " + code.substr(3),
      "abcdef",
      "+" + code.substr(1),
      "-" + code.substr(1),
      Oathtool(kSecret, now, 7),
      std::string("\xd9\xa1") + code.substr(2),
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE("[" + bad + "]");
    EXPECT_FALSE(ValidateTOTP(bad, kSecret, At(now)));
  }
  EXPECT_FALSE(ValidateTOTP(code, "", At(now)));
  EXPECT_FALSE(ValidateTOTP(code, "not base32!", At(now)));
}

TEST(ApiTOTPTest, NewSecretsAndTheirURI) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto key = GenerateTOTPKey("root");
    ASSERT_TRUE(key.has_value()) << key.error();
    ASSERT_EQ(key->secret.size(), 32u);
    EXPECT_EQ(key->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_EQ(key->otpauth_uri,
              "otpauth://totp/Quorvelane:root?algorithm=SHA1&digits=6&issuer=Quorvelane&"
              "period=30&secret=" +
                  key->secret);
    EXPECT_TRUE(ValidateTOTP(Oathtool(key->secret, 1700000010), key->secret, At(1700000010)));
    seen.insert(key->secret);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(TOTPURI("a b/c?d&e@f:g", "S"),
            "otpauth://totp/Quorvelane:a%20b%2Fc%3Fd&e@f:g?algorithm=SHA1&digits=6&"
            "issuer=Quorvelane&period=30&secret=S");
}

}  // namespace
}  // namespace qv::api
