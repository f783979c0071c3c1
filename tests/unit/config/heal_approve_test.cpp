// Tests of the automatic-approval switch.
#include "config/heal_approve.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace qv::config {
namespace {

TEST(ConfigHealApproveTest, HealAutoApproveValues) {
  struct Row {
    const char* value;  // nullptr: unset
    bool want;
  } rows[] = {
      {"true", true},   {"TRUE", true},   {"True", true},   {"tRuE", true},
      {"1", false},     {"yes", false},   {"", false},      {nullptr, false},
      {" true", false}, {"true ", false}, {"false", false}, {"on", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(ParseHealAutoApprove(row.value), row.want);
  }
}

TEST(ConfigHealApproveTest, HealAutoApproveIsTheStartupValue) {
  const char* old = getenv("QV_HEAL_AUTO_APPROVE");
  const std::string saved = old ? old : "";
  const bool at_start = HealAutoApprove();
  // The test process is started without the key; a value set later (as a .env file would)
  // is not seen.
  if (old == nullptr) {
    EXPECT_FALSE(at_start);
  }
  setenv("QV_HEAL_AUTO_APPROVE", at_start ? "false" : "true", 1);
  EXPECT_EQ(HealAutoApprove(), at_start);
  if (old != nullptr) {
    setenv("QV_HEAL_AUTO_APPROVE", saved.c_str(), 1);
  } else {
    unsetenv("QV_HEAL_AUTO_APPROVE");
  }
}

}  // namespace
}  // namespace qv::config
