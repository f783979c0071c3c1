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

// TempDir is TMPDIR, or "/tmp" when unset or empty.
std::string TempDir();

// TransmissionRPCURL is QV_TRANSMISSION_RPC_URL, or "http://127.0.0.1:9091/transmission/rpc"
// when unset or empty: the torrent daemon's RPC address that bandwidth limits are applied to.
// Tests point it at a local fake.
std::string TransmissionRPCURL();

// ToolSearchPath is PATH, "" when unset: the directory list the process runner searches for
// system tools. Read on every call, so tests can put fake tools first on PATH.
std::string ToolSearchPath();

}  // namespace qv::config
