// Parsing /proc/net/dev.
#include "platform/net_dev.h"

#include "base/text.h"
#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Turns the interface table into receive and transmit byte totals: Read loads the text,
// ParseNetDev keeps two of each line's counters, and SumNetDev folds such a list into one entry.
std::vector<NetDevCounters> ParseNetDev(std::string_view text) {
  std::vector<NetDevCounters> out;
  parse::ForEachLine(text, [&](std::string_view line) {
    // Cutting at the colon rather than at blanks also handles a first counter that follows it
    // directly, as in "eth0:1234".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    if (name.empty() || name.find('|') != std::string_view::npos) return;
    auto f = parse::Fields(line.substr(colon + 1));
    if (f.size() < 16) return;
    uint64_t v[16];
    for (size_t i = 0; i < 16; ++i) {
      auto n = parse::U64(f[i]);
      if (!n) return;
      v[i] = *n;
    }
    // The first eight counters are for receiving and the next eight for sending, each group
    // starting with bytes.
    out.push_back({std::string(name), v[0], v[8]});
  });
  return out;
}

NetDevCounters SumNetDev(const std::vector<NetDevCounters>& devs) {
  NetDevCounters all{"all", 0, 0};
  for (const auto& d : devs) {
    all.rx_bytes = parse::SaturatingAdd(all.rx_bytes, d.rx_bytes);
    all.tx_bytes = parse::SaturatingAdd(all.tx_bytes, d.tx_bytes);
  }
  return all;
}

std::optional<std::vector<NetDevCounters>> NetDevReader::Read() const {
  auto text = ReadHostFile(roots_.Proc("net/dev"));
  if (!text) return std::nullopt;
  return ParseNetDev(*text);
}

}  // namespace qv::platform
