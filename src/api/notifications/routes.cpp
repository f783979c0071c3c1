// The notification routes.
#include "api/notifications/routes.h"

#include "api/notifications/notification_handlers.h"

namespace qv::api {

// Builds one table row per notification endpoint, pairing a group, verb and path with a ready
// handler and its documentation entry. The paths leave out the group's prefix:
// "/notifications/rules" in the admin group is served as /admin/notifications/rules. Each Make
// function runs once, while the table is being built, so a handler works with the deps passed
// here. The texts after the handler are a heading, a summary and the names of the request and
// response shapes, and they have to be kept in step with what the handler reads and answers.
std::vector<RouteRow> NotificationRoutes(const Deps& deps) {
  // These short names keep each row's group readable in the table, where the group alone separates
  // a user's row from an administrator's.
  constexpr auto kAuth = RouteGroup::kAuth;
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAuth, "GET", "/notifications", MakeGetNotifications(deps),
       {"Notifications", "The caller's notifications, newest first, with the unread count", "",
        "NotificationList"}},
      {kAuth, "PUT", "/notifications/:id/read", MakeMarkNotificationRead(deps),
       {"Notifications", "Mark one of the caller's notifications read", "", "MessageResponse"}},
      {kAuth, "POST", "/notifications/dismiss-all", MakeDismissAllNotifications(deps),
       {"Notifications", "Mark all of the caller's notifications read", "", "MessageResponse"}},
      {kAdmin, "GET", "/notifications/rules", MakeGetNotificationRules(deps),
       {"Notifications", "List the threshold rules", "", "NotificationRuleList"}},
      {kAdmin, "POST", "/notifications/rules", MakeCreateNotificationRule(deps),
       {"Notifications", "Create a threshold rule", "NotificationRuleRequest", "CreatedResponse"}},
      {kAdmin, "PUT", "/notifications/rules/:id", MakeUpdateNotificationRule(deps),
       {"Notifications", "Change fields of a threshold rule", "NotificationRuleUpdate",
        "MessageResponse"}},
      {kAdmin, "DELETE", "/notifications/rules/:id", MakeDeleteNotificationRule(deps),
       {"Notifications", "Delete a threshold rule", "", "MessageResponse"}},
      {kAdmin, "GET", "/notifications/channels", MakeGetNotificationChannels(deps),
       {"Notifications", "List the delivery channels, secrets masked", "",
        "NotificationChannelList"}},
      {kAdmin, "POST", "/notifications/channels", MakeCreateNotificationChannel(deps),
       {"Notifications", "Create a delivery channel", "NotificationChannelRequest",
        "CreatedResponse"}},
      {kAdmin, "POST", "/notifications/channels/:id/test", MakeTestNotificationChannel(deps),
       {"Notifications", "Send a test notification to a channel and wait for the delivery", "",
        "MessageResponse"}},
      {kAdmin, "DELETE", "/notifications/channels/:id", MakeDeleteNotificationChannel(deps),
       {"Notifications", "Delete a delivery channel", "", "MessageResponse"}},
  };
  // clang-format on
}

}  // namespace qv::api
