// A user's disk quota record: the stored limit, last measured usage, billing status and origin,
// and the figures derived from them, as the API shows it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qv::models {

// kGiB is the unit of the record's usedGB and totalGB figures.
inline constexpr double kGiB = 1073741824.0;

struct UserQuotaRecord {
  int64_t UserID = 0;
  std::string Username;
  int64_t QuotaBytes = 0;  // 0: no quota
  int64_t UsedBytes = 0;
  int64_t AvailableBytes = 0;  // derived
  double UsagePct = 0;         // derived; may exceed 100
  bool Configured = false;     // derived: QuotaBytes > 0
  std::string Status;          // "active" or "suspended"
  std::string Source;          // "manual", "billing_webhook" or an administrator's text
  std::string BillingProvider;
  std::string BillingExternalID;
  std::string UpdatedAt;  // time of the row's last write; "" when there is no row
  double UsedGB = 0;      // derived
  double TotalGB = 0;     // derived
  double Percentage = 0;  // derived, equal to UsagePct

  bool operator==(const UserQuotaRecord&) const = default;

  // ToJSON writes "user_id", "username", "quota_bytes", "used_bytes", "available_bytes",
  // "usage_pct", "configured", "status", "source", "billing_provider", "billing_external_id",
  // "updated_at", "usedGB", "totalGB", "percentage" in that order; the billing pair and
  // "updated_at" are left out when empty.
  nlohmann::ordered_json ToJSON() const;
};

// NormalizeQuotaRecord fills the derived fields from QuotaBytes and UsedBytes and gives an
// empty Status "active" and an empty Source "manual". Available bytes never go below 0.
void NormalizeQuotaRecord(UserQuotaRecord& r);

}  // namespace qv::models
