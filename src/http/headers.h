// An ordered list of HTTP header fields with case-insensitive names: the
// request's headers as received and the response's headers as set, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace qv::http {

// EqualFold compares two texts ignoring ASCII letter case (base::EqualFold, offered here too
// because header names are compared this way throughout the framework).
using base::EqualFold;

// HasToken tells whether the comma-separated header value `value` lists
// `token` (compared ignoring case, items trimmed): HasToken("keep-alive, Upgrade",
// "upgrade") is true.
bool HasToken(std::string_view value, std::string_view token);

// Headers keeps fields in the order they were added. Names compare without
// regard to case and keep the spelling first given. Values given to Set and
// Add have CR, LF and NUL replaced by blanks, so no caller can split a header.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Get returns the first value of `name`, or nullopt when there is none.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Value returns the first value of `name`, or "" when there is none.
  std::string Value(std::string_view name) const;
  // Values returns every value of `name` in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Set replaces every field named `name` by one with `value`, kept at the
  // position of the first such field (appended when there was none).
  void Set(std::string_view name, std::string_view value);
  // Add appends a field, keeping any existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Del removes every field named `name`.
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace qv::http
