// The bodies that delivery channels receive: the Discord embed, the Telegram sendMessage body,
// the Slack blocks and the plain JSON object of a custom webhook, plus the channel test's
// notification. Pure functions: the moment the payload is stamped with ("now", in local time
// with its zone offset) is passed in, so a payload is the same for the same inputs.
//
//   const base::ZonedTime now = LocalNow(clock.Now());
//   nlohmann::ordered_json body = buildDiscordPayload(notification, now);
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "services/notifications.h"

namespace qv::services {

// LocalNow is `t` with the host's local zone offset, to the second.
base::ZonedTime LocalNow(base::TimePoint t);

// PayloadTime writes `now` as RFC 3339 text with its offset, to the second:
// "2026-03-07T14:05:09+01:00" ("Z" for a zero offset).
std::string PayloadTime(const base::ZonedTime& now);

// buildDiscordPayload returns {"embeds": [{"title": "🔔 " + title, "description": message,
// "color": by level, "footer": {"text": "Quorvelane Notification Engine"}, "timestamp": now}]}.
// Colours: "success" 3066993, "warning" 15965202, "critical" 15158332, any other 3447003.
nlohmann::ordered_json buildDiscordPayload(const Notification& n, const base::ZonedTime& now);

// buildTelegramPayload returns {"chat_id": chatID, "parse_mode": "Markdown", "text": symbol +
// " *" + escaped title + "*\n" + escaped message}. Symbols: "success" ✅, "warning" ⚠️,
// "critical" 🚨, any other ℹ️.
nlohmann::ordered_json buildTelegramPayload(std::string_view chatID, const Notification& n);

// buildSlackPayload returns {"blocks": [a "section" block whose mrkdwn text is level code + " *"
// + title + "*\n" + message (not escaped), a "context" block with one mrkdwn element
// "_Quorvelane • Mar 7 14:05_" (now: English month abbreviation, unpadded day, 24-hour
// HH:MM)]}. Codes: "success" :white_check_mark:, "warning" :warning:, "critical"
// :rotating_light:, any other :information_source:.
nlohmann::ordered_json buildSlackPayload(const Notification& n, const base::ZonedTime& now);

// buildCustomPayload returns {"level", "title", "message", "timestamp": now, "source":
// "quorvelane"}; the notification id is not sent.
nlohmann::ordered_json buildCustomPayload(const Notification& n, const base::ZonedTime& now);

// escapeMarkdown puts a backslash before each Telegram Markdown special character
// (_ * [ ] ( ) ~ ` > # + - = | { } . !) and copies every other character, the backslash
// included. The text is read as UTF-8: each invalid byte becomes U+FFFD.
std::string escapeMarkdown(std::string_view text);

// TestNotification is the channel test's notification: ID 0, level "info", title "Quorvelane
// Test Notification", message "This is a test notification from Quorvelane at " + now.
Notification TestNotification(const base::ZonedTime& now);

}  // namespace qv::services
