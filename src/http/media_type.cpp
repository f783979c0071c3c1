// Reading media-type values: the type, its parameters, quoted strings and RFC 2231 extended
// values.
#include "http/media_type.h"

#include <cstddef>
#include <utility>

#include "base/text.h"
#include "http/url.h"

namespace qv::http {
namespace {

// The blanks and line ends trimmed around the type; parameters skip blanks only.
constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kParamBlanks = " \t";

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// ConsumeToken splits a leading token off `v`.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// ConsumeValue splits a leading token or quoted string off `v`; nullopt when a quoted string is
// unterminated or holds CR/LF. A backslash escapes only a tspecial, so that unescaped Windows
// paths ("C:\dir\a.txt") keep their backslashes.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [token, rest] = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::make_pair(std::string(token), rest);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return std::make_pair(out, v.substr(i + 1));
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// DecodeExtValue decodes an RFC 2231/5987 value: charset'language'percent-encoded text. Only
// UTF-8 and US-ASCII are understood.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = base::ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1), /*plus_is_space=*/false);
}

}  // namespace

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  const auto semi = v.find(';');
  const std::string_view type = base::Trim(v.substr(0, semi), kBlanks);
  auto [major, after] = ConsumeToken(type);
  if (major.empty()) return std::nullopt;
  if (!after.empty()) {
    if (after.front() != '/') return std::nullopt;
    auto [minor, rest] = ConsumeToken(after.substr(1));
    if (minor.empty() || !rest.empty()) return std::nullopt;
  }
  mt.type = base::ToLower(type);
  std::map<std::string, std::string> ext;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    rest = base::TrimLeft(rest, kParamBlanks);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    std::string_view p = base::TrimLeft(rest.substr(1), kParamBlanks);
    if (base::Trim(p, kBlanks).empty()) break;  // a trailing semicolon
    auto [key, after_key] = ConsumeToken(p);
    if (key.empty()) return std::nullopt;
    after_key = base::TrimLeft(after_key, kParamBlanks);
    if (after_key.empty() || after_key.front() != '=') return std::nullopt;
    auto value = ConsumeValue(base::TrimLeft(after_key.substr(1), kParamBlanks));
    if (!value) return std::nullopt;
    const std::string lkey = base::ToLower(key);
    auto& target = lkey.ends_with('*') ? ext : mt.params;
    if (target.contains(lkey)) return std::nullopt;
    target.emplace(lkey, std::move(value->first));
    rest = value->second;
  }
  for (auto& [key, value] : ext) {
    if (auto decoded = DecodeExtValue(value)) mt.params[key.substr(0, key.size() - 1)] = *decoded;
  }
  return mt;
}

}  // namespace qv::http
