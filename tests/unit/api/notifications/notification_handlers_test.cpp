// The notification handlers' pure parts: the list window and the channel list's masking.
#include "api/notifications/notification_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/secrets.h"

namespace qv::api {
namespace {

// Checks two functions that need neither a server nor a database. One turns the optional limit and
// offset texts into a list window, replacing each unusable value by its default. The other hides
// the secrets in a channel's JSON configuration, opening a sealed one first when it has the right
// cipher.
TEST(ApiNotificationHandlersTest, ListWindow) {
  // A limit from 1 to 200 is kept and anything else becomes 50; an unusable offset becomes 0. The
  // whole text must be an integer, so "10.5" and "1e3" fall back, as do a leading blank and a
  // number too large to hold, while "+20" is read as 20.
  struct Case {
    std::optional<std::string> limit, offset;
    ListWindow want;
  } cases[] = {
      {std::nullopt, std::nullopt, {50, 0}},
      {"1", "0", {1, 0}},
      {"200", "7", {200, 7}},
      {"0", "-5", {50, 0}},
      {"201", "abc", {50, 0}},
      {"abc", "", {50, 0}},
      {"", " 3", {50, 0}},
      {"+20", "+4", {20, 4}},
      {"10.5", "1e3", {50, 0}},
      {"99999999999999999999", "99999999999999999999", {50, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.value_or("(none)") + " / " + c.offset.value_or("(none)"));
    EXPECT_EQ(ParseListWindow(c.limit, c.offset), c.want);
  }
}

TEST(ApiNotificationHandlersTest, MaskChannelConfig) {
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {
      {R"({"url":"https://hooks.slack.com/services/T/B/XYZ9"})", R"({"url":"****XYZ9"})"},
      {R"({"chat_id":"-1","bot_token":"12345:abcdefgh"})",
       R"({"bot_token":"****efgh","chat_id":"-1"})"},
      {R"({"url":"abcd"})", R"({"url":"****"})"},
      {R"({"url":"abcde"})", R"({"url":"****bcde"})"},
      {R"({"url":""})", R"({"url":"****"})"},
      {R"({"url":"https://x/ñandú"})", R"({"url":"****andú"})"},  // characters, not bytes
      {R"({"url":"https://x/<a>&b"})", R"({"url":"****a\u003e\u0026b"})"},
      {R"({"other":"kept"})", R"({"other":"kept"})"},
      {R"("a JSON text")", "****"},
      {R"([1,2])", "****"},
      {R"({"url":5})", "****"},
      {"not json", "****"},
      {"enc:v1:AAAA", "****"},  // sealed, and no cipher to open it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(MaskChannelConfig(nullptr, c.config), c.want);
  }
}

// Seals a configuration and masks it with the same cipher, where "999:SECRETtok1" keeps only
// "tok1", and then with a cipher made from a different 32-byte key.
TEST(ApiNotificationHandlersTest, MaskOpensASealedConfig) {
  const crypto::SecretCipher cipher(std::string(32, 'm'));
  auto sealed = cipher.Encrypt(R"({"bot_token":"999:SECRETtok1","chat_id":"5"})");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(MaskChannelConfig(&cipher, *sealed), R"({"bot_token":"****tok1","chat_id":"5"})");
  // Sealed under another key: unreadable, masked whole.
  const crypto::SecretCipher other(std::string(32, 'o'));
  EXPECT_EQ(MaskChannelConfig(&other, *sealed), "****");
}

}  // namespace
}  // namespace qv::api
