// Channel delivery against a local receiver and a migrated database: the retry rule with its
// waits injected, what each failure records, Telegram's target and escaping, the stored-secret
// form, and the log lines that must never show a token.
#include "services/notification_delivery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "../db/db_test_util.h"
#include "../fake_receiver.h"
#include "../test_support.h"
#include "crypto/secrets.h"
#include "db/database.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;

// Row is one delivery log row.
struct Row {
  int64_t channel_id;
  std::string channel_type;
  // Holds 0 for a test notification, which has no stored notification behind it.
  int64_t notification_id;
  std::string status;
  int64_t attempts;
  // Empty after a delivery, even when earlier attempts of the same delivery failed.
  std::string last_error;
  std::string completed_at;
};

using qv::testing::ClosedPort;

// Senders made here write to the fixture's database and record their waits in the fixture through
// a captured `this`, so a sender must not outlive the test that made it.
class ServicesNotificationDeliveryTest : public ::testing::Test {
 protected:
  // Sender over the test database; waits are recorded, not slept.
  ChannelSender Sender(std::string telegram_base = "https://api.telegram.org",
                       const crypto::SecretCipher* cipher = nullptr) {
    ChannelSenderOptions o;
    o.db = &db_.db();
    o.cipher = cipher;
    o.telegram_base = std::move(telegram_base);
    // Stands in for the real sleep, so retry cases finish at once and the exact waits can be
    // compared afterwards.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    return ChannelSender(std::move(o));
  }

  // Rows come in id order, so Log().back() is the delivery recorded last. The index passed to each
  // getter follows the column order of the SELECT, and both must change together with Row.
  std::vector<Row> Log() {
    auto rows = db_.db().Query(
        "SELECT channel_id, channel_type, notification_id, status, attempts, last_error, "
        "completed_at FROM notification_delivery_log ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    std::vector<Row> out;
    for (const auto& r : *rows) {
      out.push_back({r.Int(0), r.Text(1), r.Int(2), r.Text(3), r.Int(4), r.Text(5), r.Text(6)});
    }
    return out;
  }

  // Returns a copy made under the lock, so a test compares a fixed list.
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The underscore and the dot in the title are there for Telegram's escaping. The id 42 lets a
  // log row be matched to this notification.
  static Notification Sample() {
    return Notification{42, std::nullopt, "critical", "CPU_high.", "at 99%", false, ""};
  }

  qv::testing::LogCapture logs_;
  db::testing::MigratedDB db_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A delivery gets at most three attempts, with 1s after the first failure and 2s after the second,
// and none after the last. Any 2xx ends it, as 204 and 299 show. A redirect counts as a failure
// and is retried at the same address.
TEST_F(ServicesNotificationDeliveryTest, RetriesUntilA2xxWithGrowingWaits) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::string status;
    int64_t attempts;
    std::string last_error;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"500 500 200", {500, 500, 200}, "delivered", 3, "", {1s, 2s}},
      {"204", {204}, "delivered", 1, "", {}},
      {"503 299", {503, 299}, "delivered", 2, "", {1s}},
      {"404 x3", {404}, "failed", 3, "HTTP 404", {1s, 2s}},
      {"301 x3 (not followed)", {301}, "failed", 3, "HTTP 301", {1s, 2s}},
  };
  // Grows with each case, so the channel id in the newest row proves that the row belongs to this
  // case and was not left by the one before.
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::FakeReceiver receiver(c.statuses);
    // The cases share one fixture, so waits of the previous case must be dropped before this one
    // is measured.
    waits_.clear();
    const std::string config = nlohmann::json{{"url", receiver.URL("/hook")}}.dump();
    Sender().sendToChannel({++id, "c", "custom", config, true, ""}, Sample());
    // The number of requests that really arrived must equal the number written to the log.
    EXPECT_EQ(receiver.Received().size(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(Waits(), c.waits);
    const Row row = Log().back();
    EXPECT_EQ(row.channel_id, id);
    EXPECT_EQ(row.channel_type, "custom");
    EXPECT_EQ(row.notification_id, 42);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.attempts, c.attempts);
    EXPECT_EQ(row.last_error, c.last_error);
    EXPECT_FALSE(row.completed_at.empty());
  }
}

