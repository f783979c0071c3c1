// Small text helpers: quoting, integer parsing, trimming and splitting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

// Quote writes `s` in double quotes with backslash escapes, the "%q" form of
// message formats: \" \\ \a \b \f \n \r \t \v, other control bytes as \xNN,
// invalid UTF-8 bytes as \xNN, other unprintable characters as \uXXXX or
// \UXXXXXXXX, printable UTF-8 unchanged. Quote("a\"b") == "\"a\\\"b\"".
std::string Quote(std::string_view s);

// ParseInt reads a whole decimal integer with an optional leading "+" or "-".
// Nothing else may stand before or after it (no blanks). nullopt on overflow.
std::optional<int64_t> ParseInt(std::string_view s);

// ParseUint is ParseInt for unsigned values; a leading "+" is accepted, "-" not.
std::optional<uint64_t> ParseUint(std::string_view s);

// TrimSpace drops ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// Split cuts `s` at every `sep`, keeping empty items; Split("", ",") == {""}.
// An empty `sep` gives `s` as the only item.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// ToLower lower-cases ASCII letters only.
std::string ToLower(std::string_view s);

// HexEncode writes bytes as lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);

}  // namespace qv::base
