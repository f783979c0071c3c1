// The .env file: parsing its KEY=VALUE text and loading it into the process
// environment without replacing variables that are already set.
//
//   # comment
//   export PORT=9090
//   NAME = plain value   # trailing comment
//   LITERAL='kept $as is \n'
//   ESCAPED="line one\nline \"two\""
//   MULTI="first
//   second"
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::config {

// DotenvEntries holds variables in the order of their first appearance.
using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// ParseDotenv reads the text of a .env file. Rules:
//  - blank lines and lines whose first non-blank character is "#" are skipped;
//  - an entry is NAME=VALUE with optional blanks around "=" and an optional
//    leading "export "; NAME is letters, digits, "_" and ".", not starting
//    with a digit;
//  - a single-quoted value is taken literally, a double-quoted value turns
//    \n \r \t \" \\ \$ into their characters (other backslashes stay as they
//    are); both may span lines, and only blanks or a "#" comment may follow the
//    closing quote;
//  - an unquoted value runs to the end of the line, is cut at the first "#"
//    that follows a blank, and is trimmed of white space;
//  - a name given twice keeps its last value (at the place of its first).
// Values are never expanded ("$OTHER" stays as written). Any malformed entry
// fails the whole text: the error names the line ("line 4: ...") but never
// quotes the line, which may hold a secret.
[[nodiscard]] std::expected<DotenvEntries, std::string> ParseDotenv(std::string_view text);

// LoadDotenv reads and parses the file at `path` and sets each of its
// variables that is not yet present in the environment (a variable set to the
// empty text counts as present and is kept). On a read or parse error nothing
// is set and the error names the path. Not thread-safe (setenv): call it before
// other threads start.
[[nodiscard]] std::expected<void, std::string> LoadDotenv(const std::string& path);

// LoadStartupDotenv loads `primary`; when that fails for any reason it loads
// `fallback` and ignores its failure. Returns the path that was loaded, or the
// empty text when neither was.
std::string LoadStartupDotenv(const std::string& primary = "../.env",
                              const std::string& fallback = ".env");

}  // namespace qv::config
