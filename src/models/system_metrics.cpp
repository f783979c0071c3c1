// JSON form of the live host metrics snapshot and its parts.
#include "models/system_metrics.h"

#include "base/json.h"

namespace qv::models {
namespace {

// MapOrNull keeps two states apart for SystemMetrics::ToJSON: nullopt becomes null, while a map
// that is present but empty becomes {}. V can be any type that converts to JSON, here double,
// bool, uint64_t or ready-made JSON.
template <typename V>
nlohmann::ordered_json MapOrNull(const std::optional<std::map<std::string, V>>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) out[k] = v;  // std::map iterates in ascending key order
  return out;
}

// Gives plain numbers the same kind of converter that ListOrNull gets for structs. Callers write
// Identity<double> because a bare template name is not a function that can be passed.
template <typename T>
nlohmann::ordered_json Identity(const T& v) {
  return nlohmann::ordered_json(v);
}

}  // namespace

nlohmann::ordered_json DiskPartition::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mount_point"] = MountPoint;
  j["device"] = Device;
  j["fs_type"] = FSType;
  j["total_gb"] = TotalGB;
  j["used_gb"] = UsedGB;
  j["free_gb"] = FreeGB;
  j["used_pct"] = UsedPct;
  return j;
}

nlohmann::ordered_json ProcessInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pid"] = PID;
  j["name"] = Name;
  j["cpu"] = CPU;
  j["mem"] = Mem;
  return j;
}

nlohmann::ordered_json GpuMetric::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["index"] = Index;
  j["name"] = Name;
  j["usage_pct"] = UsagePct;
  j["memory_total"] = MemoryTotal;
  j["memory_used"] = MemoryUsed;
  j["temp"] = Temp;
  return j;
}

// Every key up to "processes" is written in each snapshot, as null if its list or map was never
// filled, so clients can rely on the key but not on a value.
nlohmann::ordered_json SystemMetrics::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["cpu_usage"] = CPUUsage;
  j["per_core_cpu"] = base::ListOrNull(PerCoreCPU, Identity<double>);
  j["cpu_freq_mhz"] = CPUFreqMhz;
  j["disk_space"] = MapOrNull(DiskSpace);
  j["disks"] = base::ListOrNull(Disks, [](const DiskPartition& d) { return d.ToJSON(); });
  j["disk_io"] = MapOrNull(DiskIO);
  j["services"] = MapOrNull(Services);
  j["memory"] = MapOrNull(Memory);
  j["swap"] = MapOrNull(Swap);
  j["network"] = MapOrNull(Network);
  j["total_net_bytes"] = MapOrNull(TotalNetBytes);
  j["uptime"] = Uptime;
  j["load_average"] = base::ListOrNull(LoadAverage, Identity<double>);
  j["processes"] = base::ListOrNull(Processes, [](const ProcessInfo& p) { return p.ToJSON(); });
  // GPUs is a plain vector, not an optional, so it cannot express "never filled"; empty means no
  // key, unlike the null of the other lists.
  if (!GPUs.empty()) {
    nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
    for (const auto& g : GPUs) gpus.push_back(g.ToJSON());
    j["gpus"] = gpus;
  }
  return j;
}

}  // namespace qv::models