// The base wait scales the whole schedule: 30ms gives 30ms and then 60ms, just as the default
// gives 1s and 2s.
TEST_F(ServicesNotificationDeliveryTest, TheRetryWaitIsSettable) {
  qv::testing::FakeReceiver receiver({500});
  ChannelSenderOptions o;
  o.db = &db_.db();
  o.retry_wait = 30ms;
  o.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
  ChannelSender sender(std::move(o));
  auto result = sender.sendWebhookWithRetry(receiver.URL(), nlohmann::ordered_json::object());
  EXPECT_EQ(result.attempts, 3);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{30ms, 60ms}));
}

// Each of these cases fails before a request is made: the config cannot be opened or parsed, a
// Telegram value is missing or empty, or the type is unknown. No retry can help, so the row shows
// 0 attempts and no wait is taken. Types are compared exactly, so "Discord" is unknown.
TEST_F(ServicesNotificationDeliveryTest, FailuresWithoutARequestRecordZeroAttempts) {
  qv::testing::FakeReceiver receiver;
  struct Case {
    const char* name;
    std::string type;
    std::string config;
    // Compared as a prefix, because the parser's and the cipher's own details may follow it.
    std::string last_error_prefix;
  } cases[] = {
      {"config a JSON text", "custom", R"("just text")",
       "invalid channel config: config is not a JSON object"},
      {"config an array", "discord", R"(["u"])",
       "invalid channel config: config is not a JSON object"},
      {"chat_id a number", "telegram", R"({"bot_token":"t","chat_id":5})",
       "invalid channel config: member \"chat_id\" is not a string"},
      {"not JSON", "slack", "{url:", "invalid channel config: config is not valid JSON"},
      {"sealed but no cipher", "slack", "enc:v1:AAAA", "invalid channel config: "},
      {"no token", "telegram", R"({"chat_id":"1"})", "missing bot_token or chat_id"},
      {"empty token", "telegram", R"({"bot_token":"","chat_id":"1"})",
       "missing bot_token or chat_id"},
      {"empty chat", "telegram", R"({"bot_token":"t","chat_id":""})",
       "missing bot_token or chat_id"},
      {"unknown type", "pager", R"({"url":")" + receiver.URL() + R"("})",
       "unknown channel type: pager"},
      {"type letter case", "Discord", R"({"url":")" + receiver.URL() + R"("})",
       "unknown channel type: Discord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Telegram's base address is the receiver as well, so a Telegram request sent by mistake would
    // be caught by the check after the loop.
    Sender(receiver.URL()).sendToChannel({1, "c", c.type, c.config, true, ""}, Sample());
    const Row row = Log().back();
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.attempts, 0);
    EXPECT_TRUE(row.last_error.starts_with(c.last_error_prefix)) << row.last_error;
  }
  EXPECT_TRUE(receiver.Received().empty());
  EXPECT_TRUE(Waits().empty());
}

TEST_F(ServicesNotificationDeliveryTest, TelegramGoesToTheBotPathWithEscapedText) {
  qv::testing::FakeReceiver receiver({200});
  const std::string config = R"({"bot_token":"123:ABC","chat_id":"-77","extra":"x"})";
  // The base is given with a trailing slash, and the path seen below must still begin with a
  // single one.
  Sender(receiver.URL() + "/").sendToChannel({3, "tg", "telegram", config, true, ""}, Sample());
  auto seen = receiver.Received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/bot123:ABC/sendMessage");
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["chat_id"], "-77");
  EXPECT_EQ(body["parse_mode"], "Markdown");
  // After parsing, each doubled backslash in this literal is one real backslash, so the title
  // reads CPU\_high\. between the bold marks. The percent sign of the message is not escaped.
  EXPECT_EQ(body["text"], "🚨 *CPU\\_high\\.*\nat 99%");
  EXPECT_EQ(Log().back().status, "delivered");
}

TEST_F(ServicesNotificationDeliveryTest, SealedConfigIsOpenedWithTheCipher) {
  qv::testing::FakeReceiver receiver({200});
  const crypto::SecretCipher cipher(std::string(32, 'k'));
  auto sealed = cipher.Encrypt(nlohmann::json{{"url", receiver.URL("/s")}}.dump());
  ASSERT_TRUE(sealed.has_value());
  Sender("", &cipher).sendToChannel({4, "d", "discord", *sealed, true, ""}, Sample());
  ASSERT_EQ(receiver.Received().size(), 1u);
  // The path /s is written only inside the sealed text, so a request there proves that the config
  // was opened.
  EXPECT_EQ(receiver.Received()[0].path, "/s");
  auto body = nlohmann::json::parse(receiver.Received()[0].body);
  // The bell stands in front of a Discord title even at level critical, and the level shows in the
  // colour instead. The title is not escaped for Discord.
  EXPECT_EQ(body["embeds"][0]["title"], "🔔 CPU_high.");
  EXPECT_EQ(body["embeds"][0]["color"], 15158332);

  // A plain configuration (stored before a master key existed) is read as it stands.
  Sender("", &cipher)
      .sendToChannel(
          {5, "d", "discord", nlohmann::json{{"url", receiver.URL("/p")}}.dump(), true, ""},
          Sample());
  // Counts both deliveries, since the receiver keeps the request of the sealed one above.
  ASSERT_EQ(receiver.Received().size(), 2u);
  EXPECT_EQ(receiver.Received()[1].path, "/p");
}

