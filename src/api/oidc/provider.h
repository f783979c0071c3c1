// The OpenID Connect provider's shared state: its one RSA signing key (read from a PEM file or
// made at start-up), the key id, the signing and checking of the provider's own tokens, the
// published key, and the nonces that wait beside unexchanged authorization codes.
//
//   auto provider = OIDCProvider::LoadOrGenerate(OIDCProvider::KeyPath());  // once, at start-up
//   auto token = provider->Sign(claims);          // RS256, header kid = provider->KeyID()
//   auto claims = provider->Verify(token_text);   // RS256/384/512 under this key, exp/nbf
//
// The App owns the provider and hands it to the handlers through Deps::oidc. The key never
// changes after start-up; the nonce memo has its own lock. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qv::api {

class OIDCProvider {
 public:
  // KeyPath is where the key lives: OIDC_KEY_PATH when set and not empty, else "data/oidc_rsa.pem"
  // beside the running executable. When the executable's path cannot be read it logs WARN
  // "OIDC: failed to resolve executable path, using CWD fallback" (attribute error) and
  // answers the relative "data/oidc_rsa.pem".
  static std::string KeyPath();

  // LoadOrGenerate reads the first PEM block of the file at `path` (whatever its type) as a
  // PKCS#1 RSA private key: INFO "OIDC key loaded" (path, kid). Failing that (no file, no block,
  // another kind of key), it makes a new 2048-bit key, creates the file's directory (and
  // parents) with mode 0700 and writes the key as one "RSA PRIVATE KEY" block to a file it
  // creates exclusively with mode 0600: INFO "OIDC key generated" (path, kid). A file that
  // cannot be created (one already there but unusable is left alone for the operator) gives
  // WARN "OIDC: failed to persist RSA key" (error): the key serves this run only. When no key
  // can be made: ERROR "OIDC: failed to generate RSA key" (error) and a provider without a
  // key. Never null.
  static std::unique_ptr<OIDCProvider> LoadOrGenerate(
      const std::string& path, const base::Clock& clock = base::SystemClock::Instance());

  // WithoutKey is a provider that has no key (its key set answers 503, nothing verifies).
  static std::unique_ptr<OIDCProvider> WithoutKey(
      const base::Clock& clock = base::SystemClock::Instance());

  // FromPEM is a provider with the key of `pem` (as LoadOrGenerate reads a file); nullptr when
  // the text holds no PKCS#1 RSA private key. For tests and tools.
  static std::unique_ptr<OIDCProvider> FromPEM(
      std::string_view pem, const base::Clock& clock = base::SystemClock::Instance());

  ~OIDCProvider();
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  bool HasKey() const { return key_ != nullptr; }
  // KeyID is the first 8 bytes of SHA-256 over the PKCS#1 DER of the public key, as 16
  // lower-case hex characters; "" without a key.
  const std::string& KeyID() const { return kid_; }
  const base::Clock& Clock() const { return *clock_; }

  // Sign makes a compact RS256 token of `claims` with header {"alg","kid","typ":"JWT"}.
  // Fails without a key or when OpenSSL refuses.
  [[nodiscard]] std::expected<std::string, std::string> Sign(
      const nlohmann::ordered_json& claims) const;

  // Verify checks a compact token against the public half of the key and answers its claims.
  // The header's "alg" is read first: only RS256, RS384 and RS512 go on to the signature
  // ("unexpected signing method: <alg>" otherwise). The claims must be an object; "exp", when
  // present, a number after the clock's now and "nbf", when present, a number not after it (no
  // leeway). Fails for everything without a key.
  [[nodiscard]] std::expected<nlohmann::json, std::string> Verify(std::string_view token) const;

  // JWK is the published public key: kty, use, kid, alg, n, e (base64url, no padding); null
  // without a key.
  nlohmann::json JWK() const;

  // PEM is the key as written to its file (one "RSA PRIVATE KEY" block); "" without a key.
  std::string PEM() const;

  // RememberNonce keeps the relying party's nonce for the code whose digest is `code_key`
  // until `expires`; TakeNonce hands it out once (nullopt when none, or past its expiry).
  // Expired entries are dropped as new ones arrive, and the memo holds at most kMaxNonces
  // (the oldest expiry goes first). A nonce longer than kMaxNonceBytes is not kept. A nonce
  // that is not kept only costs that sign-in: its id token comes without the claim, which the
  // relying party refuses.
  static constexpr size_t kMaxNonces = 10000;
  static constexpr size_t kMaxNonceBytes = 255;
  void RememberNonce(const std::string& code_key, std::string nonce,
                     std::chrono::system_clock::time_point expires);
  std::optional<std::string> TakeNonce(const std::string& code_key);

 private:
  OIDCProvider(EVP_PKEY* key, const base::Clock& clock);

  EVP_PKEY* key_;  // owned; null: no key
  std::string kid_;
  const base::Clock* clock_;

  struct Nonce {
    std::string value;
    std::chrono::system_clock::time_point expires;
  };
  std::mutex nonce_mu_;
  std::map<std::string, Nonce, std::less<>> nonces_;
};

// Base64URL writes bytes as unpadded base64url text.
std::string Base64URL(std::string_view bytes);

// SHA256Hex is SHA-256 of `text` as 64 lower-case hex characters.
std::string SHA256Hex(std::string_view text);

}  // namespace qv::api
