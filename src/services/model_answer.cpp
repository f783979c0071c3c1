// The strict readers of model answers.
#include "services/model_answer.h"

#include "base/json.h"

namespace qv::services::model_answer {
namespace {

Result Mismatch(const nlohmann::ordered_json& value, std::string_view key, std::string_view type) {
  return std::unexpected("cannot unmarshal " + Describe(value) + " into field \"" +
                         std::string(key) + "\" of type " + std::string(type));
}

const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string Describe(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return "number " + base::DumpJSON(value);
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    default:
      return "null";
  }
}

Result Object(const nlohmann::ordered_json& value) {
  if (value.is_object() || value.is_null()) return {};
  return std::unexpected("cannot unmarshal " + Describe(value) + " into an object");
}

Result Text(const nlohmann::ordered_json& obj, std::string_view key, std::string& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Mismatch(*v, key, "text");
  out = v->get<std::string>();
  return {};
}

Result Int(const nlohmann::ordered_json& obj, std::string_view key, int64_t& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Mismatch(*v, key, "integer");
  }
  if (!v->is_number_integer()) return Mismatch(*v, key, "integer");
  out = v->get<int64_t>();
  return {};
}

Result Double(const nlohmann::ordered_json& obj, std::string_view key, double& out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return Mismatch(*v, key, "number");
  out = v->get<double>();
  return {};
}

Result TextList(const nlohmann::ordered_json& obj, std::string_view key,
                std::optional<std::vector<std::string>>& out) {
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    if (it != obj.end() && it->is_null()) out = std::nullopt;
  }
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Mismatch(*v, key, "list of texts");
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return Mismatch(item, key, "list of texts");
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace qv::services::model_answer
