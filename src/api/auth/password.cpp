// bcrypt hashing and checking through libxcrypt's reentrant interface.
#include "api/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace qv::api {
namespace {

// kBcryptHashLength is the length of "$2a$10$" + 22 salt + 31 hash characters.
constexpr size_t kBcryptHashLength = 60;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptHashLength) return false;
  const std::string_view prefix = hash.substr(0, 4);
  return prefix == "$2a$" || prefix == "$2b$" || prefix == "$2y$";
}

// Crypt runs crypt_r with a private work area (about 32 KiB, so on the heap). Returns "" when
// libxcrypt reports a failure (NULL or a "*" failure token).
std::string Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

}  // namespace

std::string_view PasswordHashErrorText(PasswordHashError error) {
  switch (error) {
    case PasswordHashError::kTooLong:
      return "password is longer than 72 bytes";
    case PasswordHashError::kNulByte:
      return "password contains a NUL byte";
    case PasswordHashError::kBadCost:
      return "bcrypt cost out of range";
    case PasswordHashError::kSalt:
      return "could not generate a bcrypt salt";
    case PasswordHashError::kHashing:
      return "bcrypt hashing failed";
  }
  return "bcrypt hashing failed";
}

std::expected<std::string, PasswordHashError> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return std::unexpected(PasswordHashError::kTooLong);
  }
  if (HasNul(password)) return std::unexpected(PasswordHashError::kNulByte);
  if (cost < 4 || cost > 31) return std::unexpected(PasswordHashError::kBadCost);

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt draw the salt from the operating system.
  const std::string prefix(kBcryptPrefix);
  if (crypt_gensalt_rn(prefix.c_str(), static_cast<unsigned long>(cost), nullptr, 0, salt,
                       sizeof salt) == nullptr) {
    return std::unexpected(PasswordHashError::kSalt);
  }
  std::string hash = Crypt(std::string(password), salt);
  if (!IsBcryptHash(hash)) return std::unexpected(PasswordHashError::kHashing);
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (password.size() > kBcryptMaxPasswordBytes || HasNul(password)) return false;
  if (!IsBcryptHash(hash) || HasNul(hash)) return false;
  const std::string computed = Crypt(std::string(password), std::string(hash));
  if (computed.size() != hash.size()) return false;
  return CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace qv::api
