// The Veskari assistant's handlers: a general chat for every signed-in user, a support chat for
// administrators whose system prompt carries recent log lines and live host metrics, and a
// connection test of a Gemini key. A reply (with the question) may yield one proposed system
// action, which is queued for an administrator's decision (source "Veskari"), announced over
// the hub as ACTION_QUEUED and audited; nothing carries it out.
//
//   auth.POST("/ai/chat", qv::api::MakeAiChat(deps));
//
// Unlike the host services, which share one client (services/ai_client.h), every request here
// makes its own Gemini client and closes it when the request ends. The key comes from the
// settings row (opened with deps.cipher) or GEMINI_API_KEY; it reaches only the Gemini API's
// key header, never an answer or a log line.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "api/deps.h"
#include "http/context.h"
#include "services/gemini_client.h"

namespace qv::api {

// The model (this program's) and prompt used when the settings row's pair cannot be read (no
// row, or either column NULL).
inline constexpr std::string_view kFallbackAIModel = "gemini-3.1-pro-preview";
inline constexpr std::string_view kFallbackSystemPrompt =
    "You are Veskari, a helpful server assistant.";

// GeminiClientBundle is what one chat request works with: its own client (the caller closes
// it), the key, and the stored model and prompt.
struct GeminiClientBundle {
  std::shared_ptr<services::GeminiClient> Client;
  std::string APIKey;
  std::string DefaultModel;
  std::string SystemPrompt;
};

// ResolveGeminiBundle resolves the key (GetDecryptedGeminiKey; its error is returned), reads
// the stored model and prompt (falling back on `fallback_model` and kFallbackSystemPrompt, with
// the warning "Using fallback AI settings. DB Error", when the read fails or either is NULL)
// and makes a client; a failure there is "failed to initialize Gemini client: <cause>".
[[nodiscard]] std::expected<GeminiClientBundle, std::string> ResolveGeminiBundle(
    const Deps& deps, std::string_view fallback_model);

// getGeminiBundle is ResolveGeminiBundle with this program's fallback model, kFallbackAIModel
// (the other program's is "gemini-2.5-pro"). It lives alone in gemini_bundle.cpp because the
// other program replaces it.
[[nodiscard]] std::expected<GeminiClientBundle, std::string> getGeminiBundle(const Deps& deps);

// GeminiOptionsOf returns the options of the clients the handlers make: those of deps.ai, else
// the defaults with the address from the settings.
services::GeminiOptions GeminiOptionsOf(const Deps& deps);

// MakeAiChat: POST /ai/chat with {"message" (required), "history", "model"}. Answers 200
// {"reply", "proposed_action"?}; 400 for a bad body or a model outside allowedAIModels; 500 for
// a missing key, a client that cannot be made, or a failed generation ("Generation error: ...").
http::HandlerFunc MakeAiChat(const Deps& deps);

// MakeAiSupport: POST /ai/support, the chat body plus "context_mode" ("logs", "metrics",
// "full"; "" is "full"). Checks, in order: the body (400), the mode (400 "Invalid context_mode.
// Allowed: logs, metrics, full"), the caller's role (403 unless "admin"), the key (500); then
// answers as the chat does, with the support prompt.
http::HandlerFunc MakeAiSupport(const Deps& deps);

// MakeTestAiConnection: POST /settings/test-ai with {"gemini_api_key"}. An empty key, or one
// beginning with "****" (the masked form), means the saved key (400 "No API key saved. Please
// enter and save a key first." when there is none; the environment is not consulted). Asks
// "gemini-2.0-flash" for one word: 401 "API Key is invalid or quota exceeded" on failure,
// else 200 {"message": "Connection successful"} (or "... but unrecognized response" when the
// answer holds no text part).
http::HandlerFunc MakeTestAiConnection(const Deps& deps);

}  // namespace qv::api
