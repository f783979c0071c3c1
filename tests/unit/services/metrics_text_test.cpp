// The byte and uptime texts of the metrics snapshot.
#include "services/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::services {
namespace {

// Values below 1024, negative ones included, print as whole bytes. Larger ones are divided by 1024
// until they fit or the units run out, then shown with one decimal. 1048575 / 1024 is 1023.999,
// which rounds to "1024.0 KB" because the unit is chosen before rounding, and 1.25 is an exact tie
// that goes to the even digit, 1.2.
TEST(ServicesMetricsTextTest, FormatBytesTable) {
  const double kKiB = 1024;
  struct Row {
    double in;
    const char* want;
  };
  const Row rows[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {-5000, "-5000 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // just under 1 MiB stays in KB
      {1048576, "1.0 MB"},
      {10 * kKiB * kKiB, "10.0 MB"},
      {std::pow(kKiB, 3) * 1.25, "1.2 GB"},
      {std::pow(kKiB, 4), "1.0 TB"},
      {std::pow(kKiB, 5), "1.0 PB"},
      {std::pow(kKiB, 6), "1.0 EB"},
      {std::pow(kKiB, 7), "1024.0 EB"},  // the ladder ends at E
      {std::pow(kKiB, 8) * 2, "2097152.0 EB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(formatBytes(r.in), r.want);
  }
}

// Days and hours are left out until the first one that is not zero, after which the smaller units
// stay even at 0, as in "1d 0h 0m". Minutes are shown in every row, leftover seconds are dropped,
// and a negative uptime counts as 0.
TEST(ServicesMetricsTextTest, FormatUptimeTable) {
  struct Row {
    int64_t seconds;
    const char* want;
  };
  const Row rows[] = {
      {3 * 86400 + 4 * 3600 + 5 * 60 + 59, "3d 4h 5m"},
      {2 * 3600, "2h 0m"},
      {59 * 60, "59m"},
      {30, "0m"},
      {0, "0m"},
      {86400, "1d 0h 0m"},
      {-10, "0m"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(FormatUptime(r.seconds), r.want);
  }
}

}  // namespace
}  // namespace qv::services
