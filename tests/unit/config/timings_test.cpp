// Tests for the timing overrides: which values count as an override, and which variable
// fills which field.
#include "config/timings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "env_table.h"

namespace qv::config {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::From;

// Feeds the timing reader from in-memory tables instead of the process environment, by wrapping
// each table with From and passing the result as the lookup. The first test pins the rule for one
// value: a duration text gives whole milliseconds, and whatever does not come to at least one
// gives no override. The second test reads the whole set of fields twice, from an empty table and
// from one where each variable has its own value. Nothing is shared between the tests, so they can
// run in either order.
TEST(ConfigTimingsTest, PositiveMillisAcceptsOnlyPositiveDurations) {
  struct Row {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
    // nullopt means no override, which is also what unset gives, so a bad value is not told apart
    // from a missing one.
    std::optional<std::chrono::milliseconds> want;
  };
  // Fractions are cut, not rounded to nearest: "2.9ms" gives 2ms, and "900us" holds no whole
  // millisecond, so it counts as no override just like "0". Units add up, as in "1m30s" for 90s,
  // while "500" is refused because a unit is required.
  const Row rows[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"milliseconds", "250ms", 250ms},
      {"seconds with a fraction", "1.5s", 1500ms},
      {"compound", "1m30s", 90s},
      {"fraction of a millisecond rounds down", "2.9ms", 2ms},
      {"under a millisecond", "900us", std::nullopt},
      {"zero", "0", std::nullopt},
      {"zero with a unit", "0s", std::nullopt},
      {"negative", "-1s", std::nullopt},
      {"a bare number has no unit", "500", std::nullopt},
      {"blanks around", " 1s", std::nullopt},
      {"not a duration", "soon", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Env env;
    // The unset row leaves QV_X out of the table altogether, which keeps it a different input from
    // the row that stores "".
    if (r.value) env["QV_X"] = *r.value;
    // Comparing optionals checks presence and value together. A result of 0ms would not equal
    // nullopt, so zero cannot slip through as an override.
    EXPECT_EQ(PositiveMillis("QV_X", From(env)), r.want);
  }
}

TEST(ConfigTimingsTest, EachVariableFillsItsOwnField) {
  // With no variables at all each field must stay empty, so that the code using it can tell "not
  // set" from a chosen duration.
  TimingOverrides none = ReadTimingOverrides(From({}));
  EXPECT_FALSE(none.http_body_timeout);
  EXPECT_FALSE(none.ws_metrics_period);
  EXPECT_FALSE(none.heal_period);
  EXPECT_FALSE(none.heal_approval_poll);
  EXPECT_FALSE(none.rule_eval_period);
  EXPECT_FALSE(none.notify_retry_wait);
  EXPECT_FALSE(none.subsystem_grace);
  EXPECT_FALSE(none.metrics_first_delay);
  EXPECT_FALSE(none.metrics_record_period);
  EXPECT_FALSE(none.backup_first_check);
  EXPECT_FALSE(none.backup_recalc_period);
  EXPECT_FALSE(none.backup_due_check);
  EXPECT_FALSE(none.gemini_timeout);
  EXPECT_FALSE(none.package_job_linger);
  EXPECT_FALSE(none.deploy_timeout);
  EXPECT_FALSE(none.transmission_timeout);
  EXPECT_FALSE(none.google_timeout);
  EXPECT_FALSE(none.updater_timeout);
  EXPECT_FALSE(none.notify_post_timeout);
  EXPECT_FALSE(none.enrich_batch_pause);
  EXPECT_FALSE(none.cluster_rejoin_delay);

  // The 21 values are all different, so two fields wired to each other's variable cannot pass:
  // swapping the rule and retry variables would give 6ms where 7ms is expected. A new override
  // needs its own unused value here, a check below and an emptiness check above.
  TimingOverrides all = ReadTimingOverrides(From({{"QV_HTTP_BODY_TIMEOUT", "1s"},
                                                  {"QV_WS_METRICS_PERIOD", "2s"},
                                                  {"QV_HEAL_PERIOD", "3s"},
                                                  {"QV_HEAL_APPROVAL_POLL", "4s"},
                                                  {"QV_RULE_EVAL_PERIOD", "7ms"},
                                                  {"QV_NOTIFY_RETRY_WAIT", "6ms"},
                                                  {"QV_SUBSYSTEM_GRACE", "5ms"},
                                                  {"QV_METRICS_FIRST_DELAY", "8ms"},
                                                  {"QV_METRICS_RECORD_PERIOD", "9ms"},
                                                  {"QV_BACKUP_FIRST_CHECK", "10ms"},
                                                  {"QV_BACKUP_RECALC_PERIOD", "11ms"},
                                                  {"QV_BACKUP_DUE_CHECK", "12ms"},
                                                  {"QV_GEMINI_TIMEOUT", "13ms"},
                                                  {"QV_PACKAGE_JOB_LINGER", "14ms"},
                                                  {"QV_DEPLOY_TIMEOUT", "15ms"},
                                                  {"QV_TRANSMISSION_TIMEOUT", "16ms"},
                                                  {"QV_ENRICH_BATCH_PAUSE", "17ms"},
                                                  {"QV_GOOGLE_TIMEOUT", "18ms"},
                                                  {"QV_UPDATER_TIMEOUT", "19ms"},
                                                  {"QV_NOTIFY_POST_TIMEOUT", "20ms"},
                                                  {"QV_CLUSTER_REJOIN_DELAY", "21ms"}}));
  // Durations compare across units, so the 1s literal equals a field holding 1000ms.
  EXPECT_EQ(all.http_body_timeout, 1s);
  EXPECT_EQ(all.ws_metrics_period, 2s);
  EXPECT_EQ(all.heal_period, 3s);
  EXPECT_EQ(all.heal_approval_poll, 4s);
  EXPECT_EQ(all.rule_eval_period, 7ms);
  EXPECT_EQ(all.notify_retry_wait, 6ms);
  EXPECT_EQ(all.subsystem_grace, 5ms);
  EXPECT_EQ(all.metrics_first_delay, 8ms);
  EXPECT_EQ(all.metrics_record_period, 9ms);
  EXPECT_EQ(all.backup_first_check, 10ms);
  EXPECT_EQ(all.backup_recalc_period, 11ms);
  EXPECT_EQ(all.backup_due_check, 12ms);
  EXPECT_EQ(all.gemini_timeout, 13ms);
  EXPECT_EQ(all.package_job_linger, 14ms);
  EXPECT_EQ(all.deploy_timeout, 15ms);
  EXPECT_EQ(all.transmission_timeout, 16ms);
  EXPECT_EQ(all.enrich_batch_pause, 17ms);
  EXPECT_EQ(all.google_timeout, 18ms);
  EXPECT_EQ(all.updater_timeout, 19ms);
  EXPECT_EQ(all.notify_post_timeout, 20ms);
  EXPECT_EQ(all.cluster_rejoin_delay, 21ms);
}

}  // namespace
}  // namespace qv::config
