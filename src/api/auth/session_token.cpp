// Issuing, checking, resolving and revoking session tokens.
#include "api/auth/session_token.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "api/auth/session_cookie.h"
#include "api/auth/session_record.h"
#include "api/middleware/client_fingerprint.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "db/session_store.h"

namespace qv::api {
namespace {

using Kind = SessionError::Kind;

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

std::unexpected<SessionError> Unauthorized() { return std::unexpected(errUnauthorizedSession()); }

// HeaderHMAC returns the digest of the HMAC-SHA2 algorithm that the token's header names in
// "alg" (HS256, HS384, HS512); null for a header that is not a JSON object or names anything
// else. Checked before any signature work, so no other algorithm ever sees the key. Other
// header members ("typ", "kid", ...) are not looked at.
const EVP_MD* HeaderHMAC(std::string_view header_segment) {
  auto bytes = base::DecodeBase64URL(header_segment);
  if (!bytes) return nullptr;
  auto header = base::ParseJSON(*bytes, nullptr, 8);
  if (!header || !header->is_object()) return nullptr;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return nullptr;
  const auto& name = alg->get_ref<const std::string&>();
  if (name == "HS256") return EVP_sha256();
  if (name == "HS384") return EVP_sha384();
  if (name == "HS512") return EVP_sha512();
  return nullptr;
}

// VerifiedPayload checks a compact token (three base64url segments) signed with HMAC under
// `key` and returns its payload's bytes; nullopt for any other form or a wrong signature. The
// signature is compared in constant time.
std::optional<std::string> VerifiedPayload(std::string_view token, std::string_view key) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const EVP_MD* md = HeaderHMAC(token.substr(0, first));
  if (md == nullptr) return std::nullopt;
  auto signature = base::DecodeBase64URL(token.substr(second + 1));
  auto payload = base::DecodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!signature || !payload) return std::nullopt;

  const std::string_view signed_part = token.substr(0, second);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
           &mac_len) == nullptr) {
    return std::nullopt;
  }
  if (signature->size() != mac_len || CRYPTO_memcmp(signature->data(), mac, mac_len) != 0) {
    return std::nullopt;
  }
  return std::move(*payload);
}

// ToClaimValue copies a parsed value into the claims form: every number becomes a double.
nlohmann::json ToClaimValue(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, x] : v.items()) o[k] = ToClaimValue(x);
      return o;
    }
    case T::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& x : v) a.push_back(ToClaimValue(x));
      return a;
    }
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return v.get<double>();
    case T::string:
      return v.get<std::string>();
    case T::boolean:
      return v.get<bool>();
    default:
      return nullptr;
  }
}

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// ToInt64 truncates `d` toward zero; nullopt when it is not finite or outside int64.
std::optional<int64_t> ToInt64(double d) {
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

// NewUUIDv4 draws a random version-4 UUID in canonical lower-case form.
std::expected<std::string, std::string> NewUUIDv4() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::expected<std::string, std::string> SignHS256(const nlohmann::ordered_json& claims,
                                                  std::string_view key) {
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0 || raw == nullptr) return std::unexpected(std::string("jwt_new failed"));
  JwtPtr jwt(raw);
  if (jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) != 0) {
    return std::unexpected(std::string("setting the signing algorithm failed"));
  }
  if (jwt_add_grants_json(jwt.get(), base::DumpJSON(claims).c_str()) != 0) {
    return std::unexpected(std::string("adding the claims failed"));
  }
  CString out(jwt_encode_str(jwt.get()));
  if (!out) return std::unexpected(std::string("encoding the token failed"));
  return std::string(out.get());
}

// Candidate validates one token found in the request; nullopt when it is empty.
std::optional<std::expected<ResolvedSession, SessionError>> Candidate(const SessionKey& key,
                                                                      std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto claims = validateSessionToken(key, token);
  if (!claims) return std::unexpected(claims.error());
  return ResolvedSession{std::string(token), std::move(*claims)};
}

// BearerToken is the token of an "Authorization" header value: what follows exactly "Bearer "
// (both trimmed); "" for any other form.
std::string_view BearerToken(std::string_view header) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view auth = base::TrimSpace(header);
  if (!auth.starts_with(kBearer)) return {};
  return base::TrimSpace(auth.substr(kBearer.size()));
}

const ResolvedSession* SeenSession(const http::Context& c) {
  const std::any* seen = c.Get(kResolvedSessionKey);
  if (seen == nullptr) return nullptr;
  const auto* session = std::any_cast<std::shared_ptr<const ResolvedSession>>(seen);
  return session ? session->get() : nullptr;
}

void Remember(http::Context& c, ResolvedSession session) {
  c.Set(std::string(kResolvedSessionKey),
        std::make_shared<const ResolvedSession>(std::move(session)));
}

}  // namespace

