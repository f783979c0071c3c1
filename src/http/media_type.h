// Media-type values as Content-Type and Content-Disposition carry them: a type ("type/subtype",
// or a disposition such as "form-data") followed by ";"-separated key=value parameters whose
// values are tokens or quoted strings, with RFC 2231 "key*" values decoded.
//
//   auto mt = ParseMediaType("Form-Data; name=\"file\"; filename*=UTF-8''a%20b.txt");
//   // mt->type == "form-data", mt->params["name"] == "file", mt->params["filename"] == "a b.txt"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// MediaType is a parsed value.
struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // keys lower case, values as decoded
};

// ParseMediaType reads "type/subtype; key=value; ..." or "disposition; key=value; ...", with
// blanks around the type and before parameters allowed and one trailing ";" ignored. A key
// given twice, a parameter without a value, an unterminated quoted string, or a stray
// character fails the whole value (nullopt). In a quoted string a backslash escapes only a
// tspecial, so that unescaped Windows paths ("C:\dir\a.txt") keep their backslashes. "key*"
// values (charset'language'percent-encoded, UTF-8 or US-ASCII only) take precedence over plain
// ones of the same key; one that does not decode is ignored (a plain value of the key stays).
std::optional<MediaType> ParseMediaType(std::string_view v);

// IsTokenChar tells whether `c` may appear in an HTTP token (a header field name, a parameter
// key): a visible ASCII character other than the tspecials ()<>@,;:\"/[]?=.
bool IsTokenChar(char c);

}  // namespace qv::http
