// The active-session list and revocation handlers.
#include "api/auth/active_sessions.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "api/auth/session_key.h"
#include "api/auth/session_token.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "db/active_sessions.h"
#include "db/database.h"
#include "db/session_store.h"

namespace qv::api {
namespace {

// Shared by the short form and by RevokeSession's minimum length. The two must agree, or
// identifiers copied from the list could be refused.
constexpr size_t kShortIDLength = 8;
constexpr std::string_view kEllipsis = "...";

// The fallback clock is static so that the returned reference stays valid after the call.
const base::Clock& ClockOf(const SessionKey* key) {
  static const base::SystemClock kSystemClock;
  return key != nullptr ? key->Clock() : kSystemClock;
}

// CurrentJTI is the "jti" of the request's own token, "" when there is none or it is not text.
std::string CurrentJTI(const SessionKey* key, http::Context& c) {
  // Every failure here gives "", which only leaves the list without a marked row; it does not fail
  // the request.
  if (key == nullptr) return "";
  auto session = resolveSessionToken(*key, c);
  if (!session) return "";
  auto it = session->claims.find("jti");
  if (it == session->claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void ListActiveSessions(http::Context& c, db::Database* db, const SessionKey* key) {
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Unauthorized");
  if (db == nullptr) return InternalError(c, "Failed to query sessions");
  db::ActiveSessionStore store(*db);

  (void)store.PurgeExpired(base::FormatRFC3339Local(ClockOf(key).Now()));
  auto rows = store.ListForUser(*user_id);
  if (!rows) return InternalError(c, "Failed to query sessions");

  const std::string current = CurrentJTI(key, c);
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const db::ActiveSession& s : *rows) {
    // The current session is found by comparing full ids, since two ids may share their first
    // eight characters. The empty check keeps a request without a readable "jti" from matching a
    // row whose id is empty.
    sessions.push_back({{"jti", shortSessionID(s.jti)},
                        {"ip_address", s.ip_address},
                        {"user_agent", s.user_agent},
                        {"expires_at", s.expires_at},
                        {"last_active", s.last_active},
                        {"is_current", !current.empty() && s.jti == current}});
  }
  // The count is taken before the array is moved into the answer; afterwards `sessions` would no
  // longer hold the rows.
  const size_t count = sessions.size();
  c.JSON(200, nlohmann::ordered_json{{"sessions", std::move(sessions)}, {"count", count}});
}

void RevokeSession(http::Context& c, db::Database* db, db::SessionStore* revocations,
                   const SessionKey* key) {
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Unauthorized");
  std::string prefix = c.Param("jti");
  if (prefix.size() < kShortIDLength) return BadRequest(c, "Invalid session identifier");
  // "0123abcd..." becomes "0123abcd", while a full id passes unchanged. The suffix test guarantees
  // three characters, so the subtraction cannot wrap.
  if (prefix.ends_with(kEllipsis)) prefix.resize(prefix.size() - kEllipsis.size());

  // Without a database the answer is the same 404 as for an unknown session, unlike the list,
  // which answers 500.
  if (db == nullptr) return NotFoundError(c, "Session not found");
  db::ActiveSessionStore store(*db);
  auto found = store.FindByPrefix(prefix, *user_id);
  if (!found || !found->has_value()) return NotFoundError(c, "Session not found");
  const db::ActiveSessionStore::Found& row = **found;

  // Revocation uses the stored row's full id, not the prefix. If the expiry cannot be parsed or
  // there is no revocation store, this step is skipped and the row is still deleted.
  if (auto expires = base::ParseRFC3339(row.expires_at); expires && revocations != nullptr) {
    const auto left = expires->time - ClockOf(key).Now();
    // A token at or past its expiry needs no entry, and the check keeps a zero or negative
    // lifetime from reaching the store.
    if (left > std::chrono::nanoseconds::zero()) {
      (void)revocations->RevokeToken(row.jti, std::chrono::duration_cast<db::RedisDuration>(left));
    }
  }
  (void)store.Delete(row.jti);
  c.JSON(200, nlohmann::json{{"message", "Session revoked"}});
}

}  // namespace

std::string shortSessionID(std::string_view jti) {
  // An id of nine characters, "abcdefghi", becomes "abcdefgh...", while one of exactly eight stays
  // whole and gets no dots.
  if (jti.size() <= kShortIDLength) return std::string(jti);
  return std::string(jti.substr(0, kShortIDLength)) + std::string(kEllipsis);
}

http::HandlerFunc MakeListActiveSessions(const Deps& deps) {
  return
      [db = deps.db, key = deps.session_key](http::Context& c) { ListActiveSessions(c, db, key); };
}

http::HandlerFunc MakeRevokeSession(const Deps& deps) {
  // The handler copies the pointers, not `deps`, so `deps` may go away after this call, but the
  // database, revocation store and key must outlive the handler.
  return [db = deps.db, sessions = deps.sessions, key = deps.session_key](http::Context& c) {
    RevokeSession(c, db, sessions, key);
  };
}

}  // namespace qv::api
