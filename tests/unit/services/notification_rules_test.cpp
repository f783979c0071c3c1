// Tests of rule thresholds and rule decisions: threshold text, the reading's one-decimal form,
// and which rule fires on which snapshot with which message.
#include "services/notification_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::services {
namespace {

models::DiskPartition Part(std::string mount, double used_pct) {
  models::DiskPartition p;
  p.MountPoint = std::move(mount);
  p.UsedPct = used_pct;
  return p;
}

// The text has to be a number from its first character to its last: blanks around it, a percent
// sign or a decimal comma give nullopt, not a partial value. Hexadecimal needs a binary exponent,
// so "0x1p4" is 1 * 2^4 = 16 and "-0x1.8p1" is -1.5 * 2 = -3, while "0x10" is refused. Infinity is
// accepted when spelled out, but "1e400", too large for a double, is not.
TEST(ServicesNotifyRulesTest, ParseRuleThreshold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* input;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"80", 80},
      {"80.5", 80.5},
      {"+80", 80},
      {"-5", -5},
      {".5", 0.5},
      {"5.", 5},
      {"1e2", 100},
      {"1E-1", 0.1},
      {"inf", inf},
      {"-Infinity", -inf},
      {"0x1p4", 16},
      {"-0x1.8p1", -3},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"80%", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(ParseRuleThreshold(r.input), r.want);
  }
  // NaN compares unequal to itself, so a table row checked with EXPECT_EQ could not pass.
  auto nan = ParseRuleThreshold("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ServicesNotifyRulesTest, FormatReadingRoundsToOneDecimal) {
  struct Row {
    double in;
    const char* want;
  };
  // Rounding works on the stored binary value. 85.25 is exact, so it is a tie and goes to the even
  // digit, 85.2; 85.35 is stored slightly below and gives 85.3, 0.05 slightly above and gives 0.1.
  const Row rows[] = {{85.25, "85.2"}, {85.35, "85.3"},  {7, "7.0"},       {79.96, "80.0"},
                      {0, "0.0"},      {99.99, "100.0"}, {12.345, "12.3"}, {0.05, "0.1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatReading(r.in), r.want);
  }
}

// Memory works out at 852.5 / 1000 = 85.25%, which fires at 85 but not at 86 and is shown as 85.2.
models::SystemMetrics Snapshot() {
  models::SystemMetrics m;
  m.CPUUsage = 80.0;
  m.Memory = std::map<std::string, double>{{"total", 1000}, {"used", 852.5}};
  m.Disks = std::vector<models::DiskPartition>{
      Part("/", 40),
      Part("/data", 91),
      Part("/backup", 97.25),
  };
  return m;
}

TEST(ServicesNotifyRulesTest, RuleMessage) {
  models::SystemMetrics base = Snapshot();
  models::SystemMetrics cpu_below = base;
  // This would print as 80.0, so its row shows that the threshold is compared with the unrounded
  // reading.
  cpu_below.CPUUsage = 79.96;
  models::SystemMetrics no_memory = base;
  no_memory.Memory.reset();
  models::SystemMetrics zero_total = base;
  // Dividing 10 by 0 would give infinity, which passes threshold 0; the rule has to stay quiet
  // instead.
  zero_total.Memory = std::map<std::string, double>{{"total", 0}, {"used", 10}};
  models::SystemMetrics no_used = base;
  no_used.Memory = std::map<std::string, double>{{"total", 100}};
  models::SystemMetrics no_disks = base;
  no_disks.Disks.reset();
  models::SystemMetrics empty_disks = base;
  // An engaged but empty list, unlike the reset above, which leaves no list at all.
  empty_disks.Disks.emplace();

  struct Row {
    const char* name;
    const char* type;
    double threshold;
    const models::SystemMetrics* metrics;
    std::optional<std::string> want;
  };
  // Disks are taken in list order, not by fullness: at 90, / (40) is passed over and /data (91) is
  // named although /backup is at 97.25. The last two rows pair threshold 0 with a CPU reading of
  // 80, so nothing but the type keeps them quiet; type names match by exact case.
  const Row rows[] = {
      {"cpu at threshold fires", "cpu_usage", 80, &base, "CPU usage is at 80.0%"},
      {"cpu just below does not", "cpu_usage", 80, &cpu_below, std::nullopt},
      {"memory ratio", "memory_usage", 85, &base, "Memory usage is at 85.2%"},
      {"memory below", "memory_usage", 86, &base, std::nullopt},
      {"memory without map", "memory_usage", 0, &no_memory, std::nullopt},
      {"memory with zero total", "memory_usage", 0, &zero_total, std::nullopt},
      {"memory without used reads 0", "memory_usage", 0, &no_used, "Memory usage is at 0.0%"},
      {"disk names the first qualifying", "disk_usage", 90, &base, "Disk /data is at 91.0% usage"},
      {"disk threshold 0 names the first", "disk_usage", 0, &base, "Disk / is at 40.0% usage"},
      {"disk above all", "disk_usage", 98, &base, std::nullopt},
      {"disk without list", "disk_usage", 0, &no_disks, std::nullopt},
      {"disk with empty list", "disk_usage", 0, &empty_disks, std::nullopt},
      {"service_down never fires", "service_down", 0, &base, std::nullopt},
      {"unknown type never fires", "CPU_USAGE", 0, &base, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RuleMessage(r.type, r.threshold, *r.metrics), r.want);
  }
}

}  // namespace
}  // namespace qv::services
