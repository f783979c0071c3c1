// The named settings: one environment read and one rule each.
#include "config/settings.h"

#include <cctype>

#include "base/text.h"
#include "config/env.h"

namespace qv::config {

// Turns environment variables into setting values, holding no state between calls. Plain settings
// pass through Env, those with a fallback go through EnvOr, and a few functions add a rule of
// their own. The two on/off settings are split into a parser that sees only text and a reader that
// feeds it the variable, so the rule can be exercised without touching the environment. No
// function here logs or reports an error: an unusable value becomes a default, an empty string or
// is handed on as written.
bool ParseCookieSecure(std::string_view value) { return base::ToLower(value) != "false"; }

bool CookieSecure() { return ParseCookieSecure(Env("COOKIE_SECURE")); }

// The mirror image of ParseCookieSecure: there an unrecognised text gives true, here it gives
// false, so in both cases a typing error leaves the protection on.
bool ParseCSRFDisabled(std::string_view value) { return base::ToLower(value) == "true"; }

bool CSRFDisabled() { return ParseCSRFDisabled(Env("CSRF_DISABLED")); }

std::string AllowedHosts() { return Env("ALLOWED_HOSTS"); }

std::string AllowedCORSOrigin() { return Env("ALLOWED_CORS_ORIGIN"); }

std::string JWTSecret() { return Env("JWT_SECRET"); }

std::string AESMasterKey() { return Env("AES_MASTER_KEY"); }

// Uses LookupEnv where the other accessors use Env or EnvOr, because those would fold an unset
// variable and an empty one into the same result.
std::optional<std::string> DBPath() { return LookupEnv("DB_PATH"); }

std::string RedisAddr() { return EnvOr("REDIS_ADDR", "localhost:6379"); }

std::string RedisPassword() { return Env("REDIS_PASSWORD"); }

std::string ServerPort() { return EnvOr("PORT", "8080"); }

std::string ProfilerPort() { return Env("QV_PROFILER_PORT"); }

std::string ClusterMode() { return Env("CLUSTER_MODE"); }
std::string ClusterMasterAddr() { return Env("CLUSTER_MASTER_ADDR"); }
std::string ClusterPSK() { return Env("CLUSTER_PSK"); }
std::string ClusterCACert() { return Env("CLUSTER_CA_CERT"); }
std::string ClusterServerCert() { return Env("CLUSTER_SERVER_CERT"); }
std::string ClusterServerKey() { return Env("CLUSTER_SERVER_KEY"); }
std::string ClusterClientCert() { return Env("CLUSTER_CLIENT_CERT"); }
std::string ClusterClientKey() { return Env("CLUSTER_CLIENT_KEY"); }
// The default is a loopback address, so other machines cannot reach the listener until GRPC_HOST
// names another host.
std::string GRPCHost() { return EnvOr("GRPC_HOST", "127.0.0.1"); }
std::string GRPCPort() { return EnvOr("GRPC_PORT", "50051"); }

std::string SwaggerUIDirOverride() { return Env("QV_SWAGGER_UI_DIR"); }

std::string GoogleClientID() { return Env("GOOGLE_CLIENT_ID"); }

std::string GoogleClientSecret() { return Env("GOOGLE_CLIENT_SECRET"); }

std::string GoogleRedirectURI() { return Env("GOOGLE_REDIRECT_URI"); }

std::string AdminEmail() { return Env("ADMIN_EMAIL"); }

std::string OIDCKeyPath() { return Env("OIDC_KEY_PATH"); }

std::string OIDCIssuer() { return Env("OIDC_ISSUER"); }

std::string GoogleAuthURL() {
  return EnvOr("QV_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/auth");
}

std::string GoogleTokenURL() {
  return EnvOr("QV_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
}

std::string GoogleUserinfoURL() {
  return EnvOr("QV_GOOGLE_USERINFO_URL", "https://www.googleapis.com/oauth2/v2/userinfo");
}

std::string TelegramAPIURL() { return EnvOr("QV_TELEGRAM_API_URL", "https://api.telegram.org"); }

std::string GeminiAPIURL() {
  return EnvOr("QV_GEMINI_API_URL", "https://generativelanguage.googleapis.com");
}

std::string GeminiAPIKeyFromEnv() { return Env("GEMINI_API_KEY"); }

std::string PackagesConfig() { return Env("QUORVELANE_PACKAGES_CONFIG"); }

std::string PackageAutomationConfig() { return Env("QUORVELANE_PACKAGE_AUTOMATION_CONFIG"); }

std::string UpdateWatchInterval() { return Env("QUORVELANE_UPDATE_WATCH_INTERVAL"); }

std::string GitHubAPIBaseURL() { return Env("QUORVELANE_GITHUB_API_BASE_URL"); }

std::string UpdaterAPIBaseURL() {
  // White space goes first, so that slashes in front of trailing blanks are at the end when the
  // loop looks: "host/v3// " becomes "host/v3". A value of " / " shrinks to nothing and takes the
  // default.
  std::string base(base::TrimSpace(Env("QV_UPDATER_API_BASE_URL")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? "https://api.github.com" : base;
}

std::string TempDir() { return EnvOr("TMPDIR", "/tmp"); }

std::string TransmissionRPCURL() {
  return EnvOr("QV_TRANSMISSION_RPC_URL", "http://127.0.0.1:9091/transmission/rpc");
}

std::string ToolSearchPath() { return Env("PATH"); }

std::string ShowspacePathOverride() { return Env("QV_SHOWSPACE_PATH"); }

std::string SetdiskPathOverride() { return Env("QV_SETDISK_PATH"); }

std::string UploadDirOverride() { return Env("QUORVELANE_UPLOAD_DIR"); }

std::string BillingProviderSecret(std::string_view provider) {
  // Without this check an empty name would look up "_WEBHOOK_SECRET".
  if (provider.empty()) return "";
  std::string key;
  for (char ch : provider) {
    // One character that is not a letter rejects the whole name, so "pay_pal" gives "" without any
    // lookup. The cast to unsigned char is needed because isalpha and toupper are undefined for
    // negative char values.
    if (!std::isalpha(static_cast<unsigned char>(ch))) return "";
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return Env(key + "_WEBHOOK_SECRET");
}

std::string SharedBillingSecret() { return Env("BILLING_WEBHOOK_SECRET"); }

std::string BillingQuotaPlanMap() { return Env("BILLING_QUOTA_PLAN_MAP"); }

}  // namespace qv::config
