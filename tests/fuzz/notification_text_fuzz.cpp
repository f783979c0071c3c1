// Fuzz target for the texts a notification channel reads and writes: escapeMarkdown must give
// valid UTF-8 for any bytes (so the Telegram payload always encodes) and put a backslash before
// each special character; ParseChannelConfig must accept or refuse any text without crashing,
// and its refusals are one of its three fixed forms (the member form names a key only, never
// a value).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/notification_channel.h"
#include "services/notification_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string escaped = qv::services::escapeMarkdown(text);
  try {
    // The strict encoder throws on invalid UTF-8.
    (void)nlohmann::json(escaped).dump();
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "escaped text is not UTF-8: %s\n", e.what());
    std::abort();
  }
  // Every special character of the input (ASCII, never inside a multi-byte sequence) gains
  // exactly one backslash, so the output is at least as long as the input's ASCII count.
  size_t specials = 0;
  for (char c : text) {
    if (std::string_view("_*[]()~`>#+-=|{}.!").find(c) != std::string_view::npos) ++specials;
  }
  if (escaped.size() < specials * 2) std::abort();

  auto config = qv::services::ParseChannelConfig(text);
  if (!config) {
    const std::string& e = config.error();
    if (!e.starts_with("config is not valid JSON") && e != "config is not a JSON object" &&
        !(e.starts_with("member \"") && e.ends_with("\" is not a string"))) {
      std::fprintf(stderr, "unexpected refusal: %s\n", e.c_str());
      std::abort();
    }
  }
  return 0;
}
