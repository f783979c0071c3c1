// The channel sender: configuration, target and payload by channel type, the bounded retry,
// and the delivery log.
#include "services/notification_delivery.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/exception_text.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "db/database.h"
#include "db/notifications.h"
#include "logging/logger.h"
#include "services/notification_payloads.h"

namespace qv::services {
namespace {

// Also fixes how long the waits grow, since each is twice the one before: with 3 the waits are one
// and two periods, and a fourth attempt would add a wait of four.
constexpr int kMaxAttempts = 3;

// Target is where a channel's payload goes and what it is.
struct Target {
  // Copied from the configuration unchecked; a missing "url" member leaves it empty.
  std::string url;
  nlohmann::ordered_json payload;
};

// Trailing slashes of the base are dropped first, so "base/" and token "T" give
// "base/botT/sendMessage" and not a double slash. The token becomes part of the path, so the
// result must not be logged whole.
std::string TelegramURL(std::string base, std::string_view token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/bot" + std::string(token) + "/sendMessage";
}

// A missing member and an empty one look the same to the caller, which lets one empty() test cover
// both.
std::string ValueOr(const ChannelConfig& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

}  // namespace

// `options` is taken by value so that its strings and functions can be moved into the members. A
// clock passed in is held by reference and the database and cipher by pointer, so all three must
// outlive the sender.
ChannelSender::ChannelSender(ChannelSenderOptions options)
    : db_(options.db),
      cipher_(options.cipher),
      telegram_base_(std::move(options.telegram_base)),
      post_(std::move(options.post)),
      sleep_(std::move(options.sleep)),
      retry_wait_(options.retry_wait),
      clock_(options.clock ? *options.clock : base::SystemClock::Instance()) {
  // The test is on the member, because options.post has already been moved from.
  if (!post_) {
    base::HttpClientOptions http;
    http.timeout = options.post_timeout;
    // Connecting may not take longer than the whole request is allowed: a post_timeout of 2
    // seconds also caps the connect time at 2 seconds.
    http.connect_timeout = std::min(http.connect_timeout, options.post_timeout);
    // The closure owns the client, so it lives as long as post_. The lambda is not mutable, so
    // PostJSON runs on a const client.
    post_ = [client = base::HttpClient(http)](const std::string& url, std::string_view body) {
      return client.PostJSON(url, body);
    };
  }
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Each path ends in a single recordDelivery call: the early returns record their own failure, and
// the rest fill `target` and share the sending code at the end. A new channel type needs a branch
// here that does one or the other. channel.Enabled is not consulted.
void ChannelSender::sendToChannel(const NotificationChannel& channel, const Notification& n) const {
  const auto& log = logging::Default();
  // Opened again for each delivery, so the readable settings are held in locals of this call and
  // not in the sender.
  auto config = ReadChannelConfig(cipher_, channel.Config);
  if (!config) {
    log.Error("invalid channel config", {{"channel", channel.Name}, {"error", config.error()}});
    recordDelivery(channel.ID, channel.Type, n.ID, "failed", 0,
                   "invalid channel config: " + config.error());
    return;
  }
  // Read once, before any attempt, so a retried payload keeps the time of the first try.
  const base::ZonedTime now = LocalNow(clock_.Now());
  Target target;
  if (channel.Type == "discord") {
    target = {ValueOr(*config, "url"), buildDiscordPayload(n, now)};
  } else if (channel.Type == "slack") {
    target = {ValueOr(*config, "url"), buildSlackPayload(n, now)};
  } else if (channel.Type == "custom") {
    target = {ValueOr(*config, "url"), buildCustomPayload(n, now)};
  } else if (channel.Type == "telegram") {
    const std::string token = ValueOr(*config, "bot_token");
    const std::string chat = ValueOr(*config, "chat_id");
    // Checked before the URL is built, since an empty token would still give a well-formed
    // address, "/bot/sendMessage".
    if (token.empty() || chat.empty()) {
      recordDelivery(channel.ID, channel.Type, n.ID, "failed", 0, "missing bot_token or chat_id");
      return;
    }
    target = {TelegramURL(telegram_base_, token), buildTelegramPayload(chat, n)};
  } else {
    log.Warn("unknown channel type", {{"channel", channel.Name}, {"type", channel.Type}});
    recordDelivery(channel.ID, channel.Type, n.ID, "failed", 0,
                   "unknown channel type: " + channel.Type);
    return;
  }
  const WebhookResult result = sendWebhookWithRetry(target.url, target.payload);
  if (result.error) {
    recordDelivery(channel.ID, channel.Type, n.ID, "failed", result.attempts, *result.error);
  } else {
    recordDelivery(channel.ID, channel.Type, n.ID, "delivered", result.attempts, "");
  }
}

// The clock is read here for the message text and again in sendToChannel for the payload's stamp,
// so the two can differ slightly.
void ChannelSender::TestChannel(const NotificationChannel& channel) const {
  sendToChannel(channel, TestNotification(LocalNow(clock_.Now())));
}

// The payload is encoded once and the same bytes are posted on each attempt. Failures are not
// sorted by kind: a 404 is retried just like a 503 or a transport error.
WebhookResult ChannelSender::sendWebhookWithRetry(const std::string& url,
                                                  const nlohmann::ordered_json& payload) const {
  const auto& log = logging::Default();
  std::string body;
  try {
    // The answers' JSON rules: invalid UTF-8 in a text goes out as U+FFFD rather than failing
    // the delivery.
    body = base::DumpJSON(payload);
  } catch (...) {
    const std::string reason = base::DescribeException(std::current_exception());
    log.Info("Webhook: failed to marshal payload", {{"error", reason}});
    return {0, "marshal error: " + reason};
  }
  // The full URL goes to post_ alone; log lines take this shortened form.
  const std::string where = base::URLSchemeHost(url);
  std::string last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // The shift doubles the wait: attempt 2 waits retry_wait_ * 1 and attempt 3 retry_wait_ * 2,
    // so 1 and 2 seconds by default. No wait follows the last attempt.
    if (attempt > 1) sleep_(retry_wait_ * (1 << (attempt - 2)));
    auto status = post_(url, body);
    if (!status) {
      // Overwritten by each failure, so the caller gets the reason of the last attempt and earlier
      // ones are found only in the log.
      last_error = status.error();
      log.Warn("webhook attempt failed",
               {{"attempt", attempt}, {"url", where}, {"error", last_error}});
      continue;
    }
    if (*status >= 200 && *status <= 299) return {attempt, std::nullopt};
    last_error = "HTTP " + std::to_string(*status);
    log.Warn("webhook attempt returned non-2xx",
             {{"attempt", attempt}, {"status", *status}, {"url", where}});
  }
  log.Error("webhook: all attempts failed", {{"max_retries", kMaxAttempts}, {"url", where}});
  return {kMaxAttempts, last_error};
}

void ChannelSender::recordDelivery(int64_t channelID, std::string_view channelType,
                                   int64_t notificationID, std::string_view status, int attempts,
                                   std::string_view lastError) const {
  db::DeliveryRecord record;
  record.channel_id = channelID;
  record.channel_type = std::string(channelType);
  record.notification_id = notificationID;
  record.status = std::string(status);
  record.attempts = attempts;
  record.last_error = std::string(lastError);
  if (status == "delivered" || status == "failed") {
    record.completed_at = base::FormatRFC3339Local(clock_.Now());
  }
  // Starts out as the closed-database error, so a null handle takes the same logging path as a
  // failed write.
  std::expected<void, db::Error> written =
      std::unexpected(db::Error{std::string(db::kClosedMessage)});
  if (db_ != nullptr) written = db::NotificationStore(*db_).RecordDelivery(record);
  if (!written) {
    logging::Default().Error("failed to record delivery log", {{"error", written.error().message}});
  }
}

// The closure holds a bare pointer to this sender and no copy of it; moving or destroying the
// sender while the engine still holds the closure would leave it dangling.
ChannelDeliverer ChannelSender::Deliverer() const {
  return [this](const NotificationChannel& channel, const Notification& n) {
    sendToChannel(channel, n);
  };
}

}  // namespace qv::services
