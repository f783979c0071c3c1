// The server's hub and ticket table, and the process-wide broadcast functions.
#include "api/ws/hub_instance.h"

#include <mutex>

#include "services/notifications.h"
#include "services/service_inventory.h"
#include "services/system_metrics.h"

namespace qv::api {
namespace {

// Made once by StartHub and deliberately never destroyed: the hub's threads run until the
// process ends, and the notification engine may broadcast from its own threads at any time.
std::mutex g_start_mu;
std::shared_ptr<Hub>* g_hub = nullptr;  // guarded by g_start_mu
WSTicketStore* g_tickets = nullptr;     // guarded by g_start_mu

}  // namespace

void StartHub(std::optional<std::chrono::milliseconds> metrics_period) {
  std::lock_guard lock(g_start_mu);
  if (g_hub != nullptr) return;
  HubOptions options;
  if (metrics_period) {
    options.metrics_period = *metrics_period;
    options.broadcast_period = *metrics_period;
  }
  options.metrics_source = [] { return services::GetSystemMetricsCore(); };
  options.services_source = [] { return services::GetActiveServices(); };
  auto hub = Hub::Create(std::move(options));
  hub->Start();
  g_tickets = new WSTicketStore();
  g_hub = new std::shared_ptr<Hub>(std::move(hub));
}

std::shared_ptr<Hub> WSHub() {
  std::lock_guard lock(g_start_mu);
  return g_hub ? *g_hub : nullptr;
}

WSTicketStore* WSTickets() {
  std::lock_guard lock(g_start_mu);
  return g_tickets;
}

void BroadcastNotification(const services::Notification& n) {
  if (auto hub = WSHub()) hub->BroadcastNotification(n);
}

void BroadcastMarketplaceUpdates(const std::vector<std::string>& packages) {
  if (auto hub = WSHub()) hub->BroadcastMarketplaceUpdates(packages);
}

void BroadcastActionQueued(int64_t actionID, std::string_view classification,
                           std::string_view source, std::string_view action) {
  if (auto hub = WSHub()) hub->BroadcastActionQueued(actionID, classification, source, action);
}

}  // namespace qv::api
