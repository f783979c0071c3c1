// Cookie header parsing and Set-Cookie formatting.
#include "http/cookie.h"

#include <string_view>

namespace qv::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // Blank and tab are missing from this list because the range check above has already refused
  // them, along with every other control byte and everything from 0x7f up.
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Drops unusable bytes instead of failing, and decides on quoting from the bytes that were kept.
// An inner '"' is always dropped, so the added quotes cannot be closed early: a;b c becomes "ab c"
// with its quotes.
std::string SanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char c : v) {
    if (!IsCookieValueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(static_cast<char>(c));
  }
  return quote ? "\"" + out + "\"" : out;
}

// Dropping ';' keeps a path or domain from starting an attribute of its own: "/a;Secure" is
// written as "/aSecure".
std::string SanitizeAttr(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  // A bad name is refused, not cleaned like the value, since dropping bytes could turn it into
  // another cookie's name.
  if (!IsToken(c.name)) return "";
  std::string out = c.name + "=" + SanitizeValue(c.value);
  if (!c.path.empty()) out += "; Path=" + SanitizeAttr(c.path);
  if (!c.domain.empty()) {
    std::string_view d = c.domain;
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=" + SanitizeAttr(d);
  }
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

// A bad pair is skipped without giving up the rest of the header. Repeated names are all kept, in
// order, so the caller chooses between them.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = TrimBlanks(header.substr(0, semi));
    // Stepping past the ';' on each round is what ends the loop, even for empty parts as in
    // "a=1;;b=2".
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    // Only the first '=' splits, so "t=a=b" gives the name "t" and the value "a=b".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(part.substr(0, eq));
    std::string_view value = TrimBlanks(part.substr(eq + 1));
    if (!IsToken(name)) continue;
    // The size test keeps a lone '"' from counting as both the opening and the closing quote,
    // which would make size() - 2 wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Checked after the outer quotes are gone, so only a quote inside the value rejects the pair.
    bool ok = true;
    for (unsigned char ch : value) {
      if (!IsCookieValueByte(ch) && ch != ' ' && ch != ',') ok = false;
    }
    if (!ok) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace qv::http
