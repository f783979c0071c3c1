// The registry's records of a worker node, its figures, services and host facts, a queued
// command, and their JSON form as the cluster endpoints write them.
//
//   WorkerNode n = ...;
//   nlohmann::ordered_json j = n.ToJSON();   // keys in declaration order
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/rfc3339.h"

namespace qv::cluster {

// WorkerMetrics holds the figures of one heartbeat.
struct WorkerMetrics {
  double cpu_usage = 0;  // percent
  double mem_used_gb = 0;
  double mem_total_gb = 0;
  double disk_used_gb = 0;
  double disk_total_gb = 0;
  std::string net_rx_speed;
  std::string net_tx_speed;
  std::string uptime;
  std::optional<std::vector<double>> load_average;  // nullopt: the heartbeat sent none

  // ToJSON writes the keys in field order; load_average null when absent.
  nlohmann::ordered_json ToJSON() const;
};

// WorkerService is one service state of a heartbeat.
struct WorkerService {
  std::string name;
  std::string status;
  std::string uptime;
  std::string managed_by;

  nlohmann::ordered_json ToJSON() const;
};

// WorkerSystemInfo is what a worker tells of its host when it registers.
struct WorkerSystemInfo {
  std::string os;
  std::string arch;
  int32_t cpu_cores = 0;
  int64_t total_memory_bytes = 0;
  int64_t total_disk_bytes = 0;

  nlohmann::ordered_json ToJSON() const;
};

// PendingCommand is a command waiting for its worker's next heartbeat; never serialised.
struct PendingCommand {
  std::string ID;
  std::string Type;
  std::map<std::string, std::string> Params;
};

// NodeTime is a moment with the zone offset it was taken or stored with; nullopt is the zero
// time, written "0001-01-01T00:00:00Z".
using NodeTime = std::optional<base::ZonedTime>;

// FormatNodeTime writes `t` as RFC 3339 with the fraction of a second when there is one.
std::string FormatNodeTime(const NodeTime& t);

// WorkerNode is one node of the registry. A copy shares the metrics, services and host facts
// with the registry's record: a heartbeat replaces them, never changes them in place.
struct WorkerNode {
  std::string ID;
  std::string Hostname;
  std::string Address;
  std::string Role;
  std::string Status;  // "online" or "offline"
  std::string Version;
  NodeTime LastHeartbeat;
  NodeTime EnrolledAt;
  std::shared_ptr<const WorkerMetrics> Metrics;                // null before a heartbeat
  std::shared_ptr<const std::vector<WorkerService>> Services;  // null or empty: none
  std::shared_ptr<const WorkerSystemInfo> SystemInfo;          // null: none (loaded nodes)
  // The PEM client certificate of the connection that registered the node; heartbeats count
  // only on a connection that shows the same one. Empty for nodes loaded from the database,
  // which only a new registration brings back. Never serialised.
  std::string ClientCert;

  // ToJSON writes id, hostname, address, role, status, version, last_heartbeat, enrolled_at,
  // then metrics, services and system_info only when present (services when not empty).
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace qv::cluster
