// Percent decoding, query parsing and request-target splitting.
#include "http/url.h"

namespace qv::http {
namespace {

// Cuts request targets and URL-encoded text into pieces and undoes or applies percent escapes.
// PercentDecode serves both parsers: ParseQuery skips a pair when it returns nullopt, while
// ParseTarget refuses the whole target. Both cut at delimiters before decoding, so an escaped "&"
// or "?" stays data. HexValue reports a non-digit as -1, which its caller can tell from the digit
// 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2, so i + 2 reaches the end and decoding
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is not scanned again, so "%252F" yields
      // "%2F".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes above 0x7f from becoming negative indexes into kHex; 0xC3 gives
  // 12 and 3, thus "%C3".
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string absolute_path;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    absolute_path = "/";
    if (path_start != std::string_view::npos) {
      absolute_path = rest[path_start] == '?' ? "/" : "";
      absolute_path.append(rest.substr(path_start));
    }
    // The view now points into absolute_path, which is declared outside this block so that it
    // outlives the parsing below.
    target = absolute_path;
  }
  Target t;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  // A fragment is never sent by a conforming client; drop it if one is.
  if (size_t hash = t.raw_query.find('#'); hash != std::string::npos) t.raw_query.resize(hash);
  if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  // Raw blanks and control bytes are refused before decoding, so an escaped "%20" still passes.
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  auto decoded = PercentDecode(path, false);
  if (!decoded) return std::nullopt;
  t.raw_path = std::string(path);
  t.path = std::move(*decoded);
  return t;
}

// The segments are views into the caller's text and must not outlive it. Nothing is decoded, so
// "%2F" does not split a segment. An empty path gives one empty segment.
std::vector<std::string_view> SplitPath(std::string_view raw_path) {
  std::vector<std::string_view> segs;
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  while (true) {
    size_t slash = raw_path.find('/');
    segs.push_back(raw_path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace qv::http
