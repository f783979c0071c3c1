// Checking a decoded JSON body against a small field schema, with error texts
// of our own that a handler can pass on to the client.
//
//   static const FieldSpec kLogin[] = {{"username", JSONType::kString, true},
//                                      {"password", JSONType::kString, true},
//                                      {"remember", JSONType::kBoolean}};
//   if (auto ok = ValidateFields(body, kLogin); !ok) reply 400 with ok.error();
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

namespace qv::http {

enum class JSONType { kAny, kString, kInteger, kNumber, kBoolean, kObject, kArray };

// FieldSpec is one member of the expected object. `required` means present,
// not null and not the zero value of its type: "" for a text, 0 for a number,
// false for a flag (an empty list or object counts as given). A member that
// is present with the wrong type is refused whether required or not; null is
// accepted for optional members. kInteger refuses numbers with a fraction
// (1.5) and integers outside the 64-bit range.
struct FieldSpec {
  std::string_view name;
  JSONType type = JSONType::kAny;
  bool required = false;
};

// ValidateFields checks `value` against `fields` in order and returns the
// first problem: "request body must be a JSON object", "field \"code\" is
// required", "field \"age\" must be an integer". Members not listed are
// ignored.
[[nodiscard]] std::expected<void, std::string> ValidateFields(const nlohmann::ordered_json& value,
                                                              std::span<const FieldSpec> fields);

// TypeName is the text used for a type in those messages ("a string").
std::string_view TypeName(JSONType type);

}  // namespace qv::http
