// The proposal table: which row wins, which service is the target, and what a proposal says.
#include "api/ai/proposals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::api {
namespace {

// Both texts are searched for keywords, but only the question supplies the service. With "update
// it" and "then restart plex" the two texts hit different rows, and the earlier restart row wins,
// giving "Restart plex".
TEST(AIProposalsTest, TheFirstRowWithAnyKeywordWinsAndTheQuestionNamesTheTarget) {
  struct Case {
    const char* name;
    const char* reply;
    const char* question;
    std::optional<std::string> title;  // nullopt: no proposal
    // Rows may leave this out; the delete row alone overrides it, with "critical".
    std::string danger = "warn";
  };
  // Keywords match as plain substrings, so "restarted" counts as restart and "dispatch" counts as
  // an update through "patch". The service is found the same way: "postgresql" contains
  // "postgres", hence "Restart postgres".
  const std::vector<Case> cases = {
      {"keyword only in the reply", "I cannot restart anything.", "Why is nginx slow?",
       "Restart nginx"},
      {"substring inside a word", "It was restarted.", "redis?", "Restart redis"},
      {"dispatch holds patch", "The dispatch queue is fine.", "check sonarr", "Update sonarr"},
      {"postgresql names postgres first", "ok", "please reboot postgresql", "Restart postgres"},
      {"update and restart: row 1 wins", "update it", "then restart plex", "Restart plex"},
      {"stop before delete", "remove it or shutdown", "jellyfin", "Stop jellyfin"},
      {"delete is critical", "purge the cache", "emby", "Delete emby", "critical"},
      {"letter case ignored", "REBOOT", "CADDY is down", "Restart caddy"},
      {"no known service", "restart it", "my app is slow", "Restart target service"},
      {"a service only in the reply is not the target", "restart nginx", "is it slow?",
       "Restart target service"},
      {"no keyword", "All is fine.", "How is nginx?", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = extractProposedAction(tc.reply, tc.question);
    // Comparing presence first makes the dereferences below valid; the row expecting nullopt then
    // leaves through the continue.
    ASSERT_EQ(got.has_value(), tc.title.has_value());
    if (!got) continue;
    EXPECT_EQ(got->title, *tc.title);
    EXPECT_EQ(got->description, "AI-proposed: " + *tc.title);
    EXPECT_EQ(got->danger_level, tc.danger);
    EXPECT_EQ(got->type, "system_action");
    // Extraction leaves the id at 0; a caller fills it in later, as the next test does with 7.
    EXPECT_EQ(got->action_id, 0);
  }
}

TEST(AIProposalsTest, EachRowHasItsImpactAndTheJSONKeepsFieldOrder) {
  struct Case {
    const char* reply;
    const char* impact;
  };
  const std::vector<Case> cases = {
      {"restart", "Service will be temporarily unavailable during restart (5-30 seconds)."},
      {"stop", "Service will become unavailable until manually started."},
      {"uninstall", "Data associated with this service may be permanently lost."},
      {"upgrade", "Service will restart after update. Configuration may change."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    // The empty question leaves no known service, which shows that a proposal and its impact
    // depend on the keyword alone.
    auto got = extractProposedAction(tc.reply, "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->impact, tc.impact);
  }
  auto p = *extractProposedAction("restart", "nginx");
  p.action_id = 7;
  // The dumped text is compared because equality of parsed JSON objects would not notice a changed
  // field order.
  EXPECT_EQ(
      p.ToJSON().dump(),
      R"({"type":"system_action","action_id":7,"title":"Restart nginx",)"
      R"("description":"AI-proposed: Restart nginx","danger_level":"warn",)"
      R"("impact":"Service will be temporarily unavailable during restart (5-30 seconds)."})");
}

// Position in the message does not matter: traefik is written first, yet nginx is returned because
// it comes earlier in the list. The result is the list's lower-case spelling, so "WireGuard" gives
// "wireguard".
TEST(AIProposalsTest, ServiceTargetsFollowTheListOrder) {
  EXPECT_EQ(extractServiceTarget("traefik in front of nginx"), "nginx");
  EXPECT_EQ(extractServiceTarget("WireGuard tunnel"), "wireguard");
  EXPECT_EQ(extractServiceTarget("nothing here"), "target service");
  EXPECT_EQ(extractServiceTarget(""), "target service");
  // docker is not one of this program's names: the next name in the message is taken.
  EXPECT_EQ(extractServiceTarget("docker and redis"), "redis");
  EXPECT_EQ(extractServiceTarget("docker"), "target service");
}

}  // namespace
}  // namespace qv::api
