// JSON text as every answer of this program writes it.
//
// Rules: records keep their fields in declaration order (build them as
// nlohmann::ordered_json), maps built as nlohmann::json come out with their keys
// in ascending byte order, "<", ">" and "&" inside strings are written as
// \u003c, \u003e and \u0026 (U+2028 and U+2029 as \u2028 and \u2029), and
// invalid UTF-8 is replaced by U+FFFD instead of throwing.
//
//   nlohmann::ordered_json rec;
//   rec["code"] = "BAD_REQUEST";
//   rec["message"] = "a <b> & c";
//   std::string body = qv::base::DumpJSON(rec);
//   // {"code":"BAD_REQUEST","message":"a \u003cb\u003e \u0026 c"}
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

// DumpJSON writes `value` compactly under the rules above. Never throws.
std::string DumpJSON(const nlohmann::ordered_json& value);
std::string DumpJSON(const nlohmann::json& value);

// ParseJSON parses `text` into an ordered_json. Nesting of arrays and objects
// deeper than `max_depth` ("[[1]]" is two levels) is refused before any value
// is built (deep nesting would otherwise exhaust the stack when the tree is
// destroyed). Never throws. On failure returns nullopt and, when `error` is
// given, a short human-readable reason.
std::optional<nlohmann::ordered_json> ParseJSON(std::string_view text, std::string* error = nullptr,
                                                int max_depth = 512);

// ListOrNull turns a list that may never have been filled into JSON: nullopt
// is written as null, an engaged (even empty) vector as an array.
template <typename T, typename F>
nlohmann::ordered_json ListOrNull(const std::optional<std::vector<T>>& list, F&& to_json) {
  if (!list) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& item : *list) arr.push_back(to_json(item));
  return arr;
}

}  // namespace qv::base