// Telegram's token is part of the request path, so an error text or log line that quoted the full
// address would reveal it. A refused connection is retried like a bad status and uses up all three
// attempts.
TEST_F(ServicesNotificationDeliveryTest, ClosedPortFailsWithoutShowingTheToken) {
  const std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const std::string config = R"({"bot_token":"999:SECRETTOKEN","chat_id":"1"})";
  Sender(base).sendToChannel({6, "tg", "telegram", config, true, ""}, Sample());
  const Row row = Log().back();
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.attempts, 3);
  EXPECT_FALSE(row.last_error.empty());
  EXPECT_EQ(row.last_error.find("SECRETTOKEN"), std::string::npos) << row.last_error;
  // Searches the whole captured log, not just the delivery messages, so any line that carried the
  // token would fail the test.
  EXPECT_EQ(logs_.Text().find("SECRETTOKEN"), std::string::npos) << logs_.Text();
  int attempts = 0, all_failed = 0;
  for (const auto& rec : logs_.Records()) {
    if (rec.value("msg", "") == "webhook attempt failed") {
      ++attempts;
      // The logged address is cut down to scheme and host. The port is dropped as well as the path
      // that holds the token.
      EXPECT_EQ(rec["url"], "http://127.0.0.1");
    }
    if (rec.value("msg", "") == "webhook: all attempts failed") {
      ++all_failed;
      EXPECT_EQ(rec["max_retries"], 3);
    }
  }
  // One line per failed attempt, then a single closing line for the whole delivery.
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(all_failed, 1);
}

// A file address passes the config check, since it is a string, and is refused in the transfer. It
// is therefore retried like a network failure, ending with 3 attempts and not 0.
TEST_F(ServicesNotificationDeliveryTest, FileURLIsATransportErrorAndReadsNothing) {
  qv::testing::TempDir dir("delivery");
  const std::string file = dir.File("passwd");
  { std::ofstream(file) << "root:x:0:0"; }
  const std::string config = nlohmann::json{{"url", "file://" + file}}.dump();
  Sender().sendToChannel({7, "c", "custom", config, true, ""}, Sample());
  const Row row = Log().back();
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.attempts, 3);
  // The content of the file must not turn up in the stored error text.
  EXPECT_EQ(row.last_error.find("root:x"), std::string::npos);
  // Reads the file again to show that the attempted POST did not change it either.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "root:x:0:0");
}

// The channel is disabled, yet the request goes out, so a channel can be tried before it is
// switched on. The result is logged like a normal delivery, but under notification id 0.
TEST_F(ServicesNotificationDeliveryTest, TestChannelSendsTheTestNotificationEnabledOrNot) {
  qv::testing::FakeReceiver receiver({200});
  const std::string config = nlohmann::json{{"url", receiver.URL()}}.dump();
  Sender().TestChannel({8, "off", "custom", config, /*enabled=*/false, ""});
  ASSERT_EQ(receiver.Received().size(), 1u);
  auto body = nlohmann::json::parse(receiver.Received()[0].body);
  EXPECT_EQ(body["title"], "Quorvelane Test Notification");
  EXPECT_EQ(body["level"], "info");
  EXPECT_EQ(body["source"], "quorvelane");
  const Row row = Log().back();
  EXPECT_EQ(row.notification_id, 0);
  EXPECT_EQ(row.status, "delivered");
}

// With the database closed the log row is lost. The call returns nothing, so the line in the
// program's log is the one trace of it.
TEST_F(ServicesNotificationDeliveryTest, ALostLogWriteIsLogged) {
  db_.db().Close();
  Sender().recordDelivery(1, "custom", 0, "failed", 0, "x");
  EXPECT_NE(logs_.Text().find("failed to record delivery log"), std::string::npos);
}

}  // namespace
}  // namespace qv::services
