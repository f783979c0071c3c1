// The chat handlers' client set-up in quorvelane-alt: its fallback model is the one its
// settings table defaults to.
#include "api/ai/ai_chat.h"

namespace qv::api {

std::expected<GeminiClientBundle, std::string> getGeminiBundle(const Deps& deps) {
  return ResolveGeminiBundle(deps, "gemini-2.5-pro");
}

}  // namespace qv::api