std::expected<std::string, SessionError> createStandardJWT(const SessionKey& session_key,
                                                           db::Database* db, int64_t userID,
                                                           http::Context& c) {
  auto key = session_key.Get();
  if (!key) return std::unexpected(key.error());
  auto jti = NewUUIDv4();
  if (!jti) return std::unexpected(SessionError{Kind::kRandom, "token id: " + jti.error()});
  const std::string cfp = clientFingerprint(c);
  const auto issued = session_key.Clock().Now();
  const int64_t now = std::chrono::floor<std::chrono::seconds>(issued.time_since_epoch()).count();

  nlohmann::ordered_json claims;
  claims["user_id"] = userID;
  claims["sub"] = std::to_string(userID);
  claims["iss"] = kSessionIssuer;
  claims["iat"] = now;
  claims["exp"] = now + kSessionLifetimeSeconds;
  claims["jti"] = *jti;
  claims["cfp"] = cfp;

  auto token = SignHS256(claims, *key);
  if (!token) return std::unexpected(SessionError{Kind::kSigning, token.error()});
  recordActiveSessionAt(db, userID, *jti, c, issued);
  return std::move(*token);
}

std::expected<nlohmann::json, SessionError> validateSessionToken(const SessionKey& session_key,
                                                                 std::string_view token) {
  auto key = session_key.Get();
  if (!key) return std::unexpected(key.error());
  if (token.empty() || token.find('\0') != std::string_view::npos) return Unauthorized();
  // Verified here rather than by libjwt, which also refuses a header whose "typ" is not "JWT";
  // a well-signed token is accepted whatever its "typ".
  auto payload = VerifiedPayload(token, *key);
  if (!payload) return Unauthorized();
  auto parsed = base::ParseJSON(*payload);
  if (!parsed || !parsed->is_object()) return Unauthorized();

  const double now = UnixSeconds(session_key.Clock().Now());
  if (auto exp = parsed->find("exp"); exp != parsed->end()) {
    if (!exp->is_number() || !(now < exp->get<double>())) return Unauthorized();
  }
  if (auto nbf = parsed->find("nbf"); nbf != parsed->end()) {
    if (!nbf->is_number() || nbf->get<double>() > now) return Unauthorized();
  }
  return ToClaimValue(*parsed);
}

std::expected<ResolvedSession, SessionError> resolveSessionToken(const SessionKey& key,
                                                                 http::Context& c) {
  // The session gate and the handler after it both ask: the token is checked once per request.
  if (const ResolvedSession* seen = SeenSession(c)) return *seen;
  auto found = findSessionToken(key, c);
  if (found) Remember(c, *found);
  return found;
}

bool bearerSessionValid(const SessionKey& key, http::Context& c) {
  const std::string header = c.GetHeader("Authorization");
  const std::string_view token = BearerToken(header);
  if (token.empty()) return false;
  if (const ResolvedSession* seen = SeenSession(c); seen && seen->token == token) return true;
  auto claims = validateSessionToken(key, token);
  if (!claims) return false;
  Remember(c, ResolvedSession{std::string(token), std::move(*claims)});
  return true;
}

std::expected<ResolvedSession, SessionError> findSessionToken(const SessionKey& key,
                                                              http::Context& c) {
  const std::string header = c.GetHeader("Authorization");
  if (auto found = Candidate(key, BearerToken(header))) {
    if (*found || found->error().kind == Kind::kNoSigningKey) return std::move(*found);
  }
  if (auto cookie = c.Cookie(kSessionCookieName)) {
    if (auto found = Candidate(key, base::TrimSpace(*cookie))) return std::move(*found);
  }
  return Unauthorized();
}

std::optional<int64_t> sessionUserID(const nlohmann::json& claims) {
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find("user_id");
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return ToInt64(it->get<double>());
}

bool revokeSessionToken(const SessionKey& key, db::SessionStore* sessions,
                        const nlohmann::json& claims) {
  if (sessions == nullptr || !claims.is_object()) return false;
  auto jti = claims.find("jti");
  auto exp = claims.find("exp");
  if (jti == claims.end() || !jti->is_string() || exp == claims.end() || !exp->is_number()) {
    return false;
  }
  const double left = exp->get<double>() - UnixSeconds(key.Clock().Now());
  // Capped at a year so the conversion stays in range; our own tokens live 15 minutes.
  if (!(left > 0)) return false;
  const auto lifetime = std::chrono::duration_cast<db::RedisDuration>(
      std::chrono::duration<double>(std::min(left, 86400.0 * 366)));
  (void)sessions->RevokeToken(jti->get_ref<const std::string&>(), lifetime);
  return true;
}

}  // namespace qv::api
