// Tests for the marketplace item: its keys in their order, and which ones are left out.
#include "api/packages/marketplace_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

TEST(ApiMarketplaceTest, AnItemWritesItsKeysInOrderAndLeavesOutWhatIsNotSet) {
  models::Package p;
  p.Name = "nginx";
  p.Label = "Nginx";
  p.Status = "installed";
  p.Hits = 3;
  EXPECT_EQ(MarketplaceApp(p, std::nullopt).dump(),
            R"({"id":"nginx","name":"Nginx","desc":"","hits":3,"category":"","status":"installed",)"
            R"("progress":0,"update_available":false})");

  p.InstalledVersion = "1.0";
  p.LatestVersion = "1.1";
  p.UpdateAvailable = true;
  p.UpdateCheckedAt = "2026-04-15T08:30:00Z";
  p.UpdateURL = "u";
  p.UpdateError = "e";
  services::JobInfo job;
  job.Status = "installing";
  job.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1776241800));
  job.LastLine = "Complete!";
  job.Progress = 100;
  const auto j = MarketplaceApp(p, job);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "desc", "hits", "category", "status", "progress", "started_at",
                      "log_line", "installed_version", "latest_version", "update_available",
                      "update_checked_at", "update_url", "update_error"}));
  EXPECT_EQ(j["progress"], 100);
  // A job whose last line is empty leaves "log_line" out but keeps "started_at".
  job.LastLine = "";
  EXPECT_FALSE(MarketplaceApp(p, job).contains("log_line"));
  EXPECT_TRUE(MarketplaceApp(p, job).contains("started_at"));
}

}  // namespace
}  // namespace qv::api
