// The session token: an HS256 JSON Web Token valid for 15 minutes, bound to the client that
// logged in (claim "cfp") and recorded as an active session. Issuing, checking, finding the
// request's token (bearer header first, then the session cookie) and revoking it at logout.
//
// Claims of a token made here: user_id (integer), sub (the id in decimal), iss "quorvelane",
// iat and exp (Unix seconds, exp = iat + 900), jti (random version-4 UUID), cfp (client
// fingerprint).
//
//   auto token = qv::api::createStandardJWT(key, db, user_id, c);     // login / set-up
//   if (!token) return qv::api::InternalError(c, "Failed to create session");
//   qv::api::setSessionCookie(c, *token);
//
//   auto session = qv::api::resolveSessionToken(key, c);             // logout
//   if (session) qv::api::revokeSessionToken(key, deps.sessions, session->claims);
//   qv::api::clearSessionCookie(c);
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/session_key.h"
#include "base/clock.h"
#include "http/context.h"

namespace qv::db {
class Database;
class SessionStore;
}  // namespace qv::db

namespace qv::api {

// kSessionIssuer is the "iss" claim of every session token.
inline constexpr std::string_view kSessionIssuer = "quorvelane";

// createStandardJWT issues a session token for `userID` from request `c`: builds the claims
// above (cfp = clientFingerprint(c), times from key.Clock()), signs them with HS256 under
// `key`, records the active session on `db` (recordActiveSession; a database
// failure there, or no database, is only logged) and returns the compact token. Errors:
// kNoSigningKey (JWT_SECRET unset, ERROR logged), kRandom (the random source failed), kSigning (the
// library refused); nothing is recorded then. Callers answer any error with 500 "INTERNAL_ERROR"
// "Failed to create session".
[[nodiscard]] std::expected<std::string, SessionError> createStandardJWT(const SessionKey& key,
                                                                         db::Database* db,
                                                                         int64_t userID,
                                                                         http::Context& c);

// validateSessionToken checks `token` by itself and returns its claims (an object; every
// number in it as a double). A valid token is a compact JWS whose header names one of HS256,
// HS384, HS512 (checked before the signature; "none", RSA and every other algorithm are
// refused), whose signature verifies under `key`, whose claims are a JSON object, and
// whose "exp", when present, is a number after the current time of key.Clock() (no leeway; exp
// equal to the current second fails) and "nbf", when present, a number not after it. Errors:
// errUnauthorizedSession for every refused token, kNoSigningKey when the key is missing.
[[nodiscard]] std::expected<nlohmann::json, SessionError> validateSessionToken(
    const SessionKey& key, std::string_view token);

// ResolvedSession is the request's valid token and its claims.
struct ResolvedSession {
  std::string token;
  nlohmann::json claims;
};

// resolveSessionToken finds the request's session token: the "Authorization" header, trimmed,
// when it begins with exactly "Bearer " and the rest, trimmed, is non-empty and valid; else the
// "quorvelane_session" cookie, trimmed, when non-empty and valid. Errors:
// errUnauthorizedSession when neither gives a valid token; kNoSigningKey as soon as a candidate
// is found while the key is missing (a request without any candidate never touches the key).
//
// The first valid answer is kept in the request's context (kResolvedSessionKey), and later calls
// during the same request return it without checking the token again: the session gate checks
// it, and handlers behind the gate that call this get the gate's result for free.
[[nodiscard]] std::expected<ResolvedSession, SessionError> resolveSessionToken(
    const SessionKey& key, http::Context& c);

// bearerSessionValid tells whether the request's "Authorization" header carries a valid token
// after exactly "Bearer " (both trimmed). A valid one is kept as the request's session, as
// resolveSessionToken would find it first.
bool bearerSessionValid(const SessionKey& key, http::Context& c);

// findSessionToken is resolveSessionToken without the per-request memory: it always checks.
[[nodiscard]] std::expected<ResolvedSession, SessionError> findSessionToken(
    const SessionKey& key, http::Context& c);

// The context key under which resolveSessionToken keeps the request's valid session
// (std::shared_ptr<const ResolvedSession>).
inline constexpr std::string_view kResolvedSessionKey = "session";

// sessionUserID reads the "user_id" claim: a JSON number truncated toward zero. nullopt when it
// is absent, not a number, or outside the 64-bit integer range.
std::optional<int64_t> sessionUserID(const nlohmann::json& claims);

// revokeSessionToken puts the token of `claims` on the revocation list of `sessions` for the
// time left until its expiry, when its "jti" is text and its "exp" a number that lies in the
// future (logout). The revocation store's error is ignored. Returns whether the token was put
// on the list (never without a store).
bool revokeSessionToken(const SessionKey& key, db::SessionStore* sessions,
                        const nlohmann::json& claims);

}  // namespace qv::api
