// Formatting byte figures and uptimes for the metrics snapshot.
#include "services/metrics_text.h"

#include <cstdio>

namespace qv::services {

std::string formatBytes(double value) {
  char buf[64];
  constexpr double kUnit = 1024;
  if (!(value >= kUnit)) {  // also NaN, which has no better form
    std::snprintf(buf, sizeof buf, "%.0f B", value);
    return buf;
  }
  static constexpr char kLetters[] = "KMGTPE";
  double div = kUnit;
  int exp = 0;
  for (double n = value / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  std::snprintf(buf, sizeof buf, "%.1f %cB", value / div, kLetters[exp]);
  return buf;
}

std::string FormatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  int64_t hours = seconds % 86400 / 3600;
  int64_t minutes = seconds % 3600 / 60;
  char buf[96];
  if (days > 0) {
    std::snprintf(buf, sizeof buf, "%lldd %lldh %lldm", static_cast<long long>(days),
                  static_cast<long long>(hours), static_cast<long long>(minutes));
  } else if (hours > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %lldm", static_cast<long long>(hours),
                  static_cast<long long>(minutes));
  } else {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(minutes));
  }
  return buf;
}

}  // namespace qv::services
