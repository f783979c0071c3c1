// JSON body schema checks.
#include "http/json_bind.h"

#include <nlohmann/json.hpp>

namespace qv::http {
namespace {

// A kNumber field takes integers as well as fractions. kInteger goes by how the library stored the
// number, so a body with 2.0 is refused: it is held as a float although its fraction is zero.
bool HasType(const nlohmann::ordered_json& v, JSONType t) {
  switch (t) {
    case JSONType::kAny:
      return true;
    case JSONType::kString:
      return v.is_string();
    case JSONType::kInteger:
      return v.is_number_integer();
    case JSONType::kNumber:
      return v.is_number();
    case JSONType::kBoolean:
      return v.is_boolean();
    case JSONType::kObject:
      return v.is_object();
    case JSONType::kArray:
      return v.is_array();
  }
  return false;
}

// Lists and objects match none of the tests and reach the final false, which is why an empty one
// satisfies a required field.
bool IsZero(const nlohmann::ordered_json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  // Unsigned values must be tested first, since is_number_integer is also true for them.
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return false;
}

}  // namespace

std::string_view TypeName(JSONType type) {
  switch (type) {
    case JSONType::kAny:
      return "a value";
    case JSONType::kString:
      return "a string";
    case JSONType::kInteger:
      return "an integer";
    case JSONType::kNumber:
      return "a number";
    case JSONType::kBoolean:
      return "a boolean";
    case JSONType::kObject:
      return "an object";
    case JSONType::kArray:
      return "an array";
  }
  return "a value";
}

std::expected<void, std::string> ValidateFields(const nlohmann::ordered_json& value,
                                                std::span<const FieldSpec> fields) {
  if (!value.is_object()) return std::unexpected("request body must be a JSON object");
  for (const auto& f : fields) {
    std::string quoted = "field \"" + std::string(f.name) + "\"";
    auto it = value.find(std::string(f.name));
    // A null counts as a missing member here, before the type check, so even a required kAny field
    // refuses it.
    if (it == value.end() || it->is_null()) {
      if (f.required) return std::unexpected(quoted + " is required");
      continue;
    }
    if (!HasType(*it, f.type)) {
      return std::unexpected(quoted + " must be " + std::string(TypeName(f.type)));
    }
    // The library keeps non-negative integers from parsed text as unsigned, so 9223372036854775808
    // passes HasType although it is one above INT64_MAX. Negative values are held as int64_t and
    // need no test.
    if (f.type == JSONType::kInteger && it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(quoted + " is out of range");
    }
    if (f.required && IsZero(*it)) return std::unexpected(quoted + " is required");
  }
  return {};
}

}  // namespace qv::http
