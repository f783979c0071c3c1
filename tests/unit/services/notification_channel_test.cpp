// Opening and reading a channel's stored configuration, and the channel's JSON form.
#include "services/notification_channel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/secrets.h"

namespace qv::services {
namespace {

// A config must be a JSON object whose members are strings. Null is read as an empty string,
// unknown members such as "note" are kept, and numbers, booleans, arrays and objects are refused
// with the name of the member.
TEST(ServicesNotificationChannelTest, ParseChannelConfig) {
  struct Case {
    const char* text;
    // An empty optional marks a case that must fail, and then `error` holds the exact text.
    std::optional<ChannelConfig> want;
    const char* error = "";
  } cases[] = {
      {R"({"url":"https://h/x"})", ChannelConfig{{"url", "https://h/x"}}},
      {R"({"bot_token":"1:A","chat_id":"-5","note":"x"})",
       ChannelConfig{{"bot_token", "1:A"}, {"chat_id", "-5"}, {"note", "x"}}},
      {R"({})", ChannelConfig{}},
      {R"({"url":null})", ChannelConfig{{"url", ""}}},
      {R"({"chat_id":5})", std::nullopt, "member \"chat_id\" is not a string"},
      {R"({"url":true})", std::nullopt, "member \"url\" is not a string"},
      {R"({"url":["a"]})", std::nullopt, "member \"url\" is not a string"},
      {R"({"url":{"a":"b"}})", std::nullopt, "member \"url\" is not a string"},
      {R"("text")", std::nullopt, "config is not a JSON object"},
      {R"([1])", std::nullopt, "config is not a JSON object"},
      {R"(5)", std::nullopt, "config is not a JSON object"},
      {"", std::nullopt, "config is not valid JSON (at byte 1)"},
      {R"({"bot_token":"SECRET)", std::nullopt, "config is not valid JSON (at byte 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseChannelConfig(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      // A parse error gives a byte position and must not quote the input, since a config can hold
      // a token. The cut-off text in the last case is 20 bytes long, so the error points at byte
      // 21, just past its end.
      EXPECT_EQ(got.error().find("SECRET"), std::string::npos);
    }
  }
}

// Covers a cipher with a 32-byte key, a cipher built without one, and no cipher at all. Opening
// just unseals the text; reading opens it and then parses the result.
TEST(ServicesNotificationChannelTest, OpenChannelConfigOpensOnlyTheSealedForm) {
  const crypto::SecretCipher on(std::string(32, 'k'));
  const crypto::SecretCipher off;
  auto sealed = on.Encrypt(R"({"url":"u"})");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(OpenChannelConfig(&on, *sealed).value(), R"({"url":"u"})");
  EXPECT_EQ(ReadChannelConfig(&on, *sealed).value(), (ChannelConfig{{"url", "u"}}));
  // Plain text is read as stored, with or without a key.
  EXPECT_EQ(OpenChannelConfig(&on, R"({"url":"p"})").value(), R"({"url":"p"})");
  // Without a cipher a sealed text is passed on unchanged and is no error at this step.
  EXPECT_EQ(OpenChannelConfig(nullptr, *sealed).value(), *sealed);
  // Sealed under another key, or damaged: the cipher's error.
  const crypto::SecretCipher other(std::string(32, 'o'));
  EXPECT_FALSE(OpenChannelConfig(&other, *sealed).has_value());
  // The text has the prefix of the sealed form, so it is treated as sealed and fails on its
  // content. It does not fall back to being read as plain text.
  EXPECT_FALSE(ReadChannelConfig(&on, "enc:v1:not base64!").has_value());
  // Off, a sealed text comes back as it is and does not read as JSON.
  EXPECT_FALSE(ReadChannelConfig(&off, *sealed).has_value());
}

// The stored config goes into the JSON as one string, not as a nested object, and here it is a
// masked text that ToJSON leaves alone.
TEST(ServicesNotificationChannelTest, ToJSONKeepsTheFieldOrder) {
  NotificationChannel c{3, "ops", "slack", "****", true, "2026-01-01T00:00:00Z"};
  EXPECT_EQ(c.ToJSON().dump(),
            R"({"id":3,"name":"ops","type":"slack","config":"****","enabled":true,)"
            R"("created_at":"2026-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qv::services
