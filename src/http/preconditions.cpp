// Conditional request headers: ETag lists and comparison, and the date validators.
#include "http/preconditions.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace qv::http {
namespace {

// The blanks and line ends that surround ETags and list items.
constexpr std::string_view kBlanks = " \t\r\n";

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ScanETag reads one ETag at the start of `s` (after blanks): "x" or W/"x". Returns the ETag and
// what follows, or an empty ETag when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = base::Trim(s, kBlanks);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// ListMatches tells whether an If-Match / If-None-Match list holds "*" or an entry matching
// `etag`. The list is read up to its first entry that is not an ETag.
bool ListMatches(std::string_view list, std::string_view etag, bool strong) {
  while (true) {
    list = base::Trim(list, kBlanks);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [entry, rest] = ScanETag(list);
    if (entry.empty()) return false;
    if (strong ? ETagStrongMatch(entry, etag) : ETagWeakMatch(entry, etag)) return true;
    list = rest;
  }
}

}  // namespace

bool IsZeroTime(const std::optional<TimePoint>& t) {
  return !t || t->time_since_epoch().count() == 0;
}

Precondition CheckIfMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Precondition::kNone;
  return ListMatches(value, etag, true) ? Precondition::kTrue : Precondition::kFalse;
}

Precondition CheckIfNoneMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Precondition::kNone;
  return ListMatches(value, etag, false) ? Precondition::kFalse : Precondition::kTrue;
}

Precondition CheckIfUnmodifiedSince(std::string_view value,
                                    const std::optional<TimePoint>& mod_time) {
  if (value.empty() || IsZeroTime(mod_time)) return Precondition::kNone;
  const auto t = ParseHTTPDate(value);
  if (!t) return Precondition::kNone;
  return UnixSeconds(*mod_time) <= UnixSeconds(*t) ? Precondition::kTrue : Precondition::kFalse;
}

Precondition CheckIfModifiedSince(std::string_view value,
                                  const std::optional<TimePoint>& mod_time) {
  if (value.empty() || IsZeroTime(mod_time)) return Precondition::kNone;
  const auto t = ParseHTTPDate(value);
  if (!t) return Precondition::kNone;
  return UnixSeconds(*mod_time) <= UnixSeconds(*t) ? Precondition::kFalse : Precondition::kTrue;
}

Precondition CheckIfRange(std::string_view value, std::string_view etag,
                          const std::optional<TimePoint>& mod_time) {
  if (value.empty()) return Precondition::kNone;
  if (auto [entry, rest] = ScanETag(value); !entry.empty()) {
    return ETagStrongMatch(entry, etag) ? Precondition::kTrue : Precondition::kFalse;
  }
  // The validator may be the modification date instead.
  if (!mod_time) return Precondition::kFalse;
  const auto t = ParseHTTPDate(value);
  if (!t) return Precondition::kFalse;
  return UnixSeconds(*t) == UnixSeconds(*mod_time) ? Precondition::kTrue : Precondition::kFalse;
}

}  // namespace qv::http
