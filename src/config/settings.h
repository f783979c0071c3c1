// Named settings from the environment, each with the rule and default of the component that
// uses it.
//
// Every accessor reads its variable anew on each call (through env.h) and caches nothing. When
// a value is taken is the caller's choice: some on every use (COOKIE_SECURE for each cookie,
// ALLOWED_CORS_ORIGIN for each WebSocket upgrade, PATH for each tool run, TMPDIR for each CPU
// profile), JWT_SECRET on the first use of the signing key, the others at start-up (at their
// step of main, or while the routes are registered). The defaults here are the ones in effect;
// the configuration snapshot (config.h) reports some settings with other, informational
// defaults.
//
//   c.SetCookie({..., .secure = qv::config::CookieSecure()});
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

// ParseCookieSecure reads a COOKIE_SECURE value: false only for "false" in any letter case;
// "", "0", "no", " false" and everything else are true.
bool ParseCookieSecure(std::string_view value);

// CookieSecure is ParseCookieSecure of COOKIE_SECURE now; true when unset.
bool CookieSecure();

// ParseCSRFDisabled reads a CSRF_DISABLED value: true only for "true" in any letter case;
// "", "1", "yes", " true" and everything else are false.
bool ParseCSRFDisabled(std::string_view value);

// CSRFDisabled is ParseCSRFDisabled of CSRF_DISABLED now; false when unset.
bool CSRFDisabled();

// AllowedHosts is ALLOWED_HOSTS as written (not split), "" when unset.
std::string AllowedHosts();

// AllowedCORSOrigin is ALLOWED_CORS_ORIGIN as written (not split), "" when unset.
std::string AllowedCORSOrigin();

// JWTSecret is JWT_SECRET, "" when unset (which the signing key treats as "not set").
std::string JWTSecret();

// AESMasterKey is AES_MASTER_KEY as written (raw or base64, not decoded), "" when unset.
std::string AESMasterKey();

// DBPath is DB_PATH: nullopt when unset, "" when set to the empty text (the database set-up
// treats both as "not given").
std::optional<std::string> DBPath();

// RedisAddr is REDIS_ADDR, or "localhost:6379" when unset or empty.
std::string RedisAddr();

// RedisPassword is REDIS_PASSWORD, "" when unset.
std::string RedisPassword();

// ServerPort is PORT as text (not parsed), or "8080" when unset or empty.
std::string ServerPort();

// ProfilerPort is QV_PROFILER_PORT as text (not parsed), "" when unset; the caller decides
// what a missing or unusable value means.
std::string ProfilerPort();

// SwaggerUIDirOverride is QV_SWAGGER_UI_DIR, "" when unset or empty (no override).
std::string SwaggerUIDirOverride();

// Google sign-in, read at every request. GoogleClientID, GoogleClientSecret,
// GoogleRedirectURI and AdminEmail are the variables as written, "" when unset.
std::string GoogleClientID();
std::string GoogleClientSecret();
std::string GoogleRedirectURI();
std::string AdminEmail();

// GoogleAuthURL, GoogleTokenURL and GoogleUserinfoURL are QV_GOOGLE_AUTH_URL,
// QV_GOOGLE_TOKEN_URL and QV_GOOGLE_USERINFO_URL, or Google's own endpoints when unset or empty.
// Tests point them at a local fake.
std::string GoogleAuthURL();
std::string GoogleTokenURL();
std::string GoogleUserinfoURL();

// OIDCKeyPath is OIDC_KEY_PATH, "" when unset or empty (the provider key then lives beside the
// executable). Read once, before the dotenv file is loaded.
std::string OIDCKeyPath();

// OIDCIssuer is OIDC_ISSUER as written, "" when unset; read at every request.
std::string OIDCIssuer();

// TelegramAPIURL is QV_TELEGRAM_API_URL, or "https://api.telegram.org" when unset or empty: the
// base (scheme, host and optional port, no trailing slash needed) that Telegram channel
// deliveries post to. Tests point it at a local receiver.
std::string TelegramAPIURL();

