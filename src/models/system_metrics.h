// The live host metrics snapshot and its parts (disk partitions, processes, GPUs), as they
// reach clients in JSON.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::models {

// DiskPartition is one mounted file system.
struct DiskPartition {
  std::string MountPoint;
  std::string Device;
  std::string FSType;
  double TotalGB = 0;
  double UsedGB = 0;
  double FreeGB = 0;
  double UsedPct = 0;

  bool operator==(const DiskPartition&) const = default;
  // Keys: "mount_point", "device", "fs_type", "total_gb", "used_gb", "free_gb", "used_pct".
  nlohmann::ordered_json ToJSON() const;
};

// ProcessInfo is one process of the top list.
struct ProcessInfo {
  int32_t PID = 0;
  std::string Name;
  double CPU = 0;
  double Mem = 0;

  bool operator==(const ProcessInfo&) const = default;
  // Keys: "pid", "name", "cpu", "mem".
  nlohmann::ordered_json ToJSON() const;
};

// GpuMetric is the live load of one GPU.
struct GpuMetric {
  int64_t Index = 0;
  std::string Name;
  double UsagePct = 0;
  double MemoryTotal = 0;
  double MemoryUsed = 0;
  double Temp = 0;

  bool operator==(const GpuMetric&) const = default;
  // Keys: "index", "name", "usage_pct", "memory_total", "memory_used", "temp".
  nlohmann::ordered_json ToJSON() const;
};

// SystemMetrics is one snapshot of the host. Lists and maps left as nullopt were never filled
// and are written as null; GPUs is left out of the JSON when empty.
struct SystemMetrics {
  double CPUUsage = 0;                            // percent
  std::optional<std::vector<double>> PerCoreCPU;  // percent per logical core
  double CPUFreqMhz = 0;
  std::optional<std::map<std::string, double>> DiskSpace;  // "total", "used", "free"
  std::optional<std::vector<DiskPartition>> Disks;
  std::optional<std::map<std::string, double>> DiskIO;  // "read_bytes_sec", "write_bytes_sec"
  std::optional<std::map<std::string, bool>> Services;  // service name to running
  std::optional<std::map<std::string, double>> Memory;  // "total", "used"
  std::optional<std::map<std::string, double>> Swap;    // "total", "used"
  // "down" (text), "up" (text), "active_connections" (integer)
  std::optional<std::map<std::string, nlohmann::ordered_json>> Network;
  std::optional<std::map<std::string, uint64_t>> TotalNetBytes;  // "rx", "tx"
  std::string Uptime;
  std::optional<std::vector<double>> LoadAverage;  // three values
  std::optional<std::vector<ProcessInfo>> Processes;
  std::vector<GpuMetric> GPUs;

  // Keys in field order: "cpu_usage", "per_core_cpu", "cpu_freq_mhz", "disk_space", "disks",
  // "disk_io", "services", "memory", "swap", "network", "total_net_bytes", "uptime",
  // "load_average", "processes", then "gpus" only when there are any. Map keys ascend.
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace qv::models
