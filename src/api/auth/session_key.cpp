// The session signing key, loaded once from JWT_SECRET.
#include "api/auth/session_key.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "config/settings.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// KeyState is the outcome of the one read of JWT_SECRET; an empty key means "not set".
struct KeyState {
  std::string key;
};

std::mutex jwtSecretOnce;                  // guards the first load and test resets
std::atomic<const KeyState*> jwtSecret{};  // published once; read without the lock

// Retired holds the states a test reset replaced, so views handed out earlier stay valid.
std::vector<std::unique_ptr<const KeyState>>& Retired() {
  static auto* retired = new std::vector<std::unique_ptr<const KeyState>>();
  return *retired;
}

const KeyState* Load() {
  const KeyState* state = jwtSecret.load(std::memory_order_acquire);
  if (state != nullptr) return state;
  std::lock_guard<std::mutex> lock(jwtSecretOnce);
  state = jwtSecret.load(std::memory_order_relaxed);
  if (state == nullptr) {
    auto* fresh = new KeyState;
    fresh->key = config::JWTSecret();
    state = fresh;
    jwtSecret.store(state, std::memory_order_release);
  }
  return state;
}

}  // namespace

SessionError errUnauthorizedSession() {
  return SessionError{SessionError::Kind::kUnauthorized, std::string(kUnauthorizedSessionMessage)};
}

std::expected<std::string_view, SessionError> getJWTSecret() {
  const KeyState* state = Load();
  if (state->key.empty()) {
    logging::Default().Error(
        "JWT_SECRET environment variable is not set; session tokens cannot be signed or checked");
    return std::unexpected(
        SessionError{SessionError::Kind::kNoSigningKey, "session signing key is not configured"});
  }
  return std::string_view(state->key);
}

void ResetJWTSecretForTest() {
  std::lock_guard<std::mutex> lock(jwtSecretOnce);
  const KeyState* old = jwtSecret.exchange(nullptr, std::memory_order_acq_rel);
  if (old != nullptr) Retired().emplace_back(old);
}

}  // namespace qv::api
