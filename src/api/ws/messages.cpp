// The hub's message envelope and message types.
#include "api/ws/messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "services/notifications.h"

namespace qv::api {

using nlohmann::ordered_json;

// Each typed builder below fills a data object and hands it here with its type name, so the
// envelope is assembled and serialised in one place. The result is a const string behind a shared
// pointer, so queuing it for many clients shares one text.
WSMessage BuildWSMessage(std::string_view type, const ordered_json& data) {
  ordered_json envelope = ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order on the
  // wire.
  envelope["data"] = data;
  envelope["type"] = std::string(type);
  return std::make_shared<const std::string>(base::DumpJSON(envelope));
}

WSMessage BuildMetricsUpdateMessage(const models::SystemMetrics& system,
                                    const std::optional<services::ServiceStatusMap>& services) {
  ordered_json data = ordered_json::object();
  // A default-constructed ordered_json is null, so an unset map is sent as "services":null rather
  // than being left out.
  data["services"] = services ? services::ServiceStatusMapToJSON(*services) : ordered_json();
  data["system"] = system.ToJSON();
  return BuildWSMessage(kWSMetricsUpdate, data);
}

WSMessage BuildNotificationMessage(const services::Notification& n) {
  ordered_json data = ordered_json::object();
  data["created_at"] = n.CreatedAt;
  data["id"] = n.ID;
  data["level"] = n.Level;
  data["message"] = n.Message;
  data["title"] = n.Title;
  return BuildWSMessage(kWSNotification, data);
}

WSMessage BuildMarketplaceUpdateMessage(const std::vector<std::string>& packages) {
  ordered_json data = ordered_json::object();
  // An empty vector would convert to [], hence the explicit null: no names give "packages":null,
  // one name "a" gives "packages":["a"].
  data["packages"] = packages.empty() ? ordered_json() : ordered_json(packages);
  return BuildWSMessage(kWSMarketplaceUpdate, data);
}

WSMessage BuildActionQueuedMessage(int64_t action_id, std::string_view classification,
                                   std::string_view source, std::string_view action) {
  ordered_json data = ordered_json::object();
  data["action"] = std::string(action);
  data["action_id"] = action_id;
  data["classification"] = std::string(classification);
  data["source"] = std::string(source);
  return BuildWSMessage(kWSActionQueued, data);
}

}  // namespace qv::api
