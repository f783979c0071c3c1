// Who is acting: the signed-in caller's id from the request context and the e-mail address that
// decisions are recorded under (the context carries no e-mail address; it is read from the users
// table).
//
//   const std::string by = qv::api::resolveActorEmail(c, db);  // "admin" when unknown
#pragma once

#include <cstdint>
#include <string>

#include "http/context.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::api {

// resolveActorID returns the context's user id when it holds an integer, else 0.
int64_t resolveActorID(const http::Context& c);

// resolveActorEmail returns the e-mail address of the users row of resolveActorID on `db`;
// "admin" when the id is 0, there is no database, the row cannot be read or its e-mail is empty.
std::string resolveActorEmail(const http::Context& c, db::Database* db);

}  // namespace qv::api
