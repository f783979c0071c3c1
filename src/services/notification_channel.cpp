// JSON form of a notification channel, and opening and reading its stored configuration.
#include "services/notification_channel.h"

#include <nlohmann/json.hpp>

#include "crypto/secrets.h"

namespace qv::services {

nlohmann::ordered_json NotificationChannel::ToJSON() const {
  return nlohmann::ordered_json{{"id", ID},           {"name", Name},
                                {"type", Type},       {"config", Config},
                                {"enabled", Enabled}, {"created_at", CreatedAt}};
}

std::expected<std::string, std::string> OpenChannelConfig(const crypto::SecretCipher* cipher,
                                                          std::string_view stored) {
  if (cipher == nullptr || !stored.starts_with(crypto::kSecretPrefix)) return std::string(stored);
  auto plain = cipher->Decrypt(stored);
  if (!plain) return std::unexpected(plain.error().message);
  return std::move(*plain);
}

std::expected<ChannelConfig, std::string> ParseChannelConfig(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes what it last read, which may be part of a secret.
    return std::unexpected("config is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("config is not valid JSON"));
  }
  if (!value.is_object()) return std::unexpected(std::string("config is not a JSON object"));
  ChannelConfig config;
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) {
      config[key] = "";  // as a JSON reader into a map of texts leaves it
      continue;
    }
    if (!member.is_string()) return std::unexpected("member \"" + key + "\" is not a string");
    config[key] = member.get<std::string>();
  }
  return config;
}

std::expected<ChannelConfig, std::string> ReadChannelConfig(const crypto::SecretCipher* cipher,
                                                            std::string_view stored) {
  auto text = OpenChannelConfig(cipher, stored);
  if (!text) return std::unexpected(text.error());
  return ParseChannelConfig(*text);
}

}  // namespace qv::services
