// The error envelope of the API: a short upper-case code for programs and a sentence for
// people, written as the whole response body.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv::models {

struct APIError {
  std::string Code;
  std::string Message;
  std::optional<nlohmann::ordered_json> Details;  // left out of the JSON when absent

  // ToJSON writes exactly "code", "message" and, when present, "details", in that order.
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace qv::models
