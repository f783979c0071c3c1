// The four payload formats and Telegram's Markdown escaping.
#include "services/notification_payloads.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace qv::services {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// All of these are one-byte ASCII characters, which is why escapeMarkdown looks up one-byte
// sequences only.
constexpr std::string_view kMarkdownSpecials = "_*[]()~`>#+-=|{}.!";

// ValidSequenceLength returns the length of the well-formed UTF-8 sequence at the start of `s`
// (1 to 4), or 0 when its first byte does not start one (overlong forms, surrogates and values
// above U+10FFFF included).
size_t ValidSequenceLength(std::string_view s) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative; the cast
  // prevents that. Byte 0 is read without a size check, so `s` must not be empty.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes; after 0xED one above 0x9F would encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // The same idea for four bytes: the lower limit keeps out values under U+10000, the upper one
    // values above U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and this test must come before
  // b(1) and later bytes are read.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Levels are compared exactly, so "Warning" gets the default colour, as "info" does. Discord takes
// the colour as one RGB integer: 3066993 is 0x2ECC71.
int DiscordColor(std::string_view level) {
  if (level == "success") return 3066993;
  if (level == "warning") return 15965202;
  if (level == "critical") return 15158332;
  return 3447003;
}

// The views point at string literals, so they stay valid after the return.
std::string_view TelegramSymbol(std::string_view level) {
  if (level == "success") return "\u2705";
  if (level == "warning") return "\u26A0\uFE0F";
  if (level == "critical") return "\U0001F6A8";
  return "\u2139\uFE0F";
}

std::string_view SlackCode(std::string_view level) {
  if (level == "success") return ":white_check_mark:";
  if (level == "warning") return ":warning:";
  if (level == "critical") return ":rotating_light:";
  return ":information_source:";
}

// HeadingText is the "%s *%s*\n%s" form shared by Telegram and Slack.
std::string HeadingText(std::string_view mark, std::string_view title, std::string_view message) {
  // Nothing is escaped here. The asterisks are meant as bold markup, so a caller that needs
  // escaping must apply it to the title and message beforehand.
  std::string out(mark);
  out += " *";
  out += title;
  out += "*\n";
  out += message;
  return out;
}

// SlackStamp writes `now` as "Mar 7 14:05" in its own offset, with fixed English month names.
std::string SlackStamp(const base::ZonedTime& now) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Shifts the UTC moment by the zone offset so the calendar arithmetic below yields local fields:
  // 13:05 UTC with an offset of 3600 becomes 14:05.
  const auto local = std::chrono::floor<std::chrono::seconds>(now.time) +
                     std::chrono::seconds(now.utc ? 0 : now.offset_seconds);
  // The day is taken after the shift, so the date follows local midnight: 23:30 UTC on Mar 7 with
  // offset 3600 prints as "Mar 8 00:30".
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " +
         std::to_string(static_cast<unsigned>(ymd.day())) + " " + clock;
}

}  // namespace

base::ZonedTime LocalNow(base::TimePoint t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  long offset = 0;
  // The offset is the one in force at `t`, daylight saving included. If the conversion fails the
  // offset stays 0 and the time is given as UTC.
  if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  return base::ZonedTime{std::chrono::floor<std::chrono::seconds>(t), static_cast<int>(offset),
                         offset == 0};
}

// Works on a copy and cuts fractions of a second, which the nanosecond formatter could otherwise
// print.
std::string PayloadTime(const base::ZonedTime& now) {
  base::ZonedTime z = now;
  z.time = std::chrono::floor<std::chrono::seconds>(z.time);
  return base::FormatRFC3339Nano(z);
}

nlohmann::ordered_json buildDiscordPayload(const Notification& n, const base::ZonedTime& now) {
  nlohmann::ordered_json embed;
  embed["title"] = "\U0001F514 " + n.Title;
  embed["description"] = n.Message;
  embed["color"] = DiscordColor(n.Level);
  embed["footer"] = nlohmann::ordered_json{{"text", "Quorvelane Notification Engine"}};
  embed["timestamp"] = PayloadTime(now);
  nlohmann::ordered_json out;
  // array() is explicit so that the braces yield a one-element list, whatever nlohmann would make
  // of a bare brace list.
  out["embeds"] = nlohmann::ordered_json::array({std::move(embed)});
  return out;
}

nlohmann::ordered_json buildTelegramPayload(std::string_view chatID, const Notification& n) {
  nlohmann::ordered_json out;
  out["chat_id"] = std::string(chatID);
  out["parse_mode"] = "Markdown";
  // Title and message are escaped separately, before HeadingText adds its own asterisks; escaping
  // the finished text would disable the bold heading.
  out["text"] =
      HeadingText(TelegramSymbol(n.Level), escapeMarkdown(n.Title), escapeMarkdown(n.Message));
  return out;
}

nlohmann::ordered_json buildSlackPayload(const Notification& n, const base::ZonedTime& now) {
  nlohmann::ordered_json section;
  section["type"] = "section";
  section["text"] = nlohmann::ordered_json{
      {"type", "mrkdwn"}, {"text", HeadingText(SlackCode(n.Level), n.Title, n.Message)}};
  nlohmann::ordered_json context;
  context["type"] = "context";
  // The inner ordered_json turns the two pairs into one object, and array() then wraps that object
  // as the only element.
  context["elements"] = nlohmann::ordered_json::array({nlohmann::ordered_json{
      {"type", "mrkdwn"}, {"text", "_Quorvelane \u2022 " + SlackStamp(now) + "_"}}});
  nlohmann::ordered_json out;
  out["blocks"] = nlohmann::ordered_json::array({std::move(section), std::move(context)});
  return out;
}

nlohmann::ordered_json buildCustomPayload(const Notification& n, const base::ZonedTime& now) {
  return nlohmann::ordered_json{{"level", n.Level},
                                {"title", n.Title},
                                {"message", n.Message},
                                {"timestamp", PayloadTime(now)},
                                {"source", "quorvelane"}};
}

std::string escapeMarkdown(std::string_view text) {
  std::string out;
  // Room for one escape per four bytes is only an estimate; the string grows if more are needed.
  out.reserve(text.size() + text.size() / 4);
  while (!text.empty()) {
    const size_t len = ValidSequenceLength(text);
    if (len == 0) {
      // Only one byte is skipped, so reading resumes at the next possible start: the bytes E2 82
      // 41 give two replacement characters and then "A".
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    if (len == 1 && kMarkdownSpecials.find(text[0]) != std::string_view::npos) out += '\\';
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

Notification TestNotification(const base::ZonedTime& now) {
  Notification n;
  n.ID = 0;
  n.Level = "info";
  n.Title = "Quorvelane Test Notification";
  n.Message = "This is a test notification from Quorvelane at " + PayloadTime(now);
  return n;
}

}  // namespace qv::services
