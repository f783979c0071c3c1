// Removal of expired and old rows, and the background loop that runs it.
//
// Design note: the loop is one thread owned by PruneLoop; see the header for its waits and how
// it stops. The expiry columns hold RFC 3339 local time written by their owners, so "now" is
// bound in that same form and the comparisons are plain text comparisons; the history columns
// hold CURRENT_TIMESTAMP text and are compared with SQLite's own datetime('now', ...).
#include "db/prune.h"

#include <exception>
#include <string>

#include "base/duration.h"
#include "base/rfc3339.h"
#include "logging/logger.h"

namespace qv::db {

const std::vector<PruneStatement>& PruneStatements() {
  static const std::vector<PruneStatement> kStatements = {
      {"oidc_auth_codes", "DELETE FROM oidc_auth_codes WHERE expires_at < ? OR used = 1"},
      {"oidc_device_codes", "DELETE FROM oidc_device_codes WHERE expires_at < ?"},
      {"oidc_refresh_tokens",
       "DELETE FROM oidc_refresh_tokens WHERE expires_at < ? OR revoked = 1"},
      {"active_sessions", "DELETE FROM active_sessions WHERE expires_at < ?"},
      {"metrics_history",
       "DELETE FROM metrics_history WHERE timestamp < datetime('now', '-90 days')"},
      {"login_history", "DELETE FROM login_history WHERE created_at < datetime('now', '-90 days')"},
      {"billing_webhook_events",
       "DELETE FROM billing_webhook_events WHERE processed_at < datetime('now', '-30 days')"},
  };
  return kStatements;
}

void PruneExpiredData(Database& db, const base::Clock& clock) {
  const auto& log = logging::Default();
  const std::string now = base::FormatRFC3339Local(clock.Now());
  for (const PruneStatement& step : PruneStatements()) {
    Params params;
    if (step.sql.find('?') != std::string_view::npos) params.emplace_back(now);
    auto res = db.Exec(step.sql, params);
    if (!res) {
      log.Error("prune error", {{"table", step.table}, {"error", res.error().message}});
      continue;
    }
    if (res->changes > 0) {
      log.Info("prune completed", {{"table", step.table}, {"rows_removed", res->changes}});
    }
  }
}

PruneLoop::PruneLoop(PruneLoopOptions opts) : opts_(std::move(opts)) {
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  if (opts_.stop.stop_possible()) {
    outside_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        opts_.stop, std::function<void()>([this] { thread_.request_stop(); }));
  }
}

PruneLoop::~PruneLoop() { Stop(); }

void PruneLoop::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  outside_stop_.reset();
}

bool PruneLoop::WaitForPasses(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return passes_cv_.wait_for(lock, timeout, [&] { return passes_.load() >= n; });
}

void PruneLoop::Run(std::stop_token st) {
  std::chrono::milliseconds wait = opts_.initial_delay;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Nothing but a stop ends the wait early; the period itself is the only other wake-up.
      cv_.wait_for(lock, st, wait, [] { return false; });
      if (st.stop_requested()) return;
    }
    try {
      const base::Clock& clock = opts_.clock ? *opts_.clock : base::SystemClock::Instance();
      if (opts_.db) PruneExpiredData(*opts_.db, clock);
    } catch (const std::exception& e) {
      logging::Default().Error("prune pass failed", {{"error", e.what()}});
    } catch (...) {
      logging::Default().Error("prune pass failed", {{"error", "unknown exception"}});
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      passes_.fetch_add(1);
    }
    passes_cv_.notify_all();
    wait = opts_.period;
  }
}

std::unique_ptr<PruneLoop> StartPruneLoop(PruneLoopOptions opts) {
  std::string interval = opts.period == std::chrono::minutes(15)
                             ? std::string("15m")
                             : base::FormatDuration(opts.period);
  auto loop = std::make_unique<PruneLoop>(std::move(opts));
  logging::Default().Info("database prune loop started", {{"interval", interval}});
  return loop;
}

}  // namespace qv::db
