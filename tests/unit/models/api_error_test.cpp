// Golden JSON of the error envelope: exactly "code" and "message", "details" only when given.
#include "models/api_error.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::models {
namespace {

TEST(ModelsAPIErrorTest, KeyOrderDetailsAndEscapes) {
  struct Case {
    const char* name;
    // The third member is optional: nullopt leaves out the "details" key altogether.
    APIError err;
    const char* want;
  };
  const Case cases[] = {
      {"two keys in order",
       {"NOT_FOUND", "User not found", std::nullopt},
       R"({"code":"NOT_FOUND","message":"User not found"})"},
      {"html escaped",
       {"BAD_REQUEST", "bad <script> & more", std::nullopt},
       R"({"code":"BAD_REQUEST","message":"bad \u003cscript\u003e \u0026 more"})"},
      {"details last",
       {"BAD_GATEWAY", "Upstream failed", nlohmann::ordered_json{{"status", 503}}},
       R"({"code":"BAD_GATEWAY","message":"Upstream failed","details":{"status":503}})"},
      {"quotes and controls", {"X", "a\"b\n", std::nullopt}, R"({"code":"X","message":"a\"b\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::DumpJSON(c.err.ToJSON()), c.want);
  }
}

}  // namespace
}  // namespace qv::models
