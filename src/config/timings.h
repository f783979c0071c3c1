// Periods and deadlines of the running server that the environment may shorten, so that the
// black-box tests never wait out a production period. Every such variable is read here and
// nowhere else; the owner of each timer keeps its production default and takes an override
// only when one is set.
//
//   const auto timings = qv::config::ReadTimingOverrides();
//   options.body_timeout = timings.http_body_timeout.value_or(options.body_timeout);
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "config/config.h"

namespace qv::config {

// TimingOverrides holds one field per variable; a field is set only when its variable holds a
// positive duration text ("250ms", "2s", "1m30s"). Unset, empty, unparsable, zero or negative
// values leave it unset, and the production default applies. Durations are rounded down to
// whole milliseconds; one under a millisecond counts as unset.
struct TimingOverrides {
  // QV_HTTP_BODY_TIMEOUT: the deadline of each read of a request body (production: 60 s).
  std::optional<std::chrono::milliseconds> http_body_timeout;
  // QV_WS_METRICS_PERIOD: the WebSocket hub's metrics refresh and METRICS_UPDATE push, both
  // 3 s in production.
  std::optional<std::chrono::milliseconds> ws_metrics_period;
  // QV_HEAL_PERIOD: the self-heal worker's pass period (production: 10 s).
  std::optional<std::chrono::milliseconds> heal_period;
  // QV_HEAL_APPROVAL_POLL: how often a queued restart's row is checked for a decision
  // (production: 10 s).
  std::optional<std::chrono::milliseconds> heal_approval_poll;
  // QV_JOURNAL_RESTART_DELAY: the pause before the log store's journal follower starts
  // journalctl again after it exited (production: 5 s).
  std::optional<std::chrono::milliseconds> journal_restart_delay;
  // QV_LOG_FILTER_WAIT: how long the live log stream waits for the client's filter message
  // after the upgrade (production: 2 s).
  std::optional<std::chrono::milliseconds> log_filter_wait;
  // QV_RULE_EVAL_PERIOD: the notification engine's rule evaluation period (production: 60 s).
  std::optional<std::chrono::milliseconds> rule_eval_period;
  // QV_NOTIFY_RETRY_WAIT: the wait before a channel delivery's second attempt; the wait before
  // the third is twice as long (production: 1 s, then 2 s).
  std::optional<std::chrono::milliseconds> notify_retry_wait;
  // QV_GEMINI_TIMEOUT: the whole-request time-out of each Gemini API call (production: 60 s).
  std::optional<std::chrono::milliseconds> gemini_timeout;
  // QV_SUBSYSTEM_GRACE: the pause at shut-down between stopping the background subsystems and
  // closing the database (production: 500 ms).
  std::optional<std::chrono::milliseconds> subsystem_grace;
  // QV_CLUSTER_MONITOR_PERIOD: how often the cluster registry looks for silent workers
  // (production: 10 s).
  std::optional<std::chrono::milliseconds> cluster_monitor_period;
  // QV_CLUSTER_OFFLINE_AFTER: the silence after which a worker counts as offline (production:
  // 30 s).
  std::optional<std::chrono::milliseconds> cluster_offline_after;
  // QV_CLUSTER_HEARTBEAT_PERIOD: a worker's heartbeat period (production: 10 s).
  std::optional<std::chrono::milliseconds> cluster_heartbeat_period;
  // QV_CLUSTER_REJOIN_DELAY: how long a worker whose heartbeat stream broke waits before it
  // registers with the master again, and between failed attempts (production: 10 s).
  std::optional<std::chrono::milliseconds> cluster_rejoin_delay;
  // QV_METRICS_FIRST_DELAY: the wait before the metrics history recorder's first row
  // (production: 30 s).
  std::optional<std::chrono::milliseconds> metrics_first_delay;
  // QV_METRICS_RECORD_PERIOD: the recorder's period of one row and one prune (production:
  // 15 min).
  std::optional<std::chrono::milliseconds> metrics_record_period;
  // QV_BACKUP_FIRST_CHECK: the backup scheduler's one-shot first check after its start
  // (production: 5 s).
  std::optional<std::chrono::milliseconds> backup_first_check;
  // QV_BACKUP_RECALC_PERIOD: the backup scheduler's window recalculation period (production:
  // 24 h).
  std::optional<std::chrono::milliseconds> backup_recalc_period;
  // QV_BACKUP_DUE_CHECK: how often the backup scheduler checks whether a backup is due
  // (production: 60 s).
  std::optional<std::chrono::milliseconds> backup_due_check;
  // QV_PACKAGE_JOB_LINGER: how long an ended package job stays in the job table (production:
  // 30 s).
  std::optional<std::chrono::milliseconds> package_job_linger;
  // QV_DEPLOY_TIMEOUT: the time limit of a run of the deployment script (production: 10 min).
  std::optional<std::chrono::milliseconds> deploy_timeout;
  // QV_TRANSMISSION_TIMEOUT: the time limit of each RPC request to the torrent daemon
  // (production: 5 s).
  std::optional<std::chrono::milliseconds> transmission_timeout;
  // QV_ENRICH_BATCH_PAUSE: the media enricher's pause after each stored batch (production: 2 s).
  std::optional<std::chrono::milliseconds> enrich_batch_pause;
  // QV_GOOGLE_TIMEOUT: the time limit of each request of a Google sign-in to Google's token
  // and userinfo endpoints (production: 5 s).
  std::optional<std::chrono::milliseconds> google_timeout;
  // QV_UPDATER_TIMEOUT: the time limit of each GitHub request of the program's own update
  // check (production: 10 s).
  std::optional<std::chrono::milliseconds> updater_timeout;
  // QV_NOTIFY_POST_TIMEOUT: the time limit of each post to a delivery channel (production: 5 s).
  std::optional<std::chrono::milliseconds> notify_post_timeout;
};

// ReadTimingOverrides reads every variable of TimingOverrides through `env`. Logs nothing and
// never fails, so it may run before logging is set up.
TimingOverrides ReadTimingOverrides(const EnvLookup& env = ProcessEnv());

// PositiveMillis reads `key` through `env` as a duration text and gives it in whole
// milliseconds when it is at least one millisecond; nullopt otherwise.
std::optional<std::chrono::milliseconds> PositiveMillis(std::string_view key,
                                                        const EnvLookup& env = ProcessEnv());

}  // namespace qv::config
