// Two-factor enrolment of the signed-in user: a new secret kept pending for five minutes, its
// confirmation with a code (the secret is then stored sealed under the master key and the
// account's flag set), and disabling with a current code. Enabling and disabling are audited.
// The login paths check codes with checkTOTPCode.
//
//   GET  /auth/user/2fa/setup     Setup2FA
//   POST /auth/user/2fa/verify    Verify2FA {"code"}
//   POST /auth/user/2fa/disable   Disable2FA {"code"}
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kPending2FALifetime is how long a set-up's secret waits for its confirmation.
inline constexpr std::chrono::seconds kPending2FALifetime{300};

// MakeSetup2FA makes Setup2FA over deps.db and deps.sessions (the pending store). In order:
//   the account cannot be read (no user_id, no database or no row)
//                                        500 INTERNAL_ERROR "Failed to query user"
//   already enabled                      409 CONFLICT "Two-factor authentication is already
//   enabled" key generation fails (ERROR "TOTP key generation failed" with user_id, error)
//                                        500 INTERNAL_ERROR "Failed to generate TOTP key"
//   the pending store refuses (ERROR "failed to store pending 2FA secret" with user_id, error)
//                                        500 INTERNAL_ERROR "Failed to initiate 2FA setup"
//   else INFO "2FA setup initiated" (user_id) and 200 {"otpauth_uri", "secret"}; the secret
//   replaces any earlier pending one.
http::HandlerFunc MakeSetup2FA(const Deps& deps);

// MakeVerify2FA makes Verify2FA over deps.db, deps.sessions, deps.cipher and the clock of
// deps.session_key. In order:
//   body without a non-empty text "code"  400 VALIDATION_ERROR "A 6-digit code is required"
//   nothing pending (never set up, or expired)
//                                        400 VALIDATION_ERROR
//                                        "No pending 2FA enrollment found. Please initiate setup
//                                        again."
//   the code is not valid for the pending secret (it stays pending)
//                                        401 UNAUTHORIZED "Invalid verification code"
//   sealing fails (ERROR "failed to encrypt TOTP secret")
//                                        500 INTERNAL_ERROR "Failed to secure TOTP secret"
//   the update fails (ERROR "failed to persist TOTP enrollment")
//                                        500 INTERNAL_ERROR "Failed to enable two-factor
//                                        authentication"
//   else the pending secret is dropped, the audit entry "2fa_enabled" written, INFO "2FA enabled
//   successfully" logged and 200 {"message": "Two-factor authentication enabled"}.
http::HandlerFunc MakeVerify2FA(const Deps& deps);

// MakeDisable2FA makes Disable2FA over deps.db, deps.cipher and the clock of deps.session_key.
// In order:
//   body without a non-empty text "code"  400 VALIDATION_ERROR "A 6-digit code is required"
//   the account cannot be read           500 INTERNAL_ERROR "Failed to query user"
//   not enabled, or no stored secret     400 VALIDATION_ERROR "Two-factor authentication is not
//   enabled" opening the secret fails (ERROR "failed to decrypt TOTP secret")
//                                        500 INTERNAL_ERROR "Failed to verify TOTP secret"
//   the code is not valid                401 UNAUTHORIZED "Invalid verification code"
//   the update fails (ERROR "failed to disable TOTP")
//                                        500 INTERNAL_ERROR "Failed to disable two-factor
//                                        authentication"
//   else the audit entry "2fa_disabled", INFO "2FA disabled" and
//   200 {"message": "Two-factor authentication disabled"}.
http::HandlerFunc MakeDisable2FA(const Deps& deps);

// TOTPCheck is the outcome of checkTOTPCode.
enum class TOTPCheck { kValid, kInvalid, kUnavailable };

// checkTOTPCode checks `code` against the stored secret of account `user_id` at the time of
// deps.session_key's clock: kValid, kInvalid (wrong code, no secret stored), or kUnavailable
// (the account or its secret could not be read or opened; logged). Used by the login paths.
TOTPCheck checkTOTPCode(const Deps& deps, int64_t user_id, std::string_view code);

}  // namespace qv::api
