// The four payloads at a fixed moment, Telegram's escaping, and the test notification.
#include "services/notification_payloads.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::services {
namespace {

using namespace std::chrono_literals;

// 2026-03-07 14:05:09 at +01:00 (13:05:09 UTC).
base::ZonedTime FixedNow() {
  // The instant is built in UTC and the 3600 seconds of offset are applied when it is written out,
  // so 13:05:09 appears as 14:05:09+01:00.
  return base::ZonedTime{
      base::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) + 13h + 5min + 9s,
      3600, false};
}

// Title and message mix characters that Telegram's escaping changes, such as the underscore, dot,
// brackets, hyphen and exclamation mark, with a percent sign that it leaves alone.
Notification Sample(std::string level = "warning") {
  return Notification{7, std::nullopt, std::move(level), "Disk_full.", "50% used (sda-1)!", false,
                      ""};
}

// Compares whole dumps, so member order counts too. Only the Telegram text is escaped; the other
// three carry title and message as given. The Telegram builder takes a chat id and no time,
// because its payload has no timestamp.
TEST(ServicesNotificationPayloadsTest, GoldenPayloadPerType) {
  const auto now = FixedNow();
  const Notification n = Sample();
  EXPECT_EQ(buildDiscordPayload(n, now).dump(),
            R"({"embeds":[{"title":"🔔 Disk_full.","description":"50% used (sda-1)!",)"
            R"("color":15965202,"footer":{"text":"Quorvelane Notification Engine"},)"
            R"("timestamp":"2026-03-07T14:05:09+01:00"}]})");
  EXPECT_EQ(buildTelegramPayload("-100123", n).dump(),
            R"({"chat_id":"-100123","parse_mode":"Markdown",)"
            R"("text":"⚠️ *Disk\\_full\\.*\n50% used \\(sda\\-1\\)\\!"})");
  EXPECT_EQ(
      buildSlackPayload(n, now).dump(),
      R"({"blocks":[{"type":"section","text":{"type":"mrkdwn",)"
      R"("text":":warning: *Disk_full.*\n50% used (sda-1)!"}},)"
      R"({"type":"context","elements":[{"type":"mrkdwn","text":"_Quorvelane • Mar 7 14:05_"}]}]})");
  EXPECT_EQ(buildCustomPayload(n, now).dump(),
            R"({"level":"warning","title":"Disk_full.","message":"50% used (sda-1)!",)"
            R"("timestamp":"2026-03-07T14:05:09+01:00","source":"quorvelane"})");
}

// A level that matches none of the names takes the colour and symbols of info. The match is by
// exact letter case, so "Critical" falls back to info and does not get the critical colour.
TEST(ServicesNotificationPayloadsTest, LevelsPickColourSymbolAndCode) {
  struct Case {
    const char* level;
    int color;
    const char* symbol;
    const char* code;
  } cases[] = {
      {"success", 3066993, "✅", ":white_check_mark:"},
      {"warning", 15965202, "⚠️", ":warning:"},
      {"critical", 15158332, "🚨", ":rotating_light:"},
      {"info", 3447003, "ℹ️", ":information_source:"},
      {"Critical", 3447003, "ℹ️", ":information_source:"},  // compared exactly
      {"", 3447003, "ℹ️", ":information_source:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const Notification n = Sample(c.level);
    EXPECT_EQ(buildDiscordPayload(n, FixedNow())["embeds"][0]["color"], c.color);
    // The expected start includes the space and the opening bold mark, so an extra character
    // between symbol and title would fail.
    EXPECT_TRUE(buildTelegramPayload("1", n)["text"].get<std::string>().starts_with(
        std::string(c.symbol) + " *"));
    EXPECT_TRUE(buildSlackPayload(n, FixedNow())["blocks"][0]["text"]["text"]
                    .get<std::string>()
                    .starts_with(std::string(c.code) + " *"));
  }
}

// The offset is applied before the date is split into month and day, so it can move the stamp into
// another day, month or year. The day has no leading zero while hour and minute have two digits,
// as in "Jan 1 00:30".
TEST(ServicesNotificationPayloadsTest, SlackStampUsesTheOffsetAndEnglishMonths) {
  struct Case {
    base::ZonedTime now;
    const char* want;
  } cases[] = {
      // 23:30 UTC on 31 Dec is 00:30 on 1 Jan at +01:00.
      {{base::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 31)) + 23h + 30min,
        3600, false},
       "_Quorvelane • Jan 1 00:30_"},
      {{base::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 10 / 15)) + 9h + 7min, 0,
        true},
       "_Quorvelane • Oct 15 09:07_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(buildSlackPayload(Sample(), c.now)["blocks"][1]["elements"][0]["text"], c.want);
  }
}

// Puts a backslash before each of Telegram's 18 reserved characters and repairs invalid UTF-8 in
// the same pass. A bad byte becomes U+FFFD, the bytes EF BF BD. In "\xE2\x82_" the two leftover
// bytes give two such marks, and the underscore after them is still seen and escaped.
TEST(ServicesNotificationPayloadsTest, EscapeMarkdown) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a_b.c", "a\\_b\\.c"},
      {"_*[]()~`>#+-=|{}.!", "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!"},
      {"100% \\ ok", "100% \\ ok"},  // percent sign and backslash stay
      {"héllo ✅", "héllo ✅"},
      {"bad\xFFx", "bad\xEF\xBF\xBDx"},                          // an invalid byte
      {"\xC3", "\xEF\xBF\xBD"},                                  // a truncated sequence
      {"\xE2\x82_", "\xEF\xBF\xBD\xEF\xBF\xBD\\_"},              // each byte of a broken sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeMarkdown(c.in), c.want);
  }
}

// The moment is written into the message itself, in the same form as the payload timestamps. The
// id 0 is what a test delivery leaves in the delivery log.
TEST(ServicesNotificationPayloadsTest, TestNotification) {
  const Notification n = TestNotification(FixedNow());
  EXPECT_EQ(n.ID, 0);
  EXPECT_EQ(n.Level, "info");
  EXPECT_EQ(n.Title, "Quorvelane Test Notification");
  EXPECT_EQ(n.Message, "This is a test notification from Quorvelane at 2026-03-07T14:05:09+01:00");
}

// The extra 750ms are cut off, not rounded up to 14:05:10. The same instant with offset 0 and the
// last flag set is written with the UTC hour 13 and a Z in place of +00:00.
TEST(ServicesNotificationPayloadsTest, PayloadTimeIsToTheSecond) {
  base::ZonedTime z = FixedNow();
  z.time += 750ms;
  EXPECT_EQ(PayloadTime(z), "2026-03-07T14:05:09+01:00");
  EXPECT_EQ(PayloadTime({z.time, 0, true}), "2026-03-07T13:05:09Z");
}

}  // namespace
}  // namespace qv::services
