// Tests of the environment reader: unset against empty, fallbacks, values taken as written, and
// reads that follow changes of the environment.
#include "config/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../scoped_env.h"

namespace qv::config {
namespace {

using ::qv::testing::ScopedEnv;

constexpr const char* kKey = "QV_ENV_TEST_VALUE";

TEST(ConfigEnvTest, UnsetEmptyAndFallback) {
  struct Row {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
    std::string fallback;
    std::optional<std::string> want_lookup;
    std::string want_env;
    std::string want_env_or;
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, "dflt", std::nullopt, "", "dflt"},
      {"empty counts as set for LookupEnv only", "", "dflt", "", "", "dflt"},
      {"value", "v1", "dflt", "v1", "v1", "v1"},
      {"blank is a value", " ", "dflt", " ", " ", " "},
      {"no trimming", " a b ", "dflt", " a b ", " a b ", " a b "},
      {"equals sign kept", "a=b", "dflt", "a=b", "a=b", "a=b"},
      {"value equal to the fallback", "dflt", "dflt", "dflt", "dflt", "dflt"},
      {"unset with empty fallback", std::nullopt, "", std::nullopt, "", ""},
      {"empty with empty fallback", "", "", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env(kKey, row.value);
    EXPECT_EQ(LookupEnv(kKey), row.want_lookup);
    EXPECT_EQ(Env(kKey), row.want_env);
    EXPECT_EQ(EnvOr(kKey, row.fallback), row.want_env_or);
  }
}

TEST(ConfigEnvTest, EveryReadSeesTheEnvironmentOfThatMoment) {
  ScopedEnv env(kKey, "first");
  EXPECT_EQ(Env(kKey), "first");
  env.Set("second");
  EXPECT_EQ(Env(kKey), "second");
  EXPECT_EQ(EnvOr(kKey, "dflt"), "second");
  env.Set(std::nullopt);
  EXPECT_EQ(LookupEnv(kKey), std::nullopt);
  EXPECT_EQ(EnvOr(kKey, "dflt"), "dflt");
}

TEST(ConfigEnvTest, KeyIsTheWholeName) {
  // A key that is a prefix of a set variable, or differs only in case, names another variable.
  ScopedEnv env(kKey, "v");
  EXPECT_EQ(LookupEnv("QV_ENV_TEST_VALU"), std::nullopt);
  EXPECT_EQ(LookupEnv("qv_env_test_value"), std::nullopt);
  EXPECT_EQ(LookupEnv(std::string(kKey) + "X"), std::nullopt);
}

}  // namespace
}  // namespace qv::config
