// The two-factor enrolment handlers and the login paths' code check.
#include "api/auth/two_factor.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/audit_event.h"
#include "api/auth/session_key.h"
#include "api/auth/totp.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "base/clock.h"
#include "crypto/secrets.h"
#include "db/audit.h"
#include "db/database.h"
#include "db/session_store.h"
#include "db/users.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

constexpr http::FieldSpec kCodeFields[] = {{"code", http::JSONType::kString, true}};

// Code checks follow the session key's clock, so replacing that clock moves them too. The system
// clock serves only when deps has no session key.
std::chrono::system_clock::time_point NowOf(const Deps& deps) {
  static const base::SystemClock kSystemClock;
  return (deps.session_key != nullptr ? deps.session_key->Clock() : kSystemClock).Now();
}

// CodeOrReply reads the body's "code"; on a bad body it answers 400 VALIDATION_ERROR (unless an
// answer was written already) and returns nullopt.
std::optional<std::string> CodeOrReply(http::Context& c) {
  auto body = c.ShouldBindJSON(kCodeFields);
  if (!body) {
    if (!c.Written()) RespondError(c, ErrorKind::kValidation, "A 6-digit code is required");
    return std::nullopt;
  }
  // The binding has already established that "code" is present and a string, so this get cannot
  // fail on a missing field or another type.
  return (*body)["code"].get<std::string>();
}

// Nothing is written to the account here: the secret goes only to the pending store, and Verify2FA
// moves it to the user's row. An abandoned set-up therefore leaves the account as it was.
void Setup2FA(http::Context& c, const Deps& deps) {
  auto user_id = c.GetInt64(kUserIDKey);
  // Stays empty for a missing user id, no database, a failed read or an unknown user, so that one
  // check below answers all four.
  std::optional<db::UserAccount> account;
  if (user_id && deps.db != nullptr) {
    auto found = db::UserStore(*deps.db).FindByID(*user_id);
    if (found) account = std::move(*found);
  }
  if (!account) return InternalError(c, "Failed to query user");
  // Tested before a key is made, so an enrolled account must go through Disable2FA, which asks for
  // a current code, before it can get a new secret.
  if (account->user.TOTPEnabled) {
    return RespondError(c, ErrorKind::kConflict, "Two-factor authentication is already enabled");
  }
  auto key = GenerateTOTPKey(account->user.Username);
  if (!key) {
    logging::Default().Error("TOTP key generation failed",
                             {{"user_id", *user_id}, {"error", key.error()}});
    return InternalError(c, "Failed to generate TOTP key");
  }
  // A missing store is turned into an error of the same type as a refused write, so both take the
  // one failure branch below.
  auto stored = deps.sessions != nullptr
                    ? deps.sessions->Store2FAPending(*user_id, key->secret, kPending2FALifetime)
                    : std::expected<void, std::string>(std::unexpected("no pending store"));
  if (!stored) {
    logging::Default().Error("failed to store pending 2FA secret",
                             {{"user_id", *user_id}, {"error", stored.error()}});
    return InternalError(c, "Failed to initiate 2FA setup");
  }
  logging::Default().Info("2FA setup initiated", {{"user_id", *user_id}});
  // The ordered JSON type keeps the keys in the order written here. The secret is sent beside the
  // URI that already contains it.
  c.JSON(200, nlohmann::ordered_json{{"otpauth_uri", key->otpauth_uri}, {"secret", key->secret}});
}

void Verify2FA(http::Context& c, const Deps& deps) {
  auto code = CodeOrReply(c);
  if (!code) return;
  const int64_t user_id = c.GetInt64(kUserIDKey).value_or(0);
  // With no session store this becomes an error and the handler returns, which is why
  // deps.sessions can be used further down without another null check.
  auto pending = deps.sessions != nullptr
                     ? deps.sessions->Get2FAPending(user_id)
                     : std::expected<std::string, std::string>(std::unexpected("none"));
  if (!pending) {
    return RespondError(c, ErrorKind::kValidation,
                        "No pending 2FA enrollment found. Please initiate setup again.");
  }
  // The return leaves the pending entry alone, so the user can try again with the same secret
  // until its 300 seconds run out.
  if (!ValidateTOTP(*code, *pending, NowOf(deps))) {
    return Unauthorized(c, "Invalid verification code");
  }
  // With no cipher the secret passes through unchanged. Disable2FA and checkTOTPCode make the same
  // choice when reading, so the three must stay alike: a secret stored in one form cannot be read
  // back in the other.
  auto sealed = deps.cipher != nullptr ? deps.cipher->Encrypt(*pending)
                                       : std::expected<std::string, crypto::SecretError>(*pending);
  if (!sealed) {
    logging::Default().Error("failed to encrypt TOTP secret",
                             {{"user_id", user_id}, {"error", sealed.error().message}});
    return InternalError(c, "Failed to secure TOTP secret");
  }
  auto saved = deps.db != nullptr ? db::UserStore(*deps.db).EnableTOTP(user_id, *sealed)
                                  : std::expected<void, db::Error>(std::unexpected(
                                        db::Error{std::string(db::kClosedMessage)}));
  if (!saved) {
    logging::Default().Error("failed to persist TOTP enrollment",
                             {{"user_id", user_id}, {"error", saved.error().message}});
    return InternalError(c, "Failed to enable two-factor authentication");
  }
  // Dropped only after the account update has succeeded. If it went earlier, a failed update would
  // lose the secret and force the user to enrol again instead of just resending a code.
  deps.sessions->Delete2FAPending(user_id);
  // Recorded after the update, so a failed attempt leaves no "2fa_enabled" entry.
  db::RecordAudit(deps.db, AuditEventFrom(deps.db, c, "2fa_enabled", "user", ""));
  logging::Default().Info("2FA enabled successfully", {{"user_id", user_id}});
  c.JSON(200, nlohmann::json{{"message", "Two-factor authentication enabled"}});
}

