// Parsing the cpu lines of /proc/stat.
#include "platform/proc_stat.h"

#include <algorithm>

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Turns cumulative CPU counters into a busy percentage. Read loads the text and ParseProcStat
// fills one CpuTimes per cpu line; CpuBusyPercent then compares two such readings through Busy and
// Total, so a caller has to keep the earlier one.
uint64_t CpuTimes::Total() const {
  uint64_t t = 0;
  for (uint64_t v : {user, nice, system, idle, iowait, irq, softirq, steal}) {
    t = parse::SaturatingAdd(t, v);
  }
  return t;
}

uint64_t CpuTimes::Busy() const {
  uint64_t t = Total();
  uint64_t rest = parse::SaturatingAdd(idle, iowait);
  return t > rest ? t - rest : 0;
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat out;
  parse::ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    auto f = parse::Fields(line);
    if (f.size() < 5) return;  // truncated: fewer than four classes
    std::string_view name = f[0];
    std::optional<int> index;
    if (name != "cpu") {
      auto n = parse::U64(name.substr(3));
      // The bound keeps the cast to int in range; a name such as "cpux" fails the number test and
      // drops the line.
      if (!n || *n > 1'000'000) return;
      index = static_cast<int>(*n);
    }
    uint64_t* slots[8];
    CpuTimes t;
    slots[0] = &t.user;
    slots[1] = &t.nice;
    slots[2] = &t.system;
    slots[3] = &t.idle;
    slots[4] = &t.iowait;
    slots[5] = &t.irq;
    slots[6] = &t.softirq;
    slots[7] = &t.steal;
    // The name field is not counted, and the cap at 8 leaves out the guest columns that follow
    // steal.
    size_t n = std::min<size_t>(f.size() - 1, 8);
    for (size_t i = 0; i < n; ++i) {
      auto v = parse::U64(f[i + 1]);
      if (!v) return;
      *slots[i] = *v;
    }
    if (index) {
      out.cores.push_back({*index, t});
    } else if (!out.total) {
      out.total = t;
    }
  });
  return out;
}

double CpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  uint64_t busy1 = before.Busy(), busy2 = after.Busy();
  uint64_t all1 = before.Total(), all2 = after.Total();
  // This test comes first, so two equal readings give 0 and not 100. Both tests also keep the
  // unsigned subtractions below from wrapping.
  if (busy2 <= busy1) return 0;
  if (all2 <= all1) return 100;
  // Busy 40 to 70 and total 100 to 160 give 30 / 60 * 100 = 50. If idle or iowait went backwards,
  // busy can grow more than total, hence the clamp.
  double pct = static_cast<double>(busy2 - busy1) / static_cast<double>(all2 - all1) * 100;
  return std::clamp(pct, 0.0, 100.0);
}

std::optional<ProcStat> ProcStatReader::Read() const {
  auto text = ReadHostFile(roots_.Proc("stat"));
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

}  // namespace qv::platform
