// The users table's store and its row mapping.
#include "db/users.h"

#include <string>

namespace qv::db {
namespace {

// kAccountColumns is the column list that AccountFromRow reads, in its order.
constexpr std::string_view kAccountColumns =
    "SELECT id, username, email, avatar_url, role, COALESCE(password_hash, ''), google_id, "
    "COALESCE(totp_enabled, 0), role IS NULL FROM users WHERE ";

// The indexes are positions in kAccountColumns, so the two change together. Role is selected
// without COALESCE and reads "" for NULL; the separate "role IS NULL" column at index 8 is what
// keeps a NULL role apart from an empty one.
UserAccount AccountFromRow(const Row& r) {
  UserAccount a;
  a.user.ID = r.Int(0);
  a.user.Username = r.Text(1);
  a.user.Email = r.Text(2);
  a.user.AvatarURL = r.Text(3);
  a.user.Role = r.Text(4);
  a.password_hash = r.Text(5);
  a.user.GoogleID = r.Text(6);
  // The flag is derived, not stored: an account with both a password and a Google id still counts
  // as OAuth.
  a.user.IsOAuth = !a.user.GoogleID.empty();
  a.user.TOTPEnabled = r.Int(7) != 0;
  a.role_null = r.Int(8) != 0;
  return a;
}

}  // namespace

std::expected<int64_t, Error> UserStore::Count() const {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM users");
  if (!row) return std::unexpected(row.error());
  // COUNT(*) yields one row even for an empty table, so a missing row is reported as an error and
  // not as a count of 0.
  if (!row->has_value()) return std::unexpected(Error{"no result from user count"});
  return (*row)->Int(0);
}

// The shared lookup behind the three Find methods. The condition is joined to the SQL text, so it
// must be fixed text with exactly one placeholder, such as "id = ?"; the caller's value travels
// separately as the bound key.
std::expected<std::optional<UserAccount>, Error> UserStore::FindOne(std::string_view where,
                                                                    const Value& key) const {
  auto row = db_.QueryRow(std::string(kAccountColumns) + std::string(where), {key});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<UserAccount>();
  return AccountFromRow(**row);
}

std::expected<std::optional<UserAccount>, Error> UserStore::FindByID(int64_t id) const {
  return FindOne("id = ?", Value(id));
}

std::expected<std::optional<UserAccount>, Error> UserStore::FindByUsername(
    std::string_view username) const {
  return FindOne("username = ?", Value(username));
}

std::expected<std::optional<std::string>, Error> UserStore::RoleOf(int64_t id) const {
  auto row = db_.QueryRow("SELECT role FROM users WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  // NULL is tested before the text is read, because Text would give "" and a NULL role could no
  // longer be told from an empty one.
  if (!row->has_value() || (*row)->IsNull(0)) return std::optional<std::string>();
  return (*row)->Text(0);
}

std::expected<std::optional<std::string>, Error> UserStore::UsernameOf(int64_t id) const {
  auto row = db_.QueryRow("SELECT username FROM users WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<std::string>();
  return (*row)->Text(0);
}

// COALESCE leaves three outcomes for the caller: nullopt for no account, "" for an account without
// a hash, and the hash itself.
std::expected<std::optional<std::string>, Error> UserStore::PasswordHashOf(int64_t id) const {
  auto row = db_.QueryRow("SELECT COALESCE(password_hash, '') FROM users WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<std::string>();
  return (*row)->Text(0);
}

std::expected<std::optional<UserAccount>, Error> UserStore::FindByGoogleID(
    std::string_view google_id) const {
  return FindOne("google_id = ?", Value(google_id));
}

std::expected<void, Error> UserStore::RefreshGoogleProfile(std::string_view google_id,
                                                           std::string_view email,
                                                           std::string_view avatar_url) const {
  // An unknown google_id matches no row and still returns success; the number of changed rows is
  // not passed on.
  auto done = db_.Exec("UPDATE users SET email = ?, avatar_url = ? WHERE google_id = ?",
                       {email, avatar_url, google_id});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::pair<int64_t, std::string>, UserStore::GoogleCreateError>
UserStore::CreateGoogleUser(const GoogleAccount& account,
                            const std::function<std::string(int64_t count)>& role_for) const {
  // Both halves are filled in by the callback through its reference capture, and the pair is
  // returned only once the whole transaction has succeeded.
  std::pair<int64_t, std::string> made;
  // Set only in the count branch, so a failure at another step of the transaction is reported with
  // counting false.
  bool counting = false;
  auto done = db_.Transaction([&](Tx& tx) -> std::expected<void, Error> {
    auto row = tx.QueryRow("SELECT COUNT(*) FROM users");
    if (!row || !row->has_value()) {
      counting = true;
      // A row result that holds a value here means the query ran but gave no row, so there is no
      // database error to forward and one is made.
      return std::unexpected(row ? Error{"no result from user count"} : row.error());
    }
    // The role is chosen while the transaction is open and from the count before the insert: on an
    // empty table role_for receives 0, with three accounts it receives 3.
    made.second = role_for((*row)->Int(0));
    auto inserted = tx.Exec(
        "INSERT INTO users (username, google_id, email, avatar_url, role) VALUES (?, ?, ?, ?, ?)",
        {account.username, account.google_id, account.email, account.avatar_url, made.second});
    if (!inserted) return std::unexpected(inserted.error());
    made.first = inserted->last_insert_id;
    return {};
  });
  if (!done) return std::unexpected(GoogleCreateError{counting, done.error()});
  return made;
}

std::expected<std::optional<int64_t>, Error> UserStore::CreateFirstAdmin(
    std::string_view username, std::string_view password_hash) const {
  // The SELECT produces one row of values when users is empty and none otherwise, so the check and
  // the insert cannot be separated by another writer.
  auto inserted = db_.Exec(
      "INSERT INTO users (username, password_hash, role) "
      "SELECT ?, ?, 'admin' WHERE NOT EXISTS (SELECT 1 FROM users)",
      {username, password_hash});
  if (!inserted) return std::unexpected(inserted.error());
  // This test must come before the id is used: SQLite keeps the last insert id of an earlier
  // insert on the connection, so after an insert of no rows it could name an unrelated account.
  if (inserted->changes == 0) return std::optional<int64_t>();
  return inserted->last_insert_id;
}

std::expected<std::vector<models::User>, Error> UserStore::ListUsers() const {
  auto rows = db_.Query("SELECT id, username, email, avatar_url, role FROM users ORDER BY id");
  if (!rows) return std::unexpected(rows.error());
  std::vector<models::User> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    models::User u;
    u.ID = r.Int(0);
    u.Username = r.Text(1);
    u.Email = r.Text(2);
    u.AvatarURL = r.Text(3);
    u.Role = r.Text(4);
    out.push_back(std::move(u));
  }
  return out;
}

std::expected<int64_t, Error> UserStore::CountAdmins() const {
  // The comparison is exact: a NULL role or one in another letter case, such as "Admin", is not
  // counted.
  auto row = db_.QueryRow("SELECT COUNT(*) FROM users WHERE role = 'admin'");
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::unexpected(Error{"no result from admin count"});
  return (*row)->Int(0);
}

// The last-administrator guard of the two writes below: true for the row of the only
// administrator. The count is taken inside the same statement, so no other write can come
// between the check and the change.
#define QV_LAST_ADMIN_GUARD \
  "(IFNULL(role, '') = 'admin' AND (SELECT COUNT(*) FROM users WHERE role = 'admin') <= 1)"

std::expected<int64_t, Error> UserStore::SetRoleKeepingAnAdmin(int64_t id,
                                                               std::string_view role) const {
  // The role is bound twice, first as the new value and last for the test against 'admin'. With
  // one administrator, changing that row to "user" makes both parts of the inner condition true,
  // NOT turns it false and 0 rows change. With two administrators the count is 2, the guard is
  // false and the row changes. Setting "admin" again on the last one passes, because the first
  // part is false.
  auto updated = db_.Exec(
      "UPDATE users SET role = ? WHERE id = ? AND NOT (? <> 'admin' AND " QV_LAST_ADMIN_GUARD ")",
      {role, id, role});
  if (!updated) return std::unexpected(updated.error());
  return updated->changes;
}

std::expected<int64_t, Error> UserStore::DeleteKeepingAnAdmin(int64_t id) const {
  // The guard's IFNULL matters here: with a NULL role and a single administrator, a plain
  // comparison would make the whole condition NULL, and an account that is no administrator could
  // not be deleted.
  auto deleted = db_.Exec("DELETE FROM users WHERE id = ? AND NOT " QV_LAST_ADMIN_GUARD, {id});
  if (!deleted) return std::unexpected(deleted.error());
  return deleted->changes;
}

#undef QV_LAST_ADMIN_GUARD

std::expected<std::optional<UserStore::TOTPState>, Error> UserStore::TOTPStateOf(int64_t id) const {
  auto row = db_.QueryRow(
      "SELECT COALESCE(totp_secret, ''), COALESCE(totp_enabled, 0) FROM users WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<TOTPState>();
  return TOTPState{(*row)->Text(0), (*row)->Int(1) != 0};
}

std::expected<void, Error> UserStore::EnableTOTP(int64_t id, std::string_view stored_secret) const {
  // Secret and flag change in one statement, so no reader can see the flag set beside the previous
  // secret.
  auto updated = db_.Exec("UPDATE users SET totp_secret = ?, totp_enabled = 1 WHERE id = ?",
                          {stored_secret, id});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

std::expected<void, Error> UserStore::DisableTOTP(int64_t id) const {
  // The secret becomes empty text, not NULL; TOTPStateOf reads both as "".
  auto updated = db_.Exec("UPDATE users SET totp_secret = '', totp_enabled = 0 WHERE id = ?", {id});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

std::expected<void, Error> UserStore::UpdateEmail(int64_t id, std::string_view email) const {
  auto updated = db_.Exec("UPDATE users SET email = ? WHERE id = ?", {email, id});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace qv::db
