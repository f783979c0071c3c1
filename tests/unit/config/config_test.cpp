// Tests for the configuration snapshot: value rules, defaults, the
// invalid-duration warning, the summary lines and the validation findings.
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "../test_support.h"
#include "base/json.h"
#include "logging/logger.h"
#include "env_table.h"

namespace qv::config {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::From;

using qv::testing::LogCapture;

// From answers "" for an absent key, so both tables reach BuildConfig alike: an empty value must
// fall back to the default exactly as a missing one does.
TEST(ConfigSnapshotTest, DefaultsWhenUnsetOrEmpty) {
  for (const Env& env : {Env{}, Env{{"PORT", ""},
                                    {"DB_PATH", ""},
                                    {"REDIS_ADDR", ""},
                                    {"OIDC_KEY_PATH", ""},
                                    {"GRPC_HOST", ""},
                                    {"GRPC_PORT", ""},
                                    {"QUORVELANE_UPLOAD_DIR", ""},
                                    {"QUORVELANE_UPDATE_WATCH_INTERVAL", ""},
                                    {"QUORVELANE_GITHUB_API_BASE_URL", ""},
                                    {"COOKIE_SECURE", ""}}}) {
    SCOPED_TRACE(env.empty() ? "unset" : "set to empty");
    LogCapture logs;
    AppConfig c = BuildConfig(From(env));
    EXPECT_EQ(c.Port, "8443");
    EXPECT_TRUE(c.AllowedHosts.empty());
    EXPECT_TRUE(c.CookieSecure);
    EXPECT_FALSE(c.CSRFDisabled);
    EXPECT_EQ(c.DBPath, "quorvelane.db");
    EXPECT_EQ(c.RedisAddr, "localhost:6379");
    EXPECT_EQ(c.OIDCKeyPath, "oidc_rsa.pem");
    EXPECT_EQ(c.GRPCHost, "0.0.0.0");
    EXPECT_EQ(c.GRPCPort, "50051");
    EXPECT_EQ(c.UploadDir, "/srv/quorvelane/uploads");
    EXPECT_EQ(c.UpdateWatchInterval, std::chrono::hours(6));
    EXPECT_EQ(c.GitHubAPIBaseURL, "https://api.github.com");
    // The secrets have no default. They stay empty here, and it is Validate that reports a missing
    // one.
    EXPECT_EQ(c.JWTSecret, "");
    EXPECT_EQ(c.BillingWebhookSecret, "");
    // An empty interval counts as unset, not as a malformed duration, so no warning may be logged;
    // "10" in DurationSetting does log one.
    EXPECT_TRUE(logs.Records().empty());
  }
}

// Blanks round these values survive, so " Master" is not the same setting as "Master". Trimming is
// kept for the billing secrets and for list items.
TEST(ConfigSnapshotTest, TextValuesAreKeptUnchanged) {
  AppConfig c = BuildConfig(From({{"PORT", " 9090 "},
                                  {"ALLOWED_CORS_ORIGIN", " http://a , "},
                                  {"CLUSTER_MODE", " Master"},
                                  {"JWT_SECRET", "  s  "},
                                  {"GRPC_PORT", "6000"}}));
  EXPECT_EQ(c.Port, " 9090 ");
  EXPECT_EQ(c.AllowedCORSOrigin, " http://a , ");
  EXPECT_EQ(c.ClusterMode, " Master");
  EXPECT_EQ(c.JWTSecret, "  s  ");
  EXPECT_EQ(c.GRPCPort, "6000");
}

// Each flag reacts to one word in any letter case, and every other value in the table leaves its
// default. CookieSecure turns off only for "false", so "0" and "no" keep it on; CSRFDisabled turns
// on only for "true", so "1" keeps it off. Blanks are not trimmed: " false" and "true " do not
// match.
TEST(ConfigSnapshotTest, FlagRules) {
  struct Row {
    const char* key;
    const char* value;
    bool want;
  } rows[] = {
      {"COOKIE_SECURE", "FALSE", false}, {"COOKIE_SECURE", "false", false},
      {"COOKIE_SECURE", "no", true},     {"COOKIE_SECURE", "0", true},
      {"COOKIE_SECURE", "off", true},    {"COOKIE_SECURE", " false", true},
      {"CSRF_DISABLED", "True", true},   {"CSRF_DISABLED", "TRUE", true},
      {"CSRF_DISABLED", "1", false},     {"CSRF_DISABLED", "yes", false},
      {"CSRF_DISABLED", "true ", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.value);
    AppConfig c = BuildConfig(From({{r.key, r.value}}));
    // Any key other than COOKIE_SECURE is checked against CSRFDisabled, so a row for a third flag
    // needs this choice extended.
    bool got = std::string(r.key) == "COOKIE_SECURE" ? c.CookieSecure : c.CSRFDisabled;
    EXPECT_EQ(got, r.want);
  }
}

// The first secret that is not blank wins, and it is returned trimmed. In the second row "  \t "
// trims to nothing, so the search moves on and "  whmcs  " comes back as "whmcs".
TEST(ConfigSnapshotTest, BillingSecretCoalescesTrimmed) {
  struct Row {
    const char* name;
    Env env;
    std::string want;
  } rows[] = {
      {"billing first", {{"BILLING_WEBHOOK_SECRET", "b"}, {"WHMCS_WEBHOOK_SECRET", "w"}}, "b"},
      {"blank billing falls to WHMCS, trimmed",
       {{"BILLING_WEBHOOK_SECRET", "  \t "}, {"WHMCS_WEBHOOK_SECRET", "  whmcs  "}},
       "whmcs"},
      {"Blesta last", {{"BLESTA_WEBHOOK_SECRET", " bl "}}, "bl"},
      {"all blank",
       {{"BILLING_WEBHOOK_SECRET", " "},
        {"WHMCS_WEBHOOK_SECRET", "\t"},
        {"BLESTA_WEBHOOK_SECRET", ""}},
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(BuildConfig(From(r.env)).BillingWebhookSecret, r.want);
  }
  EXPECT_EQ(coalesce({}), "");
  EXPECT_EQ(coalesce({"", " x "}), "x");
}

// Items are trimmed and empty ones dropped, so ",, , ," yields no items at all, and a port stays
// part of its host. parseCORSOrigins differs: it keeps empty items.
TEST(ConfigSnapshotTest, SplitCSV) {
  struct Row {
    std::string in;
    std::vector<std::string> want;
  } rows[] = {
      {"", {}},
      {",, , ,", {}},
      {"a.example", {"a.example"}},
      {" a.example , b.example:8080 ,,", {"a.example", "b.example:8080"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(splitCSV(r.in), r.want);
  }
}

// A number needs a unit: "10" is refused and gives the six-hour default with a warning. A sign and
// a fraction are accepted, so "-1.5h" becomes minus 90 minutes without any warning.
TEST(ConfigSnapshotTest, DurationSetting) {
  struct Row {
    const char* value;
    base::Duration want;
    bool warns;
  } rows[] = {
      {"90m", 90min, false}, {"1h30m", 90min, false},  {"6 hours", 6h, true},
      {"10", 6h, true},      {"-1.5h", -90min, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    // The capture must exist before BuildConfig runs, because the warning is logged while the
    // snapshot is being built.
    LogCapture logs;
    AppConfig c = BuildConfig(From({{"QUORVELANE_UPDATE_WATCH_INTERVAL", r.value}}));
    EXPECT_EQ(c.UpdateWatchInterval, r.want);
    auto all = logs.Records();
    if (!r.warns) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    // A fatal check, since all[0] is read next and would be out of range if nothing had been
    // logged.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "WARN");
    EXPECT_EQ(all[0]["msg"], "invalid duration in config, using default");
    EXPECT_EQ(all[0]["key"], "QUORVELANE_UPDATE_WATCH_INTERVAL");
    EXPECT_EQ(all[0]["value"], r.value);
    EXPECT_EQ(all[0]["default"], "6h0m0s");
  }
}

TEST(ConfigSnapshotTest, LoadStoresAndSummarises) {
  LogCapture logs;
  // The three secret values all contain "secret-value", which lets the loop at the end search for
  // a leak with one string. A secret added here should contain it too.
  auto snapshot = Load(From({{"PORT", "9090"},
                             {"CLUSTER_MODE", "worker"},
                             {"CSRF_DISABLED", "true"},
                             {"GOOGLE_CLIENT_ID", "1234567890-abc.apps.googleusercontent.com"},
                             {"GOOGLE_CLIENT_SECRET", "google-secret-value"},
                             {"GEMINI_API_KEY", "gemini-secret-value"},
                             {"JWT_SECRET", "jwt-secret-value"}}));
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->cfg.Port, "9090");

  auto all = logs.Records();
  // Two records come from every load; the other two appear because GOOGLE_CLIENT_ID and
  // GEMINI_API_KEY are set.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["msg"], "configuration loaded");
  EXPECT_EQ(all[0].size(), 3u);  // time, level, msg only
  EXPECT_EQ(all[1]["msg"], "config summary");
  // nlohmann::json sorts keys: check the values and the attribute count here,
  // the order in SummaryAttributeOrder.
  EXPECT_EQ(all[1]["port"], "9090");
  EXPECT_EQ(all[1]["db"], "quorvelane.db");
  EXPECT_EQ(all[1]["redis"], "localhost:6379");
  EXPECT_EQ(all[1]["cluster"], "worker");
  EXPECT_EQ(all[1]["csrf_disabled"], true);
  // Time, level and msg plus the five attributes checked above make eight, so an attribute added
  // to the summary fails here until it is considered.
  EXPECT_EQ(all[1].size(), 8u);
  EXPECT_EQ(all[2]["msg"], "Google OAuth enabled");
  // Only the first eight characters of the client ID are logged.
  EXPECT_EQ(all[2]["client_id_prefix"], "12345678");
  EXPECT_EQ(all[3]["msg"], "Gemini API key present");
  // With just time, level and msg present, the key itself cannot have been added as an attribute.
  EXPECT_EQ(all[3].size(), 3u);
  for (auto& r : all) {
    // The whole record is searched as text, so a secret is found in whichever attribute or message
    // it turns up.
    std::string line = base::DumpJSON(r);
    EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
  }

  EXPECT_EQ(Load(From({}))->cfg.Port, "8443");  // each Load reads afresh
}

TEST(ConfigSnapshotTest, SummaryAttributeOrder) {
  // The text form keeps attributes in the order written.
  LogCapture logs(/*json=*/false);
  // Called directly rather than through Load, so the "configuration loaded" line is absent and two
  // lines remain: the summary and the Google one.
  logConfigSummary(BuildConfig(From({{"GOOGLE_CLIENT_ID", "abc"}})));
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The line end after csrf_disabled=false proves that nothing follows it. An empty cluster mode
  // is written as "" rather than left out.
  EXPECT_NE(lines[0].find("msg=\"config summary\" port=8443 db=quorvelane.db "
                          "redis=localhost:6379 cluster=\"\" csrf_disabled=false\n"),
            std::string::npos)
      << lines[0];
  // An ID shorter than eight characters is logged whole.
  EXPECT_NE(lines[1].find("client_id_prefix=abc\n"), std::string::npos) << lines[1];
}

TEST(ConfigSnapshotTest, ValidateBeforeLoadIsAnError) {
  auto got = Validate(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "config.Load() must be called before config.Validate()");
}

TEST(ConfigSnapshotTest, FourWarningsInOrderWithNothingSet) {
  LogCapture logs;
  // Findings are warnings and not errors: Validate succeeds even with nothing set. The raw pointer
  // is used within the same expression, while what Load returned is still alive.
  ASSERT_TRUE(Validate(Load(From({})).get()).has_value());
  auto warns = logs.WithMsg("configuration warning");
  ASSERT_EQ(warns.size(), 4u);
  for (auto& w : warns) EXPECT_EQ(w["level"], "WARN");
  EXPECT_TRUE(warns[0]["issue"].get<std::string>().starts_with("JWT_SECRET is empty"));
  EXPECT_EQ(warns[1]["issue"], "AES_MASTER_KEY is empty — API keys stored in plaintext");
  EXPECT_EQ(warns[2]["issue"], "No billing webhook secret configured (BILLING_WEBHOOK_SECRET)");
  EXPECT_TRUE(warns[3]["issue"].get<std::string>().starts_with("ALLOWED_HOSTS is empty"));
  // The findings must not promise a fallback that does not exist.
  EXPECT_EQ(warns[0]["issue"].get<std::string>().find("fallback"), std::string::npos);
}

// Each row starts from settings that give no finding and changes a few of them, so the expected
// list holds just what the change causes. One billing secret, here WHMCS, is enough. Hosts of " ,
// ," are not empty text but contain no name, and so get a different message from an empty
// ALLOWED_HOSTS.
TEST(ConfigSnapshotTest, FindingsFollowTheSettings) {
  const Env full = {{"JWT_SECRET", "j"},
                    {"AES_MASTER_KEY", "k"},
                    {"WHMCS_WEBHOOK_SECRET", "w"},
                    {"ALLOWED_HOSTS", "panel.example"}};
  struct Row {
    const char* name;
    Env changes;
    std::vector<std::string> want_prefixes;
  } rows[] = {
      {"all set", {}, {}},
      {"billing secret only blanks",
       {{"WHMCS_WEBHOOK_SECRET", "  "}},
       {"No billing webhook secret configured"}},
      {"hosts only commas and blanks",
       {{"ALLOWED_HOSTS", " , ,"}},
       {"ALLOWED_HOSTS lists no host name"}},
      {"JWT and AES missing",
       {{"JWT_SECRET", ""}, {"AES_MASTER_KEY", ""}},
       {"JWT_SECRET is empty", "AES_MASTER_KEY is empty"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Env env = full;
    // Setting a key to "" stands for removing it, because the lookup returns the same for both.
    for (const auto& [k, v] : r.changes) env[k] = v;
    LogCapture logs;
    ASSERT_TRUE(Validate(Load(From(env)).get()).has_value());
    auto warns = logs.WithMsg("configuration warning");
    // Equal sizes rule out extra findings and keep want_prefixes[i] in range below.
    ASSERT_EQ(warns.size(), r.want_prefixes.size());
    for (size_t i = 0; i < warns.size(); ++i) {
      EXPECT_TRUE(warns[i]["issue"].get<std::string>().starts_with(r.want_prefixes[i]))
          << warns[i]["issue"];
    }
  }
}

}  // namespace
}  // namespace qv::config
