// The proposal table, and the search of a message for the first of a list of service names.
#include "api/ai/proposals.h"

#include <vector>

#include "base/text.h"

namespace qv::api {
namespace {

// The views point at string literals in the table below, which live as long as the program; a row
// built from temporary strings would dangle.
struct ActionRow {
  std::vector<std::string_view> keywords;
  std::string_view classification;
  std::string_view verb;  // the title is verb + " " + target
  std::string_view impact;
};

// Row order is priority: extractProposedAction stops at the first row that matches, so moving a
// row changes which action wins. For "delete the cache, then restart" the result is Restart with
// "warn", not Delete with "critical".
const std::vector<ActionRow>& ActionKeywords() {
  static const std::vector<ActionRow> kRows = {
      {{"restart", "reboot"},
       "warn",
       "Restart",
       "Service will be temporarily unavailable during restart (5-30 seconds)."},
      {{"stop", "shutdown"},
       "warn",
       "Stop",
       "Service will become unavailable until manually started."},
      {{"delete", "remove", "uninstall", "purge"},
       "critical",
       "Delete",
       "Data associated with this service may be permanently lost."},
      {{"update", "upgrade", "patch"},
       "warn",
       "Update",
       "Service will restart after update. Configuration may change."},
  };
  return kRows;
}

}  // namespace

nlohmann::ordered_json ProposedAction::ToJSON() const {
  return nlohmann::ordered_json{{"type", type},
                                {"action_id", action_id},
                                {"title", title},
                                {"description", description},
                                {"danger_level", danger_level},
                                {"impact", impact}};
}

std::string FirstServiceNamed(std::string_view message,
                              std::span<const std::string_view> candidates) {
  // Only the message is lowered, so a candidate containing a capital letter could never match.
  const std::string lower = base::ToLower(message);
  for (std::string_view name : candidates) {
    // List order decides, not position or length: with "postgres" listed ahead of "postgresql",
    // the message "postgresql is down" yields "postgres".
    if (lower.find(name) != std::string::npos) return std::string(name);
  }
  return "target service";
}

std::optional<ProposedAction> extractProposedAction(std::string_view ai_reply,
                                                    std::string_view user_message) {
  // The space keeps a keyword from forming across the join, as when a reply ends in "re" and the
  // question begins with "start".
  const std::string text = base::ToLower(std::string(ai_reply) + " " + std::string(user_message));
  for (const ActionRow& row : ActionKeywords()) {
    for (std::string_view keyword : row.keywords) {
      if (text.find(keyword) == std::string::npos) continue;
      ProposedAction p;
      // Keywords are sought in both texts but the target only in the question. A reply of "restart
      // nginx" to "the site is slow" therefore gives "Restart target service".
      p.title = std::string(row.verb) + " " + extractServiceTarget(user_message);
      p.description = "AI-proposed: " + p.title;
      p.danger_level = std::string(row.classification);
      p.impact = std::string(row.impact);
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace qv::api
