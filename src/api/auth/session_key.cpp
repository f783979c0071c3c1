// The session signing key.
#include "api/auth/session_key.h"

#include "config/settings.h"
#include "logging/logger.h"

namespace qv::api {

// Supplies the signing key to the token code: FromEnvironment copies the setting into a
// SessionKey, Get tests for an empty key on each call, and KeyOr turns a null pointer into an
// empty key, so that case fails through Get as well.
SessionError errUnauthorizedSession() {
  return SessionError{SessionError::Kind::kUnauthorized, std::string(kUnauthorizedSessionMessage)};
}

SessionKey SessionKey::FromEnvironment() { return SessionKey(config::JWTSecret()); }

std::expected<std::string_view, SessionError> SessionKey::Get() const {
  if (key_.empty()) {
    logging::Default().Error(
        "JWT_SECRET environment variable is not set; session tokens cannot be signed or checked");
    return std::unexpected(
        SessionError{SessionError::Kind::kNoSigningKey, "session signing key is not configured"});
  }
  return std::string_view(key_);
}

const SessionKey& KeyOr(const SessionKey* key) {
  // Static because a reference to it is returned.
  static const SessionKey kNone{std::string()};  // immutable: refuses every token
  return key != nullptr ? *key : kNone;
}

}  // namespace qv::api
