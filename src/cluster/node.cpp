// JSON form of the registry's records.
#include "cluster/node.h"

namespace qv::cluster {

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output; a plain json object would sort them by name.
nlohmann::ordered_json WorkerMetrics::ToJSON() const {
  nlohmann::ordered_json j;
  j["cpu_usage"] = cpu_usage;
  j["mem_used_gb"] = mem_used_gb;
  j["mem_total_gb"] = mem_total_gb;
  j["disk_used_gb"] = disk_used_gb;
  j["disk_total_gb"] = disk_total_gb;
  j["net_rx_speed"] = net_rx_speed;
  j["net_tx_speed"] = net_tx_speed;
  j["uptime"] = uptime;
  // Absent becomes null, while a list that was sent empty becomes [], so readers can tell the two
  // apart.
  j["load_average"] = load_average ? nlohmann::ordered_json(*load_average) : nullptr;
  return j;
}

nlohmann::ordered_json WorkerService::ToJSON() const {
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string, as here.
  return {{"name", name}, {"status", status}, {"uptime", uptime}, {"managed_by", managed_by}};
}

nlohmann::ordered_json WorkerSystemInfo::ToJSON() const {
  return {{"os", os},
          {"arch", arch},
          {"cpu_cores", cpu_cores},
          {"total_memory_bytes", total_memory_bytes},
          {"total_disk_bytes", total_disk_bytes}};
}

std::string FormatNodeTime(const NodeTime& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(*t);
}

// ClientCert is deliberately not among the keys; a field added to WorkerNode stays out of the
// output until it is written here.
nlohmann::ordered_json WorkerNode::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["hostname"] = Hostname;
  j["address"] = Address;
  j["role"] = Role;
  j["status"] = Status;
  j["version"] = Version;
  j["last_heartbeat"] = FormatNodeTime(LastHeartbeat);
  j["enrolled_at"] = FormatNodeTime(EnrolledAt);
  if (Metrics) j["metrics"] = Metrics->ToJSON();
  // Null and empty are treated alike and drop the key, since a heartbeat without services stores
  // an empty list, not null.
  if (Services && !Services->empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : *Services) list.push_back(s.ToJSON());
    j["services"] = std::move(list);
  }
  if (SystemInfo) j["system_info"] = SystemInfo->ToJSON();
  return j;
}

}  // namespace qv::cluster
