// The users table's one store: every read and write of an account row goes through here, with
// one mapping from a row to models::User.
//
//   db::UserStore users(*db);
//   auto account = users.FindByUsername("root");  // expected<optional<UserAccount>, Error>
//   if (account && *account) CheckPassword(pw, (*account)->password_hash);
//
// The store holds a reference to the handle and no state of its own, so it is as cheap to make
// per call as the handle is to pass; every call runs one statement under the handle's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "models/user.h"

namespace qv::db {

// UserAccount is one users row: the record the API shows, and what sign-in needs besides.
struct UserAccount {
  models::User user;          // user.TOTPEnabled is the stored flag
  std::string password_hash;  // "" for an account that signs in with Google only (or NULL)
  bool role_null = false;     // the stored role is NULL (user.Role then reads "")
};

// UserStore reads and writes the users table on one handle.
class UserStore {
 public:
  explicit UserStore(Database& db) : db_(db) {}

  // Count returns the number of accounts.
  [[nodiscard]] std::expected<int64_t, Error> Count() const;

  // FindByID and FindByUsername return the account with exactly that id or user name (the
  // name compared as stored, letter case included); nullopt when there is none.
  [[nodiscard]] std::expected<std::optional<UserAccount>, Error> FindByID(int64_t id) const;
  [[nodiscard]] std::expected<std::optional<UserAccount>, Error> FindByUsername(
      std::string_view username) const;

  // RoleOf returns the account's role; nullopt when the account is gone or its role is NULL.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> RoleOf(int64_t id) const;

  // UsernameOf returns the account's user name; nullopt when the account is gone.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> UsernameOf(int64_t id) const;

  // PasswordHashOf returns the account's bcrypt hash, "" when it has none (a Google-only
  // account); nullopt when the account is gone.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> PasswordHashOf(int64_t id) const;

  // FindByGoogleID returns the account linked to Google account `google_id`; nullopt when
  // there is none.
  [[nodiscard]] std::expected<std::optional<UserAccount>, Error> FindByGoogleID(
      std::string_view google_id) const;

  // RefreshGoogleProfile sets email and avatar_url of the account linked to `google_id`.
  [[nodiscard]] std::expected<void, Error> RefreshGoogleProfile(std::string_view google_id,
                                                                std::string_view email,
                                                                std::string_view avatar_url) const;

  // GoogleAccount is what a first Google sign-in stores.
  struct GoogleAccount {
    std::string username;
    std::string google_id;
    std::string email;
    std::string avatar_url;
  };
  // GoogleCreateError tells which step of CreateGoogleUser failed.
  struct GoogleCreateError {
    bool counting = false;  // the count failed (else the insert did)
    Error error;
  };
  // CreateGoogleUser counts the accounts and inserts `account` (no password) in one
  // transaction; the role is role_for(count). Two first sign-ins on an empty table therefore
  // see counts 0 and 1. Returns the new id and the role given.
  [[nodiscard]] std::expected<std::pair<int64_t, std::string>, GoogleCreateError> CreateGoogleUser(
      const GoogleAccount& account,
      const std::function<std::string(int64_t count)>& role_for) const;

  // CreateFirstAdmin adds an administrator only while the table is empty, in one statement, so
  // of two racing set-ups exactly one adds a row. Returns the new id, or nullopt when an
  // account already existed (nothing written). An id of 0 means SQLite gave none.
  [[nodiscard]] std::expected<std::optional<int64_t>, Error> CreateFirstAdmin(
      std::string_view username, std::string_view password_hash) const;

  // ListUsers returns every account, ascending ids, with only id, username, email, avatar_url
  // and role read (NULL texts as ""): IsOAuth and TOTPEnabled are always false here.
  [[nodiscard]] std::expected<std::vector<models::User>, Error> ListUsers() const;

  // CountAdmins returns the number of accounts whose role is "admin".
  [[nodiscard]] std::expected<int64_t, Error> CountAdmins() const;

  // SetRoleKeepingAnAdmin sets the account's role in one statement that changes nothing when
  // the change would take the role from the last administrator, so two racing demotions
  // cannot leave none. Returns the number of rows changed: 0 for an unknown id or a refused
  // demotion (tell them apart with RoleOf).
  [[nodiscard]] std::expected<int64_t, Error> SetRoleKeepingAnAdmin(int64_t id,
                                                                    std::string_view role) const;

  // DeleteKeepingAnAdmin deletes the account in one statement that deletes nothing when it is
  // the last administrator. Returns the number of rows deleted (0: unknown id or refused).
  [[nodiscard]] std::expected<int64_t, Error> DeleteKeepingAnAdmin(int64_t id) const;

  // TOTPState is the account's second-factor columns: `secret` in the stored-secret form ("" when
  // not enrolled or NULL), `enabled` the flag (NULL reads false).
  struct TOTPState {
    std::string secret;
    bool enabled = false;
  };
  // TOTPStateOf returns the account's second-factor columns; nullopt when the account is gone.
  [[nodiscard]] std::expected<std::optional<TOTPState>, Error> TOTPStateOf(int64_t id) const;

  // EnableTOTP stores `stored_secret` (already in the stored-secret form) and sets the flag;
  // DisableTOTP empties the secret and clears the flag. Unknown ids change nothing.
  [[nodiscard]] std::expected<void, Error> EnableTOTP(int64_t id,
                                                      std::string_view stored_secret) const;
  [[nodiscard]] std::expected<void, Error> DisableTOTP(int64_t id) const;

  // UpdateEmail sets the account's e-mail address (no row changed when the id is unknown).
  [[nodiscard]] std::expected<void, Error> UpdateEmail(int64_t id, std::string_view email) const;

 private:
  std::expected<std::optional<UserAccount>, Error> FindOne(std::string_view where,
                                                           const Value& key) const;
  Database& db_;
};

}  // namespace qv::db
