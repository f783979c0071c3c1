// NotificationChannel: one configured outgoing destination for notifications (a row of
// notification_channels), as the notification engine loads it and the channel list shows it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qv::services {

// NotificationChannel is one delivery channel. `Config` is the stored configuration text
// (normally in the stored-secret form); readers open it before use.
struct NotificationChannel {
  int64_t ID = 0;
  std::string Name;
  std::string Type;    // "discord", "telegram", "slack" or "custom" (compared exactly)
  std::string Config;  // JSON text of the channel's settings, as stored
  bool Enabled = false;
  std::string CreatedAt;

  bool operator==(const NotificationChannel&) const = default;

  // ToJSON writes "id", "name", "type", "config", "enabled", "created_at" in that order. The
  // config goes out as stored; an answer that must not show it replaces it first.
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace qv::services
