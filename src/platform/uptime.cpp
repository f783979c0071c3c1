// Parsing /proc/uptime.
#include "platform/uptime.h"

#include <cmath>

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

std::optional<double> ParseUptime(std::string_view text) {
  // Cutting at the first newline means a blank first line yields no fields and nullopt, even if
  // numbers follow.
  auto f = parse::Fields(text.substr(0, text.find('\n')));
  if (f.empty()) return std::nullopt;
  auto v = parse::Double(f[0]);
  // NaN compares false with `< 0`, so isfinite must reject it.
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

std::optional<double> UptimeReader::Read() const {
  auto text = ReadHostFile(roots_.Proc("uptime"));
  if (!text) return std::nullopt;
  return ParseUptime(*text);
}

}  // namespace qv::platform
