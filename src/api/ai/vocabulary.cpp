// Membership of the assistant's vocabularies.
#include "api/ai/vocabulary.h"

#include <algorithm>

namespace qv::api {

// The comparison is case-sensitive and trims nothing. kFallbackAIModel is not in the list, so a
// request naming it gets false.
bool IsAllowedAIModel(std::string_view name) {
  return std::find(allowedAIModels.begin(), allowedAIModels.end(), name) != allowedAIModels.end();
}

// An empty mode gives false here, so "" has to become "full" before this test.
bool IsAllowedContextMode(std::string_view mode) {
  return std::find(allowedContextModes.begin(), allowedContextModes.end(), mode) !=
         allowedContextModes.end();
}

}  // namespace qv::api
