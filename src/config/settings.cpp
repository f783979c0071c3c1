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

std::string TelegramAPIURL() { return EnvOr("QV_TELEGRAM_API_URL", "https://api.telegram.org"); }

std::string TempDir() { return EnvOr("TMPDIR", "/tmp"); }

std::string ToolSearchPath() { return Env("PATH"); }

}  // namespace qv::config
