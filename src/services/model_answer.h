// Reading a model's JSON answer into a record strictly: a member of the wrong type fails the
// whole answer (a number with a fraction where an integer is expected, a number where a text is
// expected), null leaves the field as it is, and members the record does not have are ignored.
//
//   nlohmann::ordered_json obj = ...;
//   if (auto ok = model_answer::Int(obj, "recommended_upload_kbps", r.upload); !ok) return ok;
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::services::model_answer {

using Result = std::expected<void, std::string>;

// Describe names a JSON value for an error text: "number 1500.5", "string", "array", ...
std::string Describe(const nlohmann::ordered_json& value);

// Object fails unless `value` is an object or null ("cannot unmarshal array into an object").
Result Object(const nlohmann::ordered_json& value);

// Text, Int, Double and TextList read member `key` of object `obj` into `out` when it is
// present and not null. Int takes only integers within the 64-bit signed range; Double any
// number; TextList a list whose elements are texts (a null element reads as ""; a null list
// reads as nullopt, which is written back as null). The error
// names the member: cannot unmarshal number 1500.5 into field "recommended_upload_kbps" of
// type integer.
Result Text(const nlohmann::ordered_json& obj, std::string_view key, std::string& out);
Result Int(const nlohmann::ordered_json& obj, std::string_view key, int64_t& out);
Result Double(const nlohmann::ordered_json& obj, std::string_view key, double& out);
Result TextList(const nlohmann::ordered_json& obj, std::string_view key,
                std::optional<std::vector<std::string>>& out);

}  // namespace qv::services::model_answer