// GeminiAPIURL is QV_GEMINI_API_URL, or "https://generativelanguage.googleapis.com" when unset
// or empty: the base (scheme, host and optional port) of Gemini API requests. Tests point it at
// a local fake.
std::string GeminiAPIURL();

// GeminiAPIKeyFromEnv is GEMINI_API_KEY, "" when unset: the fallback Gemini key when the
// settings row holds none. Read on every call.
std::string GeminiAPIKeyFromEnv();
// PackagesConfig and PackageAutomationConfig are QUORVELANE_PACKAGES_CONFIG and
// QUORVELANE_PACKAGE_AUTOMATION_CONFIG as written (untrimmed), "" when unset: the first
// candidate paths of the package catalogue and its automation file. Read on every catalogue
// read.
std::string PackagesConfig();
std::string PackageAutomationConfig();

// UpdateWatchInterval is QUORVELANE_UPDATE_WATCH_INTERVAL as written, "" when unset; the update
// watcher parses it.
std::string UpdateWatchInterval();

// GitHubAPIBaseURL is QUORVELANE_GITHUB_API_BASE_URL as written, "" when unset: the GitHub REST
// API base of the update watcher, which trims it and supplies the default.
std::string GitHubAPIBaseURL();

// UpdaterAPIBaseURL is QV_UPDATER_API_BASE_URL trimmed of white space and trailing "/", or
// "https://api.github.com" when that leaves nothing: the GitHub REST API base of the
// self-updater's check (the watcher's setting does not apply there). Tests point it at a fake.
std::string UpdaterAPIBaseURL();

// TempDir is TMPDIR, or "/tmp" when unset or empty.
std::string TempDir();

// The cluster, each the variable as written ("" when unset) unless a default is named. The
// role is compared exactly by its user (case-sensitive, untrimmed); the key is never logged.
std::string ClusterMode();        // CLUSTER_MODE
std::string ClusterMasterAddr();  // CLUSTER_MASTER_ADDR
std::string ClusterPSK();         // CLUSTER_PSK
std::string ClusterCACert();      // CLUSTER_CA_CERT: PEM file of the cluster CA certificate(s)
std::string ClusterServerCert();  // CLUSTER_SERVER_CERT
std::string ClusterServerKey();   // CLUSTER_SERVER_KEY
std::string ClusterClientCert();  // CLUSTER_CLIENT_CERT
std::string ClusterClientKey();   // CLUSTER_CLIENT_KEY
// GRPCHost is GRPC_HOST, or "127.0.0.1" when unset or empty (the master's listen host).
std::string GRPCHost();
// GRPCPort is GRPC_PORT as text, or "50051" when unset or empty.
std::string GRPCPort();
// TransmissionRPCURL is QV_TRANSMISSION_RPC_URL, or "http://127.0.0.1:9091/transmission/rpc"
// when unset or empty: the torrent daemon's RPC address that bandwidth limits are applied to.
// Tests point it at a local fake.
std::string TransmissionRPCURL();

// ToolSearchPath is PATH, "" when unset: the directory list the process runner searches for
// system tools. Read on every call, so tests can put fake tools first on PATH.
std::string ToolSearchPath();

// Disk quotas and the file share, read at every use. ShowspacePathOverride and
// SetdiskPathOverride are QV_SHOWSPACE_PATH and QV_SETDISK_PATH as written, "" when unset (the
// caller trims them and falls back to its own search). UploadDirOverride is
// QUORVELANE_UPLOAD_DIR as written, "" when unset.
std::string ShowspacePathOverride();
std::string SetdiskPathOverride();
std::string UploadDirOverride();

// Billing webhooks, read on every call. BillingProviderSecret is the provider's own key (the
// provider name upper-cased + "_WEBHOOK_SECRET": WHMCS_WEBHOOK_SECRET, BLESTA_WEBHOOK_SECRET)
// as written; "" when unset or for a provider name that is not a letter word.
// SharedBillingSecret is BILLING_WEBHOOK_SECRET and BillingQuotaPlanMap is
// BILLING_QUOTA_PLAN_MAP, as written, "" when unset.
std::string BillingProviderSecret(std::string_view provider);
std::string SharedBillingSecret();
std::string BillingQuotaPlanMap();

}  // namespace qv::config
