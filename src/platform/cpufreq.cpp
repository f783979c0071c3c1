// Reading the CPU frequency sources.
#include "platform/cpufreq.h"

#include "base/text.h"
#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Turns two kernel texts into a frequency in MHz, each through a parser that needs no file and a
// CpuFreqReader method that fetches the text. An unreadable file and an unparsable text both end
// as nullopt.
std::optional<double> ParseScalingCurFreq(std::string_view text) {
  auto khz = parse::Double(base::TrimSpace(text));
  if (!khz) return std::nullopt;
  // The input is in kHz, so 2400000 becomes 2400.
  return *khz / 1000;
}

std::optional<double> ParseCpuinfoMhz(std::string_view text) {
  std::optional<double> out;
  parse::ForEachLine(text, [&](std::string_view line) {
    // Returning ends only this line's turn, so later processors are passed over here once a figure
    // is held.
    if (out) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (base::TrimSpace(line.substr(0, colon)) != "cpu MHz") return;
    out = parse::Double(base::TrimSpace(line.substr(colon + 1)));
  });
  return out;
}

std::optional<double> CpuFreqReader::ScalingCurMhz() const {
  auto text = ReadHostFile(roots_.Sys("devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"));
  if (!text) return std::nullopt;
  return ParseScalingCurFreq(*text);
}

std::optional<double> CpuFreqReader::CpuinfoMhz() const {
  auto text = ReadHostFile(roots_.Proc("cpuinfo"));
  if (!text) return std::nullopt;
  return ParseCpuinfoMhz(*text);
}

}  // namespace qv::platform
