// Tests of the settings endpoints' key rules: how a stored key is shown and which sent keys
// keep the stored one.
#include "api/settings/settings_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::api {
namespace {

TEST(SettingsKeysTest, MaskShowsOnlyTheLastFourBytesOfLongerKeys) {
  struct Case {
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"abcd", "abcd"},
      {"abcde", "****bcde"},
      {std::string(35, 'x') + "9876", "****9876"},
      {"enc:v1:AAAAbase64==", "****64=="},
      {"****", "****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MaskKey(c.key), c.want);
  }
}

TEST(SettingsKeysTest, OnlyEmptyOrMaskedKeysKeepTheStoredOne) {
  struct Case {
    const char* sent;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"", true},          {"****", true},     {"****abcd", true}, {"***abcd", false},
      {" ****abc", false}, {"new-key", false}, {"a****", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(KeepsStoredKey(c.sent), c.keeps);
  }
}

}  // namespace
}  // namespace qv::api
