// The texts of the live metrics snapshot: byte sizes and rates ("1.5 KB") and the host
// uptime ("3d 4h 5m").
#pragma once

#include <cstdint>
#include <string>

namespace qv::services {

// formatBytes writes a size or rate: below 1024 as "%.0f B" (negative values too: "512 B",
// "-5 B"); otherwise divided by 1024 as often as needed to bring it under 1024, with one
// decimal and the unit K, M, G, T, P or E: 1536 is "1.5 KB", 1048576 "1.0 MB". The ladder
// ends at E, so 1024 EB or more stays in EB ("2048.0 EB").
std::string formatBytes(double value);

// FormatUptime writes whole days, hours and minutes of `seconds` (seconds dropped): "3d 4h 5m"
// when there are days, else "4h 5m" when there are hours, else "5m". A negative value is
// written as "0m".
std::string FormatUptime(int64_t seconds);

}  // namespace qv::services
