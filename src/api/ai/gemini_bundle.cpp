// The chat handlers' client set-up in this program: its own fallback model.
#include "api/ai/ai_chat.h"

namespace qv::api {

std::expected<GeminiClientBundle, std::string> getGeminiBundle(const Deps& deps) {
  return ResolveGeminiBundle(deps, kFallbackAIModel);
}

}  // namespace qv::api
