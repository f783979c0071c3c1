// The current CPU frequency: the kernel's scaling-frequency file of the first core, or the
// "cpu MHz" figure of /proc/cpuinfo.
#pragma once

#include <optional>
#include <string_view>

#include "platform/host_roots.h"

namespace qv::platform {

// ParseScalingCurFreq reads the text of cpufreq/scaling_cur_freq (kHz, white space trimmed)
// and returns MHz; nullopt when it is not a number.
std::optional<double> ParseScalingCurFreq(std::string_view text);

// ParseCpuinfoMhz returns the "cpu MHz" figure of the first processor listed in
// /proc/cpuinfo text; nullopt when no processor has one.
std::optional<double> ParseCpuinfoMhz(std::string_view text);

// CpuFreqReader reads <sys>/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq and
// <proc>/cpuinfo. Thread-safe.
class CpuFreqReader {
 public:
  explicit CpuFreqReader(HostRoots roots) : roots_(std::move(roots)) {}
  std::optional<double> ScalingCurMhz() const;
  std::optional<double> CpuinfoMhz() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
