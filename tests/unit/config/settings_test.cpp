// Tests of the named settings: each accessor's variable, default and rule, and that every call
// reads the environment again.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../scoped_env.h"

namespace qv::config {
namespace {

using ::qv::testing::ScopedEnv;

// Each table row sets one environment variable through ScopedEnv, calls an accessor with no
// arguments and compares the result with an exact value, so the environment is the single input
// and the order of set and call matters. Plain text settings are checked for their default and for
// coming back unaltered, and two flags for how their text maps to a bool. A separate test covers
// the one optional setting here, and the last test changes variables between two calls to show
// that the second sees the new value.
TEST(ConfigSettingsTest, TextSettings) {
  struct Row {
    const char* key;
    // Holds the accessor itself and not its result, because the call has to happen after the row's
    // variable is set. A stored string would have been read while the table was being built.
    std::function<std::string()> read;
    std::optional<std::string> value;  // nullopt: unset
    std::string want;
  };
  // Settings with a non-empty default have a row for unset and a row for "", and both must give
  // that default: REDIS_ADDR yields "localhost:6379" either way. Other values must come back byte
  // for byte, so " s " keeps its blanks, the host list is not split, and "not-a-port" passes
  // through PORT because the accessor does no number check.
  const std::vector<Row> rows = {
      {"ALLOWED_HOSTS", AllowedHosts, std::nullopt, ""},
      {"ALLOWED_HOSTS", AllowedHosts, " a.example , ,b ", " a.example , ,b "},
      {"ALLOWED_CORS_ORIGIN", AllowedCORSOrigin, std::nullopt, ""},
      {"ALLOWED_CORS_ORIGIN", AllowedCORSOrigin, "https://a, https://b", "https://a, https://b"},
      {"JWT_SECRET", JWTSecret, std::nullopt, ""},
      {"JWT_SECRET", JWTSecret, "", ""},
      {"JWT_SECRET", JWTSecret, " s ", " s "},
      {"AES_MASTER_KEY", AESMasterKey, std::nullopt, ""},
      {"AES_MASTER_KEY", AESMasterKey, "k", "k"},
      {"REDIS_ADDR", RedisAddr, std::nullopt, "localhost:6379"},
      {"REDIS_ADDR", RedisAddr, "", "localhost:6379"},
      {"REDIS_ADDR", RedisAddr, "127.0.0.1:7000", "127.0.0.1:7000"},
      {"REDIS_PASSWORD", RedisPassword, std::nullopt, ""},
      {"REDIS_PASSWORD", RedisPassword, "pw", "pw"},
      {"PORT", ServerPort, std::nullopt, "8080"},
      {"PORT", ServerPort, "", "8080"},
      {"PORT", ServerPort, "9001", "9001"},
      {"PORT", ServerPort, "not-a-port", "not-a-port"},
      {"QV_PROFILER_PORT", ProfilerPort, std::nullopt, ""},
      {"QV_PROFILER_PORT", ProfilerPort, "0", "0"},
      {"QV_SWAGGER_UI_DIR", SwaggerUIDirOverride, std::nullopt, ""},
      {"QV_SWAGGER_UI_DIR", SwaggerUIDirOverride, "", ""},
      {"QV_SWAGGER_UI_DIR", SwaggerUIDirOverride, "/opt/ui", "/opt/ui"},
      {"QV_TELEGRAM_API_URL", TelegramAPIURL, std::nullopt, "https://api.telegram.org"},
      {"QV_TELEGRAM_API_URL", TelegramAPIURL, "", "https://api.telegram.org"},
      {"QV_TELEGRAM_API_URL", TelegramAPIURL, "http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"QV_TRANSMISSION_RPC_URL", TransmissionRPCURL, std::nullopt,
       "http://127.0.0.1:9091/transmission/rpc"},
      {"QV_TRANSMISSION_RPC_URL", TransmissionRPCURL, "", "http://127.0.0.1:9091/transmission/rpc"},
      {"QV_TRANSMISSION_RPC_URL", TransmissionRPCURL, "http://127.0.0.1:9/rpc",
       "http://127.0.0.1:9/rpc"},
      {"GOOGLE_CLIENT_ID", GoogleClientID, std::nullopt, ""},
      {"GOOGLE_CLIENT_ID", GoogleClientID, " id ", " id "},
      {"GOOGLE_CLIENT_SECRET", GoogleClientSecret, std::nullopt, ""},
      {"GOOGLE_CLIENT_SECRET", GoogleClientSecret, "s", "s"},
      {"GOOGLE_REDIRECT_URI", GoogleRedirectURI, std::nullopt, ""},
      {"GOOGLE_REDIRECT_URI", GoogleRedirectURI, "http://h/cb", "http://h/cb"},
      {"ADMIN_EMAIL", AdminEmail, std::nullopt, ""},
      {"ADMIN_EMAIL", AdminEmail, "A@x", "A@x"},
      {"QV_GOOGLE_AUTH_URL", GoogleAuthURL, std::nullopt,
       "https://accounts.google.com/o/oauth2/auth"},
      {"QV_GOOGLE_AUTH_URL", GoogleAuthURL, "", "https://accounts.google.com/o/oauth2/auth"},
      {"QV_GOOGLE_AUTH_URL", GoogleAuthURL, "http://127.0.0.1:9/a", "http://127.0.0.1:9/a"},
      {"QV_GOOGLE_TOKEN_URL", GoogleTokenURL, std::nullopt, "https://oauth2.googleapis.com/token"},
      {"QV_GOOGLE_TOKEN_URL", GoogleTokenURL, "", "https://oauth2.googleapis.com/token"},
      {"QV_GOOGLE_TOKEN_URL", GoogleTokenURL, "http://127.0.0.1:9/t", "http://127.0.0.1:9/t"},
      {"QV_GOOGLE_USERINFO_URL", GoogleUserinfoURL, std::nullopt,
       "https://www.googleapis.com/oauth2/v2/userinfo"},
      {"QV_GOOGLE_USERINFO_URL", GoogleUserinfoURL, "",
       "https://www.googleapis.com/oauth2/v2/userinfo"},
      {"QV_GOOGLE_USERINFO_URL", GoogleUserinfoURL, "http://127.0.0.1:9/u", "http://127.0.0.1:9/u"},
      {"TMPDIR", TempDir, std::nullopt, "/tmp"},
      {"TMPDIR", TempDir, "", "/tmp"},
      {"TMPDIR", TempDir, "/var/tmp", "/var/tmp"},
      {"PATH", ToolSearchPath, std::nullopt, ""},
      {"PATH", ToolSearchPath, "", ""},
      {"PATH", ToolSearchPath, "/a::b", "/a::b"},
  };
  for (const auto& row : rows) {
    // An unset row prints as KEY=<unset> and an empty one as KEY=, so a failure tells the two
    // cases apart.
    SCOPED_TRACE(std::string(row.key) + "=" + row.value.value_or("<unset>"));
    // Must be built before row.read() runs. The nullopt rows matter for names such as PATH that
    // the test process usually inherits with a value, which would otherwise hide the default.
    ScopedEnv env(row.key, row.value);
    EXPECT_EQ(row.read(), row.want);
  }
}

TEST(ConfigSettingsTest, DBPathTellsUnsetFromEmpty) {
  ScopedEnv env("DB_PATH", std::nullopt);
  // An unset variable gives an empty optional, which lets a caller choose its own fallback, unlike
  // the text settings above that fold unset and "" together.
  EXPECT_EQ(DBPath(), std::nullopt);
  env.Set("");
  // An optional holding "" does not equal nullopt, so this fails if an empty variable is treated
  // as unset.
  EXPECT_EQ(DBPath(), std::string());
  env.Set("/srv/q.db");
  EXPECT_EQ(DBPath(), std::string("/srv/q.db"));
}

TEST(ConfigSettingsTest, Flags) {
  struct Row {
    std::optional<std::string> value;  // nullopt: unset
    // Stays true for every value except "false" in any letter case, so a typo or "0" keeps the
    // cookie secure.
    bool cookie_secure;                // COOKIE_SECURE set to `value`
    // The mirror rule: false for every value except "true" in any letter case, so "1" or "yes"
    // leaves CSRF protection on.
    bool csrf_disabled;                // CSRF_DISABLED set to `value`
  };
  // Matching ignores case but does not trim: " false" and "true " miss their words and fall back
  // to the same result as an unset variable.
  const std::vector<Row> rows = {
      {std::nullopt, true, false}, {"", true, false},       {"false", false, false},
      {"FALSE", false, false},     {"False", false, false}, {"true", true, true},
      {"TRUE", true, true},        {"tRuE", true, true},    {"0", true, false},
      {"1", true, false},          {"no", true, false},     {"yes", true, false},
      {"off", true, false},        {" false", true, false}, {"true ", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    // Both variables get the same text, so one row checks the two opposite rules side by side.
    ScopedEnv secure("COOKIE_SECURE", row.value);
    ScopedEnv csrf("CSRF_DISABLED", row.value);
    EXPECT_EQ(CookieSecure(), row.cookie_secure);
    EXPECT_EQ(CSRFDisabled(), row.csrf_disabled);
    // The parse functions take the text itself, so the unset row has nothing to pass them. For the
    // other rows they must agree with the accessors that read the environment.
    if (row.value) {
      EXPECT_EQ(ParseCookieSecure(*row.value), row.cookie_secure);
      EXPECT_EQ(ParseCSRFDisabled(*row.value), row.csrf_disabled);
    }
  }
}

TEST(ConfigSettingsTest, NothingIsCached) {
  // COOKIE_SECURE is read on every request and PATH on every tool run: a change between two
  // calls must show in the second.
  ScopedEnv secure("COOKIE_SECURE", "false");
  ScopedEnv path("PATH", "/first");
  EXPECT_FALSE(CookieSecure());
  EXPECT_EQ(ToolSearchPath(), "/first");
  // Unsetting brings back the default of true, so a remembered "false" from the first call would
  // fail the check below.
  secure.Set(std::nullopt);
  path.Set("/second");
  EXPECT_TRUE(CookieSecure());
  EXPECT_EQ(ToolSearchPath(), "/second");
}

}  // namespace
}  // namespace qv::config
