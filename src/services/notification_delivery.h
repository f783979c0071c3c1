// Delivering one notification to one channel: opening the channel's stored configuration,
// building the channel type's payload, posting it with up to three attempts, and writing one
// row of the delivery log per delivery.
//
//   ChannelSender sender({.db = db, .cipher = &cipher, .telegram_base = TelegramAPIURL()});
//   engine_options.deliverer = sender.Deliverer();   // the engine's delivery workers call it
//   sender.TestChannel(channel);                      // synchronous, enabled or not
//
// Design note. A delivery runs entirely in its caller's thread (an engine delivery worker, or
// the request thread of a channel test): at most three requests, each bounded by the client's
// 5-second time-out, with waits of one and then two retry periods between them, so a delivery
// takes at most about 18 seconds. Nothing is shared between deliveries but the database handle
// and the process logger, so any number may run at once. Log lines and the delivery log name a
// target by scheme and host only, and failure texts are libcurl's (host and port at most) or
// "HTTP <code>": the path and query of a URL, where a Telegram bot token or the secret part of
// a webhook sits, are written nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "services/notification_channel.h"
#include "services/notifications.h"

namespace qv::crypto {
class SecretCipher;
}  // namespace qv::crypto

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

// PostFn posts a JSON body to a URL and returns the answer's status, or the transport error's
// text (base::HttpClient::PostJSON in the running server).
using PostFn =
    std::function<std::expected<long, std::string>(const std::string& url, std::string_view body)>;

// SleepFn waits for the given time (std::this_thread::sleep_for in the running server).
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// ChannelSenderOptions are the sender's collaborators; the defaults are the running server's.
struct ChannelSenderOptions {
  db::Database* db = nullptr;                    // delivery log; null: each write fails (logged)
  const crypto::SecretCipher* cipher = nullptr;  // opens "enc:v1:" configurations
  std::string telegram_base = "https://api.telegram.org";  // Bot API base, no trailing slash
  PostFn post;    // empty: a base::HttpClient with its defaults
  SleepFn sleep;  // empty: sleeps the calling thread
  std::chrono::milliseconds retry_wait = std::chrono::seconds(1);  // before attempt 2; x2 for 3
  const base::Clock* clock = nullptr;  // "now" of payloads and of completed_at; null: system
  // The whole-request limit of each post of the default client (unused when `post` is set).
  std::chrono::milliseconds post_timeout = std::chrono::seconds(5);
};

// WebhookResult is what sendWebhookWithRetry did: the attempts made and, when none succeeded,
// the last error's text.
struct WebhookResult {
  int attempts = 0;
  std::optional<std::string> error;
};

// ChannelSender delivers notifications to channels. Immutable after construction; all members
// are thread-safe.
class ChannelSender {
 public:
  explicit ChannelSender(ChannelSenderOptions options = {});

  // sendToChannel delivers `n` to `channel` and records the outcome (see recordDelivery):
  //   config unreadable      failed, 0 attempts, "invalid channel config: <reason>" (ERROR
  //                          "invalid channel config" with "channel", "error")
  //   telegram without a non-empty bot_token and chat_id
  //                          failed, 0 attempts, "missing bot_token or chat_id"
  //   unknown type           failed, 0 attempts, "unknown channel type: <type>" (WARN
  //                          "unknown channel type" with "channel", "type")
  //   otherwise the payload goes to the target through sendWebhookWithRetry: delivered with
  //   the attempts made, or failed with them and the last error. Never throws.
  void sendToChannel(const NotificationChannel& channel, const Notification& n) const;

  // TestChannel delivers the test notification (TestNotification at the current time, ID 0)
  // to `channel` through sendToChannel, in the caller's thread, whether the channel is enabled
  // or not; returns once the outcome is recorded.
  void TestChannel(const NotificationChannel& channel) const;

  // sendWebhookWithRetry POSTs `payload` to `url` up to three times, waiting one retry period
  // before the second attempt and two before the third. A 2xx answer ends it with that
  // attempt's number. A transport error logs WARN "webhook attempt failed" ("attempt", "url",
  // "error"); a non-2xx answer becomes "HTTP <code>" and logs WARN "webhook attempt returned
  // non-2xx" ("attempt", "status", "url"). After three failures logs ERROR "webhook: all
  // attempts failed" ("max_retries" 3, "url") and returns 3 and the last error. A payload that
  // cannot be encoded logs INFO "Webhook: failed to marshal payload" and returns 0 attempts and
  // "marshal error: <reason>". "url" attributes are base::URLSchemeHost of the target.
  WebhookResult sendWebhookWithRetry(const std::string& url,
                                     const nlohmann::ordered_json& payload) const;

  // recordDelivery writes one delivery log row; completed_at is the current local time in
  // RFC 3339 for "delivered" and "failed", empty for any other status. A failed write logs
  // ERROR "failed to record delivery log" with "error" and is otherwise ignored.
  void recordDelivery(int64_t channelID, std::string_view channelType, int64_t notificationID,
                      std::string_view status, int attempts, std::string_view lastError) const;

  // Deliverer returns the engine's ChannelDeliverer over this sender, which must outlive it.
  ChannelDeliverer Deliverer() const;

 private:
  db::Database* db_;
  const crypto::SecretCipher* cipher_;
  std::string telegram_base_;
  PostFn post_;
  SleepFn sleep_;
  std::chrono::milliseconds retry_wait_;
  const base::Clock& clock_;
};

}  // namespace qv::services
