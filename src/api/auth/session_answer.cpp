// The session answer with the two-factor flag.
#include "api/auth/session_answer.h"

#include "api/errors.h"
#include "api/auth/session_token.h"
#include "db/database.h"
#include "models/user.h"

namespace qv::api {

void GetSession(http::Context& c) {
  auto session = resolveSessionToken(c);
  if (!session) return Unauthorized(c, "Unauthorized");
  auto user_id = sessionUserID(session->claims);
  if (!user_id) return Unauthorized(c, "Invalid token claims");

  db::Database* db = db::DB();
  if (db == nullptr) return Unauthorized(c, "User not found");
  auto row = db->QueryRow(
      "SELECT id, username, email, avatar_url, role, google_id, COALESCE(totp_enabled, 0) "
      "FROM users WHERE id = ?",
      {*user_id});
  if (!row || !row->has_value()) return Unauthorized(c, "User not found");
  const db::Row& r = **row;
  models::User user;
  user.ID = r.Int(0);
  user.Username = r.Text(1);
  user.Email = r.Text(2);
  user.AvatarURL = r.Text(3);
  user.Role = r.Text(4);
  user.GoogleID = r.Text(5);
  user.IsOAuth = !user.GoogleID.empty();
  user.TOTPEnabled = r.Int(6) != 0;
  c.JSON(200, user.ToJSON());
}

}  // namespace qv::api
