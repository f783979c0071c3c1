// NotificationChannel: one configured outgoing destination for notifications (a row of
// notification_channels), as the notification engine loads it and the channel list shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qv::crypto {
class SecretCipher;
}  // namespace qv::crypto

namespace qv::services {

// ChannelConfig is a channel's configuration once opened: a JSON object whose members are all
// texts ("url"; "bot_token" and "chat_id" for Telegram). Other members are kept and ignored.
using ChannelConfig = std::map<std::string, std::string>;

// OpenChannelConfig returns the configuration text of a stored `config`: a value in the
// stored-secret form ("enc:v1:") is opened with `cipher` (nullptr: returned as stored, which then
// fails to parse); any other value is read as it stands (stored earlier, or while no master key
// was loaded). The error is the cipher's text.
[[nodiscard]] std::expected<std::string, std::string> OpenChannelConfig(
    const crypto::SecretCipher* cipher, std::string_view stored);

// ParseChannelConfig reads `text` as a JSON object of texts (a null member reads as ""). Errors:
// "config is not valid JSON (at byte N)" (never quoting the text, which may hold a secret),
// "config is not a JSON object" for any other JSON value, and "member \"k\" is not a string" for
// a member that is a number, flag, array or object.
[[nodiscard]] std::expected<ChannelConfig, std::string> ParseChannelConfig(std::string_view text);

// ReadChannelConfig is OpenChannelConfig, then ParseChannelConfig of its text.
[[nodiscard]] std::expected<ChannelConfig, std::string> ReadChannelConfig(
    const crypto::SecretCipher* cipher, std::string_view stored);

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
