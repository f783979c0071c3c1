// The hub's message envelope and its message types, each serialised once into the exact text
// frame every client receives.
//
//   WSMessage m = BuildNotificationMessage(n);   // {"data":{...},"type":"NOTIFICATION"}
//   hub->TryBroadcast(m);                        // the same bytes go to every client
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/system_metrics.h"
#include "services/service_status.h"

namespace qv::services {
struct Notification;
}

namespace qv::api {

// WSMessage is one complete JSON text, shared read-only by every client queue it is put on.
using WSMessage = std::shared_ptr<const std::string>;

// The message types of the hub; the live log stream adds "LOG_ENTRY" in the same envelope.
inline constexpr std::string_view kWSMetricsUpdate = "METRICS_UPDATE";
inline constexpr std::string_view kWSNotification = "NOTIFICATION";
inline constexpr std::string_view kWSMarketplaceUpdate = "MARKETPLACE_UPDATE";
inline constexpr std::string_view kWSActionQueued = "ACTION_QUEUED";

// BuildWSMessage writes the envelope {"data": data, "type": type} (keys in that order).
// Never throws (invalid UTF-8 is replaced).
WSMessage BuildWSMessage(std::string_view type, const nlohmann::ordered_json& data);

// BuildMetricsUpdateMessage: data {"services": the service map, or null when never refreshed,
// "system": the metrics record}.
WSMessage BuildMetricsUpdateMessage(const models::SystemMetrics& system,
                                    const std::optional<services::ServiceStatusMap>& services);

// BuildNotificationMessage: data {"created_at", "id", "level", "message", "title"}; the
// notification's user id and read flag are not sent.
WSMessage BuildNotificationMessage(const services::Notification& n);

// BuildMarketplaceUpdateMessage: data {"packages": the names, or null when there are none}.
WSMessage BuildMarketplaceUpdateMessage(const std::vector<std::string>& packages);

// BuildActionQueuedMessage: data {"action", "action_id", "classification", "source"}.
WSMessage BuildActionQueuedMessage(int64_t action_id, std::string_view classification,
                                   std::string_view source, std::string_view action);

}  // namespace qv::api
