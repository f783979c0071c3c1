// Time-based one-time passwords for the second factor: new secrets with their authenticator
// URI, and the code check (HMAC-SHA-1, 6 digits, 30-second steps from the Unix epoch, one step
// of tolerance either way), on liboath.
//
//   auto key = qv::api::GenerateTOTPKey("root");   // {secret, otpauth_uri}
//   bool ok = qv::api::ValidateTOTP(code, key->secret, clock.Now());
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qv::api {

// TOTPKey is a new secret: `secret` is 20 random bytes in unpadded RFC 4648 base32 (32
// characters), `otpauth_uri` the authenticator app's URI for it.
struct TOTPKey {
  std::string secret;
  std::string otpauth_uri;
};

// kTOTPIssuer names this system in the URI's label and issuer parameter.
inline constexpr std::string_view kTOTPIssuer = "Quorvelane";

// GenerateTOTPKey makes a new secret for account `username`. The URI is
// "otpauth://totp/Quorvelane:<username>?algorithm=SHA1&digits=6&issuer=Quorvelane&period=30&
// secret=<secret>", the user name percent-encoded as a path segment. Errors: the random source
// or the encoder failed (a text for the log, never holding the secret).
[[nodiscard]] std::expected<TOTPKey, std::string> GenerateTOTPKey(std::string_view username);

// TOTPURI is the URI of GenerateTOTPKey for a given secret.
std::string TOTPURI(std::string_view username, std::string_view secret);

// ValidateTOTP tells whether `code` is the code of base32 `secret` for the step of `now`, the
// step before or the step after. Only exactly six ASCII digits can pass (the library alone
// would take a code's digit count from its length); a secret that does not decode fails.
bool ValidateTOTP(std::string_view code, std::string_view secret,
                  std::chrono::system_clock::time_point now);

}  // namespace qv::api
