// Conversions between the cluster's wire messages (proto/cluster.proto, namespace ::cluster)
// and the registry's records, field by field.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "cluster/node.h"
#include "proto/cluster.pb.h"

namespace qv::cluster {

namespace pb = ::cluster;

// MetricsFromWire copies a heartbeat's figures; the load averages as sent (nullopt when none).
WorkerMetrics MetricsFromWire(const pb::WorkerMetrics& m);
// MetricsToWire copies a node's figures into a message.
void MetricsToWire(const WorkerMetrics& m, pb::WorkerMetrics* out);

std::vector<WorkerService> ServicesFromWire(
    const google::protobuf::RepeatedPtrField<pb::ServiceStatus>& list);
void ServicesToWire(const std::vector<WorkerService>& list,
                    google::protobuf::RepeatedPtrField<pb::ServiceStatus>* out);

WorkerSystemInfo SystemInfoFromWire(const pb::SystemInfo& s);

PendingCommand CommandFromWire(const pb::CommandRequest& req);
void CommandToWire(const PendingCommand& c, pb::RemoteCommand* out);

}  // namespace qv::cluster
