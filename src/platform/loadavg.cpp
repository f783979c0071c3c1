// Parsing /proc/loadavg.
#include "platform/loadavg.h"

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Reads the load averages into an array in file order. One bad field among the three discards them
// all, so the caller never gets a partly filled array.
std::optional<std::array<double, 3>> ParseLoadavg(std::string_view text) {
  // Without a newline, find gives npos and substr takes the whole text.
  auto f = parse::Fields(text.substr(0, text.find('\n')));
  if (f.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = parse::Double(f[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

std::optional<std::array<double, 3>> LoadavgReader::Read() const {
  auto text = ReadHostFile(roots_.Proc("loadavg"));
  if (!text) return std::nullopt;
  return ParseLoadavg(*text);
}

}  // namespace qv::platform
