// Small text helpers: quoting, integer parsing, trimming, splitting and ASCII letter case.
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

// Trim drops every leading and trailing byte of `s` that is one of the bytes of `cut`:
// Trim(" \ta\r\n", " \t\r\n") == "a". An empty `cut` leaves `s` as it is.
std::string_view Trim(std::string_view s, std::string_view cut);

// TrimLeft is Trim at the front only.
std::string_view TrimLeft(std::string_view s, std::string_view cut);

// Split cuts `s` at every `sep`, keeping empty items; Split("", ",") == {""}.
// An empty `sep` gives `s` as the only item.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// SplitFields cuts `s` at runs of the bytes of `blanks` and keeps no empty item:
// SplitFields("  a\t b ", " \t") == {"a", "b"}. The items point into `s`.
std::vector<std::string_view> SplitFields(std::string_view s, std::string_view blanks);

// ToLower lower-cases ASCII letters only.
std::string ToLower(std::string_view s);

// EqualFold tells whether `a` and `b` are equal when ASCII letters are compared without regard
// to case; other bytes must match exactly. EqualFold("Content-Type", "content-type") is true.
bool EqualFold(std::string_view a, std::string_view b);

// HexEncode writes bytes as lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);

}  // namespace qv::base