void Disable2FA(http::Context& c, const Deps& deps) {
  auto code = CodeOrReply(c);
  if (!code) return;
  const int64_t user_id = c.GetInt64(kUserIDKey).value_or(0);
  // An empty state covers no database, a failed read and a missing account. Getting past the check
  // below also proves that deps.db is not null, which the DisableTOTP call relies on.
  std::optional<db::UserStore::TOTPState> state;
  if (deps.db != nullptr) {
    auto read = db::UserStore(*deps.db).TOTPStateOf(user_id);
    if (read) state = std::move(*read);
  }
  if (!state) return InternalError(c, "Failed to query user");
  // Both the flag and a secret are required here, whereas checkTOTPCode looks at the secret alone.
  if (!state->enabled || state->secret.empty()) {
    return RespondError(c, ErrorKind::kValidation, "Two-factor authentication is not enabled");
  }
  auto secret = deps.cipher != nullptr
                    ? deps.cipher->Decrypt(state->secret)
                    : std::expected<std::string, crypto::SecretError>(state->secret);
  if (!secret) {
    logging::Default().Error("failed to decrypt TOTP secret",
                             {{"user_id", user_id}, {"error", secret.error().message}});
    return InternalError(c, "Failed to verify TOTP secret");
  }
  // A signed-in session is not enough to switch the second factor off: the code must match the
  // stored secret. A secret still pending from a set-up plays no part.
  if (!ValidateTOTP(*code, *secret, NowOf(deps))) {
    return Unauthorized(c, "Invalid verification code");
  }
  auto cleared = db::UserStore(*deps.db).DisableTOTP(user_id);
  if (!cleared) {
    logging::Default().Error("failed to disable TOTP",
                             {{"user_id", user_id}, {"error", cleared.error().message}});
    return InternalError(c, "Failed to disable two-factor authentication");
  }
  db::RecordAudit(deps.db, AuditEventFrom(deps.db, c, "2fa_disabled", "user", ""));
  logging::Default().Info("2FA disabled", {{"user_id", user_id}});
  c.JSON(200, nlohmann::json{{"message", "Two-factor authentication disabled"}});
}

}  // namespace

// The closure holds its own copy of deps, so the caller's object need not outlive this call. The
// other two makers do the same.
http::HandlerFunc MakeSetup2FA(const Deps& deps) {
  return [deps](http::Context& c) { Setup2FA(c, deps); };
}

http::HandlerFunc MakeVerify2FA(const Deps& deps) {
  return [deps](http::Context& c) { Verify2FA(c, deps); };
}

http::HandlerFunc MakeDisable2FA(const Deps& deps) {
  return [deps](http::Context& c) { Disable2FA(c, deps); };
}

// The enabled flag is not consulted: an account with a stored secret but the flag off still gets
// kValid for a right code.
TOTPCheck checkTOTPCode(const Deps& deps, int64_t user_id, std::string_view code) {
  if (deps.db == nullptr) return TOTPCheck::kUnavailable;
  auto state = db::UserStore(*deps.db).TOTPStateOf(user_id);
  // Two cases meet here. An outer error means the query failed and is logged; an empty inner value
  // means there is no such account and is not.
  if (!state || !state->has_value()) {
    if (!state) {
      logging::Default().Error("reading the TOTP secret failed",
                               {{"user_id", user_id}, {"error", state.error().message}});
    }
    return TOTPCheck::kUnavailable;
  }
  // An account without a secret was read successfully, so this counts as a failed code and not as
  // kUnavailable.
  if ((*state)->secret.empty()) return TOTPCheck::kInvalid;
  auto secret = deps.cipher != nullptr
                    ? deps.cipher->Decrypt((*state)->secret)
                    : std::expected<std::string, crypto::SecretError>((*state)->secret);
  // Kept apart from kInvalid, so that a caller can tell a secret that will not open from a wrong
  // code.
  if (!secret) {
    logging::Default().Error("failed to decrypt TOTP secret",
                             {{"user_id", user_id}, {"error", secret.error().message}});
    return TOTPCheck::kUnavailable;
  }
  return ValidateTOTP(code, *secret, NowOf(deps)) ? TOTPCheck::kValid : TOTPCheck::kInvalid;
}

}  // namespace qv::api
