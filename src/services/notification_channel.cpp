// JSON form of a notification channel.
#include "services/notification_channel.h"

#include <nlohmann/json.hpp>

namespace qv::services {

nlohmann::ordered_json NotificationChannel::ToJSON() const {
  return nlohmann::ordered_json{{"id", ID},           {"name", Name},
                                {"type", Type},       {"config", Config},
                                {"enabled", Enabled}, {"created_at", CreatedAt}};
}

}  // namespace qv::services
