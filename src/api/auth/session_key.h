// The session signing key and the session clock, held by the server's owner and handed to the
// handlers through api::Deps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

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

// SessionKey is the session signing key (the bytes of JWT_SECRET, read once at start-up by the
// server's owner) and the clock that session tokens are issued and checked by. The server never
// changes its key, so it is safe to share between threads. There is no built-in key: an empty one
// makes every attempt to sign or check a session token fail (the caller answers 500) while the
// server keeps serving.
class SessionKey {
 public:
  explicit SessionKey(std::string key, const base::Clock& clock = base::SystemClock::Instance())
      : key_(std::move(key)), clock_(&clock) {}

  // FromEnvironment reads JWT_SECRET now (after the dotenv file was loaded).
  static SessionKey FromEnvironment();

  // Get returns the key. When it is empty, every call logs one ERROR record and fails with
  // kNoSigningKey. The view stays valid as long as the SessionKey.
  [[nodiscard]] std::expected<std::string_view, SessionError> Get() const;

  // Clock is the clock of issue times, expiry checks and revocation lifetimes.
  const base::Clock& Clock() const { return *clock_; }

 private:
  std::string key_;
  const base::Clock* clock_;  // never null
};

// KeyOr returns `key`, or an empty key (every token operation refused) when it is null.
const SessionKey& KeyOr(const SessionKey* key);

}  // namespace qv::api
