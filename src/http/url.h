// URL pieces the framework needs: splitting a request target, percent
// decoding, and reading query strings and URL-encoded forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

// PercentDecode undoes %XX escapes. With `plus_is_space` (query strings and
// forms) a "+" becomes a blank; in paths it stays. Returns nullopt when a "%"
// is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// QueryEscape escapes `s` for a query value or a cookie value: letters, digits
// and "-_.~" stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// Values is an ordered multi-map of decoded names to decoded values, as read
// from a query string or a URL-encoded form body.
class Values {
 public:
  // Get returns the first value of `key`; nullopt when the key is absent, ""
  // when it is present without a value ("a=" and "a" alike).
  std::optional<std::string> Get(std::string_view key) const;
  // All returns every value of `key` in order.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  void Add(std::string key, std::string value) {
    items_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// ParseQuery reads "a=1&b=&c" into Values. Pairs whose name or value has a
// malformed escape are skipped, as are pairs holding a ";"; the rest is kept.
Values ParseQuery(std::string_view raw);

// Target is a request target cut into its raw path and raw query.
struct Target {
  std::string raw_path;   // as sent, beginning with "/"
  std::string path;       // percent-decoded ("%2F" becomes "/")
  std::string raw_query;  // after the first "?", without it; "" when none
};

// ParseTarget accepts the origin form "/p?q" and the absolute form
// "http://host/p?q" (whose path defaults to "/"). Returns nullopt for anything
// else and for a path with a malformed escape.
std::optional<Target> ParseTarget(std::string_view target);

// SplitPath cuts a raw path into its segments after the leading "/":
// "/a/b" -> {"a","b"}, "/" -> {""}, "/a/" -> {"a",""}.
std::vector<std::string_view> SplitPath(std::string_view raw_path);

}  // namespace qv::http
