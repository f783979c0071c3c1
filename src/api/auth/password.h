// Password hashing with bcrypt (libxcrypt): the hash stored in the password_hash column of
// users and the check of a login password against it.
//
//   auto hash = qv::api::HashPassword(password);            // "$2a$10$..."
//   if (!hash) return qv::api::InternalError(c, "Failed to hash password");
//   if (!qv::api::CheckPassword(password, stored)) ...       // refuse
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::api {

// kBcryptCost is the work factor of new hashes.
inline constexpr int kBcryptCost = 10;

// kBcryptPrefix is the version prefix of new hashes. "$2a$" and "$2b$" compute the same hash
// for every password this module accepts; "$2a$" is the form the stored rows use.
inline constexpr std::string_view kBcryptPrefix = "$2a$";

// kBcryptMaxPasswordBytes is the longest password bcrypt takes whole. Longer passwords are
// refused rather than cut short.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// PasswordHashError says why a password was not hashed.
enum class PasswordHashError {
  kTooLong,  // more than kBcryptMaxPasswordBytes bytes
  kNulByte,  // holds a NUL byte, which the C interface would cut the password at
  kBadCost,  // cost outside 4..31
  kSalt,     // the random salt could not be drawn
  kHashing,  // crypt_r failed
};

// PasswordHashErrorText is a short description for logs (never holds the password).
std::string_view PasswordHashErrorText(PasswordHashError error);

// HashPassword returns the bcrypt hash of `password` with a fresh random salt, in modular-crypt
// form kBcryptPrefix + two-digit cost + "$" + 53 characters. Thread-safe.
[[nodiscard]] std::expected<std::string, PasswordHashError> HashPassword(std::string_view password,
                                                                         int cost = kBcryptCost);

// CheckPassword tells whether `password` matches the bcrypt hash `hash` ("$2a$", "$2b$" or
// "$2y$"; any other scheme, a malformed hash, a password over kBcryptMaxPasswordBytes bytes or
// one holding a NUL byte never matches). The final comparison takes constant time.
// Thread-safe.
[[nodiscard]] bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace qv::api
