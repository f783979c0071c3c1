// The read-back rule for date columns: a text value in a column declared DATE, DATETIME or
// TIMESTAMP is handed to callers in RFC 3339 form, whatever layout it was stored in, so that
// CURRENT_TIMESTAMP defaults ("2026-12-19 09:15:00") and values written by the program
// ("2026-12-19T10:15:00+01:00") read alike.
//
//   const char* decl = sqlite3_column_decltype(stmt, i);
//   if (decl != nullptr && IsTimeDeclType(decl)) text = NormalizeTimeText(text);
#pragma once

#include <string>
#include <string_view>

namespace qv::db {

// NormalizeTimeText rewrites a date-column text by the read-back rule: after one trailing "Z"
// is dropped, the layouts "YYYY-MM-DD HH:MM:SS[.frac]±hh:mm", the same with "T",
// "YYYY-MM-DD HH:MM:SS[.frac]", the same with "T", "YYYY-MM-DD HH:MM", the same with "T", and
// "YYYY-MM-DD" are tried in that order (no zone means UTC). A match is written in RFC 3339 form
// with the fraction of a second only when it is not zero (trailing zeros dropped), "Z" for a
// zero offset, any other offset kept. Text in no layout comes back unchanged.
std::string NormalizeTimeText(std::string_view text);

// IsTimeDeclType tells whether a declared column type (compared without case) is DATE,
// DATETIME or TIMESTAMP.
bool IsTimeDeclType(std::string_view decltype_text);

}  // namespace qv::db
