// Field-by-field copies between wire messages and registry records.
#include "cluster/wire.h"

namespace qv::cluster {

WorkerMetrics MetricsFromWire(const pb::WorkerMetrics& m) {
  WorkerMetrics out;
  out.cpu_usage = m.cpu_usage();
  out.mem_used_gb = m.memory_used_gb();
  out.mem_total_gb = m.memory_total_gb();
  out.disk_used_gb = m.disk_used_gb();
  out.disk_total_gb = m.disk_total_gb();
  out.net_rx_speed = m.network_rx_speed();
  out.net_tx_speed = m.network_tx_speed();
  out.uptime = m.uptime();
  // A repeated field cannot tell "not sent" from "sent empty", so both leave load_average as
  // nullopt.
  if (m.load_average_size() > 0) {
    out.load_average = std::vector<double>(m.load_average().begin(), m.load_average().end());
  }
  return out;
}

// The plain fields are overwritten but the load averages are appended, so a message that already
// holds some would end up with both sets; pass a fresh one.
void MetricsToWire(const WorkerMetrics& m, pb::WorkerMetrics* out) {
  out->set_cpu_usage(m.cpu_usage);
  out->set_memory_used_gb(m.mem_used_gb);
  out->set_memory_total_gb(m.mem_total_gb);
  out->set_disk_used_gb(m.disk_used_gb);
  out->set_disk_total_gb(m.disk_total_gb);
  out->set_network_rx_speed(m.net_rx_speed);
  out->set_network_tx_speed(m.net_tx_speed);
  out->set_uptime(m.uptime);
  // A nullopt adds nothing and so comes back as nullopt from MetricsFromWire; an empty vector
  // comes back as nullopt too.
  if (m.load_average) {
    for (double v : *m.load_average) out->add_load_average(v);
  }
}

// Order and duplicates are kept as sent, and an empty list gives an empty vector.
std::vector<WorkerService> ServicesFromWire(
    const google::protobuf::RepeatedPtrField<pb::ServiceStatus>& list) {
  std::vector<WorkerService> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    out.push_back({.name = s.name(),
                   .status = s.status(),
                   .uptime = s.uptime(),
                   .managed_by = s.managed_by()});
  }
  return out;
}

// Entries are added behind whatever the list already holds; nothing is cleared first.
void ServicesToWire(const std::vector<WorkerService>& list,
                    google::protobuf::RepeatedPtrField<pb::ServiceStatus>* out) {
  for (const auto& s : list) {
    pb::ServiceStatus* m = out->Add();
    m->set_name(s.name);
    m->set_status(s.status);
    m->set_uptime(s.uptime);
    m->set_managed_by(s.managed_by);
  }
}

WorkerSystemInfo SystemInfoFromWire(const pb::SystemInfo& s) {
  return {.os = s.os(),
          .arch = s.arch(),
          .cpu_cores = s.cpu_cores(),
          .total_memory_bytes = s.total_memory_bytes(),
          .total_disk_bytes = s.total_disk_bytes()};
}

// The command id is taken over as sent, without a check for an empty or repeated one.
PendingCommand CommandFromWire(const pb::CommandRequest& req) {
  PendingCommand c;
  c.ID = req.command_id();
  c.Type = req.type();
  for (const auto& [k, v] : req.params()) c.Params[k] = v;
  return c;
}

// A parameter replaces an entry of the same key in the message, while entries under other keys
// that were there before stay.
void CommandToWire(const PendingCommand& c, pb::RemoteCommand* out) {
  out->set_id(c.ID);
  out->set_type(c.Type);
  for (const auto& [k, v] : c.Params) (*out->mutable_params())[k] = v;
}

}  // namespace qv::cluster
