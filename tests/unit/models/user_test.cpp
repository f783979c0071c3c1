// Golden JSON of the user record: the Google id never appears.
#include "models/user.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::models {
namespace {

TEST(ModelsUserTest, GoogleIdIsNeverWritten) {
  User u{5, "ann", "ann@example.com", "https://x/a.png?s=1&t=2", "admin", "g-123", true, false};
  const std::string json = base::DumpJSON(u.ToJSON());
  EXPECT_EQ(json, R"({"id":5,"username":"ann","email":"ann@example.com",)"
                  R"("avatar_url":"https://x/a.png?s=1\u0026t=2","role":"admin","is_oauth":true,)"
                  R"("totp_enabled":false})");
  EXPECT_EQ(json.find("g-123"), std::string::npos);
  User v = u;
  EXPECT_EQ(u, v);
  v.GoogleID = "other";
  EXPECT_FALSE(u == v);  // equality is field by field, the hidden field included
}

}  // namespace
}  // namespace qv::models
