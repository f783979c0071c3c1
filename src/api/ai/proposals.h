// The system action the assistant proposes: derived from the reply and the question by keyword,
// with the service it names as the target.
//
//   auto p = extractProposedAction(reply, question);  // "nginx slow?" -> Restart nginx
//
// Keywords are plain substrings of the lower-cased text (so "restarted" holds "restart" and
// "dispatch" holds "patch"); the first row of the table with any matching keyword wins, whatever
// order the words come in.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::api {

// ProposedAction is a queued proposal as the chat answer shows it.
struct ProposedAction {
  std::string type = "system_action";
  int64_t action_id = 0;
  std::string title;
  std::string description;   // "AI-proposed: " + title
  std::string danger_level;  // "warn" or "critical"
  std::string impact;

  bool operator==(const ProposedAction&) const = default;
  // Keys in field order: "type", "action_id", "title", "description", "danger_level", "impact".
  nlohmann::ordered_json ToJSON() const;
};

// extractProposedAction returns the proposal for `ai_reply` and `user_message` (action_id 0),
// or nullopt when no keyword occurs in either.
std::optional<ProposedAction> extractProposedAction(std::string_view ai_reply,
                                                    std::string_view user_message);

// FirstServiceNamed returns the first of `candidates` (lower-case names, searched in their
// order) that occurs in the lower-cased `message`, else "target service".
std::string FirstServiceNamed(std::string_view message,
                              std::span<const std::string_view> candidates);

// extractServiceTarget is FirstServiceNamed over this program's known services: "nginx",
// "postgres", "postgresql", "redis", ... "traefik" (19 names; the other program has 20, with
// "docker" second). It lives alone in service_target.cpp because the other program replaces it.
std::string extractServiceTarget(std::string_view message);

}  // namespace qv::api
