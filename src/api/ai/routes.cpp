// The assistant's routes.
#include "api/ai/routes.h"

#include "api/ai/ai_chat.h"

namespace qv::api {

// Each Make call runs once, while the table is built, and its row keeps the handler. The support
// row is in the signed-in group, so the administrator check falls to its handler. The connection
// test names no limiter and takes the row's default.
std::vector<RouteRow> AIRoutes(const Deps& deps) {
  constexpr auto kAuth = RouteGroup::kAuth;
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAuth, "POST", "/ai/chat", MakeAiChat(deps),
       {"AI", "Ask the Veskari assistant; a proposed system action is queued for approval"},
       RouteLimiter::kAI},
      {kAuth, "POST", "/ai/support", MakeAiSupport(deps),
       {"AI", "Administrators' troubleshooting chat with recent logs and live metrics"},
       RouteLimiter::kAI},
      {kAdmin, "POST", "/settings/test-ai", MakeTestAiConnection(deps),
       {"AI", "Test a Gemini API key (or the saved one) with one short request"}},
  };
  // clang-format on
}

}  // namespace qv::api
