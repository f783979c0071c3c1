// Ordered, case-insensitive header list.
#include "http/headers.h"

#include <algorithm>

namespace qv::http {
namespace {

// Keeps header fields in one vector, entries_, which lookups scan from the front comparing names
// without regard to case. Set and Add pass both name and value through Clean, which swaps
// characters one for one and so keeps the length. Views from Get and Values point into entries_
// and must not be used after the list changes.
std::string Clean(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // The item is compared before the end test, so the last one, where `comma` is npos, is checked
    // too. In "keep-alive, Upgrade" the comma is at 10, and the rest " Upgrade" is trimmed before
    // comparing.
    if (EqualFold(base::Trim(value.substr(0, comma), " \t"), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const {
  auto v = Get(name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return EqualFold(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(Clean(name), Clean(value));
    return;
  }
  first->second = Clean(value);
  std::vector<Entry> kept;
  kept.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Skips later duplicates but keeps `first`, already updated in place: Set("A", "9") on A:1,
    // B:2, a:3 leaves A:9, B:2.
    if (it > first && EqualFold(it->first, name)) continue;
    kept.push_back(std::move(*it));
  }
  entries_ = std::move(kept);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(Clean(name), Clean(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

}  // namespace qv::http
