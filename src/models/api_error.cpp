// JSON form of the API error envelope.
#include "models/api_error.h"

namespace qv::models {

nlohmann::ordered_json APIError::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = Code;
  j["message"] = Message;
  if (Details) j["details"] = *Details;
  return j;
}

}  // namespace qv::models
