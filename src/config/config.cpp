// Building, checking and summarising the configuration snapshot.
#include "config/config.h"

#include "base/text.h"
#include "config/env.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace qv::config {
namespace {

// Turns environment variables into one AppConfig value and reports on it in the log. Load drives
// the path: BuildConfig reads the variables through the lookup it is given, the raw ALLOWED_HOSTS
// text is stored beside the result, and logConfigSummary writes the summary lines. Validate takes
// the finished snapshot in a later call and logs the texts that ConfigFindings returns, so the
// findings can also be computed without logging. The lookup is a parameter, so a caller can supply
// another source than the process environment.
constexpr base::Duration kDefaultUpdateWatchInterval = std::chrono::hours(6);

// Utf8Prefix gives the first `n` characters of `s` (whole UTF-8 sequences).
std::string Utf8Prefix(std::string_view s, size_t n) {
  // `i` counts bytes and `chars` counts characters. The inner loop steps over continuation bytes
  // (10xxxxxx), so a character is never cut in half: for "aéb" and n = 2 the result is the 3 bytes
  // of "aé". A text shorter than `n` characters comes back whole.
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

const EnvLookup& ProcessEnv() {
  // Allocated once and never deleted, so the returned reference stays valid even for code that
  // runs during static destruction.
  static const EnvLookup* env = new EnvLookup([](std::string_view key) { return Env(key); });
  return *env;
}

std::string envOr(std::string_view key, std::string_view def, const EnvLookup& env) {
  // The lookup gives "" for an unset variable too, so unset and set-to-empty both take `def`. The
  // value is not trimmed: a single blank counts as a value.
  std::string v = env(key);
  return v.empty() ? std::string(def) : v;
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (const auto& item : base::Split(s, ",")) {
    // Trimming comes before the emptiness test, so " a, ,b," gives {"a", "b"} and " , " gives an
    // empty list, the same result as for "".
    auto trimmed = base::TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string coalesce(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto trimmed = base::TrimSpace(v);
    // Returns a copy, so the result does not depend on the viewed texts. The values "  ", " k ",
    // "z" give "k": a blank one counts as missing and the search goes on.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

base::Duration parseDurationOr(std::string_view key, base::Duration def, const EnvLookup& env) {
  std::string v = env(key);
  // An unset variable returns here, before parsing, so only a text that is present but unreadable
  // causes the warning.
  if (v.empty()) return def;
  auto d = base::ParseDuration(v);
  if (d) return *d;
  logging::Default().Warn("invalid duration in config, using default",
                          {{"key", key}, {"value", v}, {"default", base::FormatDuration(def)}});
  return def;
}

AppConfig BuildConfig(const EnvLookup& env) {
  AppConfig c;
  c.Port = envOr("PORT", "8443", env);
  c.AllowedHosts = splitCSV(env("ALLOWED_HOSTS"));
  // Settings read by a plain env() call have no default: unset stays empty, which is what the
  // emptiness tests in logConfigSummary and ConfigFindings rely on.
  c.AllowedCORSOrigin = env("ALLOWED_CORS_ORIGIN");
  c.CookieSecure = ParseCookieSecure(env("COOKIE_SECURE"));
  c.CSRFDisabled = ParseCSRFDisabled(env("CSRF_DISABLED"));
  c.DBPath = envOr("DB_PATH", "quorvelane.db", env);
  c.RedisAddr = envOr("REDIS_ADDR", "localhost:6379", env);
  c.RedisPassword = env("REDIS_PASSWORD");
  c.JWTSecret = env("JWT_SECRET");
  c.AdminEmail = env("ADMIN_EMAIL");
  c.GoogleClientID = env("GOOGLE_CLIENT_ID");
  c.GoogleSecret = env("GOOGLE_CLIENT_SECRET");
  c.GoogleRedirect = env("GOOGLE_REDIRECT_URI");
  c.OIDCKeyPath = envOr("OIDC_KEY_PATH", "oidc_rsa.pem", env);
  c.OIDCIssuer = env("OIDC_ISSUER");
  c.GeminiAPIKey = env("GEMINI_API_KEY");
  c.AESMasterKey = env("AES_MASTER_KEY");
  // The order sets the precedence: the WHMCS and BLESTA variables count only when those before
  // them are blank. The temporary strings live until the end of this statement, so the views
  // handed to coalesce stay valid while it runs.
  c.BillingWebhookSecret = coalesce(
      {env("BILLING_WEBHOOK_SECRET"), env("WHMCS_WEBHOOK_SECRET"), env("BLESTA_WEBHOOK_SECRET")});
  c.BillingQuotaPlanMap = env("BILLING_QUOTA_PLAN_MAP");
  c.ClusterMode = env("CLUSTER_MODE");
  c.ClusterMasterAddr = env("CLUSTER_MASTER_ADDR");
  c.ClusterPSK = env("CLUSTER_PSK");
  c.ClusterCACert = env("CLUSTER_CA_CERT");
  c.ClusterServerCert = env("CLUSTER_SERVER_CERT");
  c.ClusterServerKey = env("CLUSTER_SERVER_KEY");
  c.ClusterClientCert = env("CLUSTER_CLIENT_CERT");
  c.ClusterClientKey = env("CLUSTER_CLIENT_KEY");
  c.GRPCHost = envOr("GRPC_HOST", "0.0.0.0", env);
  c.GRPCPort = envOr("GRPC_PORT", "50051", env);
  c.UploadDir = envOr("QUORVELANE_UPLOAD_DIR", "/srv/quorvelane/uploads", env);
  c.UpdateWatchInterval =
      parseDurationOr("QUORVELANE_UPDATE_WATCH_INTERVAL", kDefaultUpdateWatchInterval, env);
  c.GitHubAPIBaseURL = envOr("QUORVELANE_GITHUB_API_BASE_URL", "https://api.github.com", env);
  return c;
}

std::shared_ptr<const ConfigSnapshot> Load(const EnvLookup& env) {
  // ALLOWED_HOSTS is read a second time because AppConfig keeps only the split list, in which ""
  // and " , " look alike. The snapshot is const, so its holders can share it without one changing
  // it for another.
  auto snapshot = std::make_shared<const ConfigSnapshot>(
      ConfigSnapshot{BuildConfig(env), env("ALLOWED_HOSTS")});
  // BuildConfig has already run, so an invalid-duration warning comes before this line in the log.
  logging::Default().Info("configuration loaded");
  logConfigSummary(snapshot->cfg);
  return snapshot;
}

void logConfigSummary(const AppConfig& cfg) {
  const auto& log = logging::Default();
  log.Info("config summary", {{"port", cfg.Port},
                              {"db", cfg.DBPath},
                              {"redis", cfg.RedisAddr},
                              {"cluster", cfg.ClusterMode},
                              {"csrf_disabled", cfg.CSRFDisabled}});
  if (!cfg.GoogleClientID.empty()) {
    // The cut is made by characters, so the logged prefix is not broken inside a UTF-8 sequence.
    log.Info("Google OAuth enabled", {{"client_id_prefix", Utf8Prefix(cfg.GoogleClientID, 8)}});
  }
  if (!cfg.GeminiAPIKey.empty()) log.Info("Gemini API key present");
}

std::vector<std::string> ConfigFindings(const AppConfig& cfg, std::string_view raw_allowed_hosts) {
  std::vector<std::string> issues;
  if (cfg.JWTSecret.empty()) {
    issues.emplace_back(
        "JWT_SECRET is empty — every session token operation fails with an error answer until it "
        "is set");
  }
  if (cfg.AESMasterKey.empty()) {
    issues.emplace_back("AES_MASTER_KEY is empty — API keys stored in plaintext");
  }
  // The field holds the coalesced value, so this finding appears only when all three webhook
  // variables are blank.
  if (cfg.BillingWebhookSecret.empty()) {
    issues.emplace_back("No billing webhook secret configured (BILLING_WEBHOOK_SECRET)");
  }
  // The raw text separates the two cases: "" takes this branch, " , " takes the next one, and
  // "a.example" gives no finding. A caller that leaves out `raw_allowed_hosts` gets this branch
  // whenever the list is empty.
  if (cfg.AllowedHosts.empty() && raw_allowed_hosts.empty()) {
    issues.emplace_back(
        "ALLOWED_HOSTS is empty — the host check admits only the built-in hosts localhost:8080, "
        "127.0.0.1:8080 and the public API host, and Google sign-in trusts any X-Forwarded-Host");
  } else if (cfg.AllowedHosts.empty()) {
    // Commas and blanks only: the host check keeps the empty item and so
    // refuses every request that sends a Host.
    issues.emplace_back(
        "ALLOWED_HOSTS lists no host name — the host check refuses every request that names a "
        "host");
  }
  return issues;
}

std::expected<void, std::string> Validate(const ConfigSnapshot* snapshot) {
  if (snapshot == nullptr) {
    return std::unexpected("config.Load() must be called before config.Validate()");
  }
  // Findings do not turn into an error: the result is success however many are logged, so a caller
  // that must stop on one has to ask ConfigFindings itself.
  for (const auto& issue : ConfigFindings(snapshot->cfg, snapshot->raw_allowed_hosts)) {
    logging::Default().Warn("configuration warning", {{"issue", issue}});
  }
  return {};
}

}  // namespace qv::config
