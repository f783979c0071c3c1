// The named settings: one environment read and one rule each.
#include "config/settings.h"

#include "base/text.h"
#include "config/env.h"

namespace qv::config {

bool ParseCookieSecure(std::string_view value) { return base::ToLower(value) != "false"; }

bool CookieSecure() { return ParseCookieSecure(Env("COOKIE_SECURE")); }

bool ParseCSRFDisabled(std::string_view value) { return base::ToLower(value) == "true"; }

bool CSRFDisabled() { return ParseCSRFDisabled(Env("CSRF_DISABLED")); }

std::string AllowedHosts() { return Env("ALLOWED_HOSTS"); }

std::string AllowedCORSOrigin() { return Env("ALLOWED_CORS_ORIGIN"); }

std::string JWTSecret() { return Env("JWT_SECRET"); }

std::string AESMasterKey() { return Env("AES_MASTER_KEY"); }

std::optional<std::string> DBPath() { return LookupEnv("DB_PATH"); }

std::string RedisAddr() { return EnvOr("REDIS_ADDR", "localhost:6379"); }

std::string RedisPassword() { return Env("REDIS_PASSWORD"); }

std::string ServerPort() { return EnvOr("PORT", "8080"); }

std::string ProfilerPort() { return Env("QV_PROFILER_PORT"); }

std::string SwaggerUIDirOverride() { return Env("QV_SWAGGER_UI_DIR"); }

std::string GoogleClientID() { return Env("GOOGLE_CLIENT_ID"); }

std::string GoogleClientSecret() { return Env("GOOGLE_CLIENT_SECRET"); }

std::string GoogleRedirectURI() { return Env("GOOGLE_REDIRECT_URI"); }

std::string AdminEmail() { return Env("ADMIN_EMAIL"); }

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

std::string TempDir() { return EnvOr("TMPDIR", "/tmp"); }

std::string TransmissionRPCURL() {
  return EnvOr("QV_TRANSMISSION_RPC_URL", "http://127.0.0.1:9091/transmission/rpc");
}

std::string ToolSearchPath() { return Env("PATH"); }

}  // namespace qv::config
