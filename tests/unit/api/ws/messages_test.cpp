// The exact text of each hub message: envelope order, alphabetical data keys, the fields a
// notification does not send, nulls, and the escaping of every answer.
#include "api/ws/messages.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "services/notifications.h"

namespace qv::api {
namespace {

// Fills plain structs by hand, passes them to the message builders and mostly compares the whole
// serialized text, so a change in key order, spacing or escaping fails a test. The builders'
// result is dereferenced to reach the string. In this first test, UserID and Read get non-default
// values so that either one leaking into the message would show in the comparison.
TEST(ApiWsHubMessageTest, NotificationLeavesOutUserAndReadFlag) {
  services::Notification n;
  n.ID = 17;
  n.UserID = 5;
  n.Level = "warning";
  n.Title = "Disk <almost> full";
  n.Message = "a & b";
  n.Read = true;
  n.CreatedAt = "2026-01-02T03:04:05+01:00";
  EXPECT_EQ(*BuildNotificationMessage(n),
            R"({"data":{"created_at":"2026-01-02T03:04:05+01:00","id":17,"level":"warning",)"
            R"("message":"a \u0026 b","title":"Disk \u003calmost\u003e full"},)"
            R"("type":"NOTIFICATION"})");
}

TEST(ApiWsHubMessageTest, MarketplaceAndActionQueued) {
  struct Row {
    const char* name;
    WSMessage got;
    std::string want;
  };
  // Rows hold messages already built, so the builders run while the table is initialized, before
  // any trace is set. An empty package list must come out as null, not as [].
  const Row rows[] = {
      {"packages", BuildMarketplaceUpdateMessage({"jellyfin", "sonarr"}),
       R"({"data":{"packages":["jellyfin","sonarr"]},"type":"MARKETPLACE_UPDATE"})"},
      {"no packages is null", BuildMarketplaceUpdateMessage({}),
       R"({"data":{"packages":null},"type":"MARKETPLACE_UPDATE"})"},
      {"action queued", BuildActionQueuedMessage(9, "dangerous", "Veskari", "Restart nginx"),
       R"({"data":{"action":"Restart nginx","action_id":9,"classification":"dangerous",)"
       R"("source":"Veskari"},"type":"ACTION_QUEUED"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(*row.got, row.want);
  }
}

TEST(ApiWsHubMessageTest, MetricsUpdateServicesNullUntilRefreshed) {
  models::SystemMetrics m;
  m.CPUUsage = 12.5;
  m.Uptime = "1h";
  // The metrics part is serialized from the same ToJSON, so the expectations below pin where it
  // sits in the envelope and leave its own fields untested.
  const std::string system = base::DumpJSON(m.ToJSON());
  EXPECT_EQ(*BuildMetricsUpdateMessage(m, std::nullopt),
            R"({"data":{"services":null,"system":)" + system + R"(},"type":"METRICS_UPDATE"})");
  // The five strings are positional: status, uptime, version, managed_by, process. The output
  // lists them alphabetically, so a swapped initializer would show up under the wrong key.
  services::ServiceStatusMap s{{"nginx", {"running", "2h", "-", "systemd", "nginx"}}};
  EXPECT_EQ(*BuildMetricsUpdateMessage(m, s),
            R"({"data":{"services":{"nginx":{"managed_by":"systemd","process":"nginx",)"
            R"("status":"running","uptime":"2h","version":"-"}},"system":)" +
                system + R"(},"type":"METRICS_UPDATE"})");
}

TEST(ApiWsHubMessageTest, InvalidUTF8IsReplacedNotThrown) {
  services::Notification n;
  // Byte 0xFF can't occur in UTF-8. It must come back as EF BF BD, the encoding of U+FFFD, with
  // the text on both sides intact.
  n.Title = std::string("bad \xff byte");
  std::string text = *BuildNotificationMessage(n);
  EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::api
