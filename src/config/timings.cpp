// Reading the timing overrides from the environment.
#include "config/timings.h"

#include <string>

#include "base/duration.h"

namespace qv::config {

// Reads optional durations through a caller-supplied lookup and turns each usable one into whole
// milliseconds. ReadTimingOverrides calls PositiveMillis once for each field it fills, and no
// field depends on another. Empty, unparsable and too short texts all end as nullopt without a
// message, so the owner of a timer can apply its own default with value_or.
std::optional<std::chrono::milliseconds> PositiveMillis(std::string_view key,
                                                        const EnvLookup& env) {
  const std::string text = env(key);
  if (text.empty()) return std::nullopt;
  auto parsed = base::ParseDuration(text);
  if (!parsed) return std::nullopt;
  // The cast cuts the fraction off: a parsed 1.9 ms becomes 1 ms and a parsed 0.9 ms becomes 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  // Tested after the cast, not before: 0.9 ms is positive as parsed but would otherwise come out
  // as a period of zero.
  if (ms.count() < 1) return std::nullopt;
  return ms;
}

// A field added to TimingOverrides needs its own line here, or it stays unset whatever the
// environment holds. The order of the lines has no effect.
TimingOverrides ReadTimingOverrides(const EnvLookup& env) {
  TimingOverrides t;
  t.http_body_timeout = PositiveMillis("QV_HTTP_BODY_TIMEOUT", env);
  t.ws_metrics_period = PositiveMillis("QV_WS_METRICS_PERIOD", env);
  t.heal_period = PositiveMillis("QV_HEAL_PERIOD", env);
  t.heal_approval_poll = PositiveMillis("QV_HEAL_APPROVAL_POLL", env);
  t.journal_restart_delay = PositiveMillis("QV_JOURNAL_RESTART_DELAY", env);
  t.log_filter_wait = PositiveMillis("QV_LOG_FILTER_WAIT", env);
  t.rule_eval_period = PositiveMillis("QV_RULE_EVAL_PERIOD", env);
  t.notify_retry_wait = PositiveMillis("QV_NOTIFY_RETRY_WAIT", env);
  t.gemini_timeout = PositiveMillis("QV_GEMINI_TIMEOUT", env);
  t.subsystem_grace = PositiveMillis("QV_SUBSYSTEM_GRACE", env);
  t.cluster_monitor_period = PositiveMillis("QV_CLUSTER_MONITOR_PERIOD", env);
  t.cluster_offline_after = PositiveMillis("QV_CLUSTER_OFFLINE_AFTER", env);
  t.cluster_heartbeat_period = PositiveMillis("QV_CLUSTER_HEARTBEAT_PERIOD", env);
  t.cluster_rejoin_delay = PositiveMillis("QV_CLUSTER_REJOIN_DELAY", env);
  t.metrics_first_delay = PositiveMillis("QV_METRICS_FIRST_DELAY", env);
  t.metrics_record_period = PositiveMillis("QV_METRICS_RECORD_PERIOD", env);
  t.backup_first_check = PositiveMillis("QV_BACKUP_FIRST_CHECK", env);
  t.backup_recalc_period = PositiveMillis("QV_BACKUP_RECALC_PERIOD", env);
  t.backup_due_check = PositiveMillis("QV_BACKUP_DUE_CHECK", env);
  t.package_job_linger = PositiveMillis("QV_PACKAGE_JOB_LINGER", env);
  t.deploy_timeout = PositiveMillis("QV_DEPLOY_TIMEOUT", env);
  t.transmission_timeout = PositiveMillis("QV_TRANSMISSION_TIMEOUT", env);
  t.enrich_batch_pause = PositiveMillis("QV_ENRICH_BATCH_PAUSE", env);
  t.google_timeout = PositiveMillis("QV_GOOGLE_TIMEOUT", env);
  t.updater_timeout = PositiveMillis("QV_UPDATER_TIMEOUT", env);
  t.notify_post_timeout = PositiveMillis("QV_NOTIFY_POST_TIMEOUT", env);
  return t;
}

}  // namespace qv::config
