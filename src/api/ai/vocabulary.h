// The assistant's fixed vocabularies: the models a chat request may name and the context modes
// of a support request.
#pragma once

#include <array>
#include <string_view>

namespace qv::api {

// allowedAIModels are the models a request's "model" may name. Only a requested model is
// checked; the stored one is used unchecked.
inline constexpr std::array<std::string_view, 6> allowedAIModels = {
    "gemini-2.0-flash", "gemini-2.0-flash-lite", "gemini-2.5-pro",
    "gemini-2.5-flash", "gemini-1.5-pro",        "gemini-1.5-flash"};

// allowedContextModes are the support request's "context_mode" values ("" means "full").
inline constexpr std::array<std::string_view, 3> allowedContextModes = {"logs", "metrics", "full"};

// IsAllowedAIModel and IsAllowedContextMode tell whether `name` is in its set (exact match).
bool IsAllowedAIModel(std::string_view name);
bool IsAllowedContextMode(std::string_view mode);

}  // namespace qv::api
