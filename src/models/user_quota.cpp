// Derived figures and JSON form of the disk quota record.
#include "models/user_quota.h"

#include <nlohmann/json.hpp>

namespace qv::models {

// Recomputes every derived field from the two byte counts, so it can be called again after either
// changes. Configured is set first because the branch depends on it; a negative quota counts as
// none.
void NormalizeQuotaRecord(UserQuotaRecord& r) {
  r.Configured = r.QuotaBytes > 0;
  if (r.Configured) {
    // Subtracting a negative usage could overflow; such a usage leaves the whole quota free.
    int64_t available = 0;
    if (__builtin_sub_overflow(r.QuotaBytes, r.UsedBytes, &available)) available = r.QuotaBytes;
    // Over quota, the difference is negative and is cut to 0: quota 100 and usage 150 give 0
    // available, while the percentage below becomes 150.
    r.AvailableBytes = available > 0 ? available : 0;
    // Both casts avoid integer division, and the branch guarantees a divisor above 0.
    r.UsagePct = static_cast<double>(r.UsedBytes) / static_cast<double>(r.QuotaBytes) * 100;
  } else {
    r.AvailableBytes = 0;
    r.UsagePct = 0;
  }
  r.Percentage = r.UsagePct;
  r.UsedGB = static_cast<double>(r.UsedBytes) / kGiB;
  r.TotalGB = static_cast<double>(r.QuotaBytes) / kGiB;
  if (r.Status.empty()) r.Status = "active";
  if (r.Source.empty()) r.Source = "manual";
}

// Writes the derived fields as stored, without computing them, so NormalizeQuotaRecord has to run
// first.
nlohmann::ordered_json UserQuotaRecord::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user_id"] = UserID;
  j["username"] = Username;
  j["quota_bytes"] = QuotaBytes;
  j["used_bytes"] = UsedBytes;
  j["available_bytes"] = AvailableBytes;
  j["usage_pct"] = UsagePct;
  j["configured"] = Configured;
  j["status"] = Status;
  j["source"] = Source;
  if (!BillingProvider.empty()) j["billing_provider"] = BillingProvider;
  if (!BillingExternalID.empty()) j["billing_external_id"] = BillingExternalID;
  if (!UpdatedAt.empty()) j["updated_at"] = UpdatedAt;
  j["usedGB"] = UsedGB;
  j["totalGB"] = TotalGB;
  j["percentage"] = Percentage;
  return j;
}

}  // namespace qv::models
