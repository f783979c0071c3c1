// The session signing key: the bytes of JWT_SECRET, read once at the first token operation and
// kept for the life of the process. There is no built-in key; without one every attempt to sign
// or check a session token fails (the caller answers 500) while the server keeps serving.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::api {

// SessionError is a failed session-token operation; `kind` decides the answer, `message` is
// for logs and is never a secret.
struct SessionError {
  enum class Kind {
    kUnauthorized,  // no token, or a token that fails a check ("unauthorized session")
    kNoSigningKey,  // JWT_SECRET was empty or unset at its first use
    kSigning,       // the signing library refused (only from createStandardJWT)
    kRandom,        // the secure random source failed while drawing the token id
  };
  Kind kind = Kind::kUnauthorized;
  std::string message;
};

// kUnauthorizedSessionMessage is the text of errUnauthorizedSession.
inline constexpr std::string_view kUnauthorizedSessionMessage = "unauthorized session";

// errUnauthorizedSession is the error of token resolution and validation for every token that
// is missing or fails a check.
SessionError errUnauthorizedSession();

// getJWTSecret returns the session signing key. The first call (of any thread; concurrent first
// calls read the environment exactly once) reads JWT_SECRET; later calls return the same
// answer without a lock. When the value was empty or unset, every call logs one ERROR record
// and fails with kNoSigningKey. The view stays valid for the life of the process.
[[nodiscard]] std::expected<std::string_view, SessionError> getJWTSecret();

// ResetJWTSecretForTest forgets the loaded key so that the next getJWTSecret reads JWT_SECRET
// again. Tests only; no token operation may be running.
void ResetJWTSecretForTest();

}  // namespace qv::api
