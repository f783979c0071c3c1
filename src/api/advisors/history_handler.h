// The metrics history endpoint (GET /admin/ai/predictions/history). Its handler lives alone in
// history_handler.cpp because the other program replaces it.
#pragma once

#include <optional>
#include <string>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kDefaultHistoryDays is the period read without a usable `days`; kMaxHistoryDays bounds a
// larger one (far beyond what the table keeps, so the same rows come back).
inline constexpr int kDefaultHistoryDays = 90;
inline constexpr int kMaxHistoryDays = 36500;

// HistoryDays reads the `days` query value: a decimal integer above 0 (at most kMaxHistoryDays,
// larger ones read as that), else kDefaultHistoryDays.
int HistoryDays(const std::optional<std::string>& days);

// ReplyMetricsHistory answers the rows of the last `days` days on `db`: 200 with the JSON list
// of snapshots, oldest first ([] when there are none), or 500 INTERNAL_ERROR "Failed to query
// metrics history: " and the database's error.
void ReplyMetricsHistory(http::Context& c, db::Database* db, int days);

// MakeHandleGetMetricsHistory makes HandleGetMetricsHistory over `deps.db`: this program reads
// HistoryDays of the `days` parameter.
http::HandlerFunc MakeHandleGetMetricsHistory(const Deps& deps);

}  // namespace qv::api
