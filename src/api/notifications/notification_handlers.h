// The notification endpoints: a signed-in user's notifications, and the administrator's
// threshold rules and delivery channels of the notification engine.
//
//   GET  /auth/notifications                 GetNotifications ?limit=&offset=
//   PUT  /auth/notifications/:id/read        MarkNotificationRead
//   POST /auth/notifications/dismiss-all     DismissAllNotifications
//   GET, POST /admin/notifications/rules     GetNotificationRules, CreateNotificationRule
//   PUT, DELETE /admin/notifications/rules/:id
//                                            UpdateNotificationRule, DeleteNotificationRule
//   GET, POST /admin/notifications/channels  GetNotificationChannels, CreateNotificationChannel
//   POST /admin/notifications/channels/:id/test   TestNotificationChannel
//   DELETE /admin/notifications/channels/:id      DeleteNotificationChannel
//
// A user's notifications are those addressed to them and the unaddressed ones, which is how
// the engine stores what it raises (db/notifications.h); an unaddressed notification's read
// flag is shared by all users. After every successful rule or channel change the handlers ask
// the engine (deps.notifier) to reload; with no engine the change is only stored. Failures
// answer in the error envelope; the `:id` parameters are bound as the text they came as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// ListWindow is the page of GetNotifications.
struct ListWindow {
  int64_t limit = 50;
  int64_t offset = 0;
  bool operator==(const ListWindow&) const = default;
};

// ParseListWindow reads the `limit` and `offset` query values (nullopt: absent): limit a
// decimal integer from 1 to 200, else 50; offset a decimal integer of 0 or more, else 0.
ListWindow ParseListWindow(const std::optional<std::string>& limit,
                           const std::optional<std::string>& offset);

// MaskChannelConfig returns the configuration a channel list shows for the stored `config`: the
// configuration opened (OpenChannelConfig) and read as a JSON object of texts, with the values
// of "bot_token" and "url" replaced by "****" and their last four characters ("****" alone for
// four characters or fewer), written back as JSON text; "****" for a configuration that does
// not open or read so.
std::string MaskChannelConfig(const crypto::SecretCipher* cipher, std::string_view config);

// The user's handlers (behind the session gate). Each answers 401 UNAUTHORIZED "Unauthorized"
// when the context has no integer user id.
//
// GetNotifications: 200 {"notifications": [...newest first...], "unread_count": n}; a failed
// list 500 "Failed to query notifications"; a failed count leaves it at 0.
http::HandlerFunc MakeGetNotifications(const Deps& deps);
// MarkNotificationRead: 200 {"message": "Notification marked as read"} (also when already
// read); 404 "Notification not found" for an unknown id or another user's notification; 500
// "Failed to update notification".
http::HandlerFunc MakeMarkNotificationRead(const Deps& deps);
// DismissAllNotifications: 200 {"message": "All notifications dismissed"}; 500 "Failed to
// dismiss notifications".
http::HandlerFunc MakeDismissAllNotifications(const Deps& deps);

// The rule handlers (administrators).
//
// GetNotificationRules: 200 {"rules": [...]} (disabled ones too); 500 "Failed to query rules".
http::HandlerFunc MakeGetNotificationRules(const Deps& deps);
// CreateNotificationRule {"name", "condition_type", "condition_value" required, "level"}:
// condition_type one of disk_usage, cpu_usage, memory_usage, service_down (else 400); an empty
// level becomes "warning"; 201 {"message": "Rule created", "id"}; 500 "Failed to create rule".
http::HandlerFunc MakeCreateNotificationRule(const Deps& deps);
// UpdateNotificationRule {"name", "condition_type", "condition_value", "level", "enabled"}: sets
// each non-empty text and a present flag (condition_type not checked); 400 "No fields to
// update" when there is none; 200 {"message": "Rule updated"} (also for an unknown id); 500
// "Failed to update rule".
http::HandlerFunc MakeUpdateNotificationRule(const Deps& deps);
// DeleteNotificationRule: 200 {"message": "Rule deleted"} (also for an unknown id); 500
// "Failed to delete rule".
http::HandlerFunc MakeDeleteNotificationRule(const Deps& deps);

// The channel handlers (administrators).
//
// GetNotificationChannels: 200 {"channels": [...]} with each config masked
// (MaskChannelConfig); 500 "Failed to query channels".
http::HandlerFunc MakeGetNotificationChannels(const Deps& deps);
// CreateNotificationChannel {"name", "type", "config" required, "enabled" ignored}: type one of
// discord, telegram, slack, custom (else 400); the config's JSON text is stored encrypted
// (deps.cipher) and the channel enabled; 201 {"message": "Channel created", "id"}. A failed
// encryption or insert logs ERROR "failed to create notification channel" with "error" and
// answers 500 "Failed to create channel"; nothing is stored.
http::HandlerFunc MakeCreateNotificationChannel(const Deps& deps);
// TestNotificationChannel: 404 "Channel not found" unless the channel reads; else runs the
// engine's TestChannel (when there is an engine) and answers 200 {"message": "Test notification
// sent to <name>"}, whatever the delivery's outcome.
http::HandlerFunc MakeTestNotificationChannel(const Deps& deps);
// DeleteNotificationChannel: 200 {"message": "Channel deleted"} (also for an unknown id); 500
// "Failed to delete channel".
http::HandlerFunc MakeDeleteNotificationChannel(const Deps& deps);

}  // namespace qv::api
