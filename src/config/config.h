// The configuration snapshot: the start-up report of the environment settings,
// their security warnings and a short summary in the log.
//
// The snapshot is informational. Components read the variables they need
// themselves, through the named settings of settings.h (or env.h), at their
// point of use and with their own defaults; nothing reads the snapshot to
// decide behaviour.
//
//   qv::config::Load();
//   if (auto v = qv::config::Validate(); !v) qv::logging::Fatal("Configuration error: " +
//   v.error());
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace qv::config {

// AppConfig is one snapshot of the settings. Text fields hold the variable's
// value unchanged unless a default is noted; an empty variable takes the default.
//
// Three of these rules are not the ones in effect, because the component that
// uses the variable reads it itself (settings.h) with its own rule, and that
// one applies; the snapshot keeps its own because the summary line reports the
// snapshot as built, so with nothing set it shows port "8443" and db
// "quorvelane.db":
//  - PORT: the API server listens on ServerPort(), default "8080";
//  - DB_PATH: when empty, the database is data/quorvelane.sqlite in the
//    directory of the executable (db/init.h);
//  - ALLOWED_HOSTS: the host check splits the raw value without dropping empty
//    items and falls back to its built-in hosts only when the value is empty
//    (ConfigFindings says so).
struct AppConfig {
  std::string Port;                       // PORT, default "8443"
  std::vector<std::string> AllowedHosts;  // ALLOWED_HOSTS through splitCSV
  std::string AllowedCORSOrigin;          // ALLOWED_CORS_ORIGIN
  bool CookieSecure = true;               // COOKIE_SECURE: false only for "false" (any case)
  bool CSRFDisabled = false;              // CSRF_DISABLED: true only for "true" (any case)
  std::string DBPath;                     // DB_PATH, default "quorvelane.db"
  std::string RedisAddr;                  // REDIS_ADDR, default "localhost:6379"
  std::string RedisPassword;              // REDIS_PASSWORD
  std::string JWTSecret;                  // JWT_SECRET
  std::string AdminEmail;                 // ADMIN_EMAIL
  std::string GoogleClientID;             // GOOGLE_CLIENT_ID
  std::string GoogleSecret;               // GOOGLE_CLIENT_SECRET
  std::string GoogleRedirect;             // GOOGLE_REDIRECT_URI
  std::string OIDCKeyPath;                // OIDC_KEY_PATH, default "oidc_rsa.pem"
  std::string OIDCIssuer;                 // OIDC_ISSUER
  std::string GeminiAPIKey;               // GEMINI_API_KEY
  std::string AESMasterKey;               // AES_MASTER_KEY
  std::string BillingWebhookSecret;       // coalesce of BILLING_, WHMCS_, BLESTA_WEBHOOK_SECRET
  std::string BillingQuotaPlanMap;        // BILLING_QUOTA_PLAN_MAP
  std::string ClusterMode;                // CLUSTER_MODE
  std::string ClusterMasterAddr;          // CLUSTER_MASTER_ADDR
  std::string ClusterPSK;                 // CLUSTER_PSK
  std::string ClusterCACert;              // CLUSTER_CA_CERT
  std::string ClusterServerCert;          // CLUSTER_SERVER_CERT
  std::string ClusterServerKey;           // CLUSTER_SERVER_KEY
  std::string ClusterClientCert;          // CLUSTER_CLIENT_CERT
  std::string ClusterClientKey;           // CLUSTER_CLIENT_KEY
  std::string GRPCHost;                   // GRPC_HOST, default "0.0.0.0"
  std::string GRPCPort;                   // GRPC_PORT, default "50051"
  std::string UploadDir;                 // QUORVELANE_UPLOAD_DIR, default "/srv/quorvelane/uploads"
  base::Duration UpdateWatchInterval{};  // QUORVELANE_UPDATE_WATCH_INTERVAL, default 6h
  std::string GitHubAPIBaseURL;          // QUORVELANE_GITHUB_API_BASE_URL
};

// EnvLookup gives a variable's value, the empty text when it is unset.
using EnvLookup = std::function<std::string(std::string_view key)>;

// ProcessEnv is the lookup over the process environment (config::Env of env.h).
const EnvLookup& ProcessEnv();

// ConfigSnapshot is what Load read: the settings, and ALLOWED_HOSTS as read (see
// ConfigFindings). The server's owner keeps it.
struct ConfigSnapshot {
  AppConfig cfg;
  std::string raw_allowed_hosts;
};

// Load reads every setting through `env`, logs INFO "configuration loaded" and then the
// summary (logConfigSummary), and returns the snapshot. Never fails; a bad duration is logged
// and replaced by its default.
[[nodiscard]] std::shared_ptr<const ConfigSnapshot> Load(const EnvLookup& env = ProcessEnv());

// Validate logs one WARN "configuration warning" line with `issue` for each missing security
// setting of `snapshot`, in a fixed order, and succeeds. Its only error is "config.Load() must
// be called before config.Validate()", when there is no snapshot.
[[nodiscard]] std::expected<void, std::string> Validate(const ConfigSnapshot* snapshot);

// ConfigFindings gives the `issue` texts Validate logs for `cfg`, in order.
// `raw_allowed_hosts` is ALLOWED_HOSTS as read: a value of commas and blanks
// only gives an empty AllowedHosts too, but the host check then refuses every
// host rather than falling back to its built-in ones, and the finding says so.
std::vector<std::string> ConfigFindings(const AppConfig& cfg,
                                        std::string_view raw_allowed_hosts = "");

// BuildConfig reads every setting through `env` into a new record without
// storing it or logging anything but an invalid-duration warning.
AppConfig BuildConfig(const EnvLookup& env);

// envOr gives the variable's value, or `def` when the value is empty.
std::string envOr(std::string_view key, std::string_view def, const EnvLookup& env = ProcessEnv());

// splitCSV splits at every ",", trims each item of white space and drops items
// that are empty after trimming; "" gives an empty list.
std::vector<std::string> splitCSV(std::string_view s);

// coalesce gives the first value that is not empty after trimming, trimmed;
// the empty text when there is none.
std::string coalesce(std::initializer_list<std::string_view> values);

// parseDurationOr reads `key`: empty gives `def`; a duration text ("6h",
// "1h30m") gives its value; anything else logs WARN "invalid duration in
// config, using default" with `key`, `value` and `default` and gives `def`.
base::Duration parseDurationOr(std::string_view key, base::Duration def,
                               const EnvLookup& env = ProcessEnv());

// logConfigSummary logs INFO "config summary" (port, db, redis, cluster,
// csrf_disabled), then "Google OAuth enabled" with an 8-character prefix of the
// client ID and "Gemini API key present" when those are set. Secrets are never
// logged.
void logConfigSummary(const AppConfig& cfg);

}  // namespace qv::config
