// The server's one hub (`WSHub`) and ticket table, and the broadcast functions that the other
// components call.
//
//   int main() {
//     ... block the stop signals ...
//     qv::api::StartHub();   // before any component can broadcast
//     qv::services::InitNotificationEngine(
//         [](qv::services::Notification n) { qv::api::BroadcastNotification(n); });
//   }
//
// The hub and the table are created by StartHub and then live, with the hub's threads, until
// the process ends; nothing stops them. Before StartHub the broadcast functions do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ws/hub.h"
#include "api/ws/ticket.h"

namespace qv::services {
struct Notification;
}

namespace qv::api {

// StartHub creates the server's hub (metrics from GetSystemMetricsCore every 3 s, services
// from GetActiveServices every 15 s, METRICS_UPDATE every 3 s, each only while a client is
// connected) and the ticket table on the system clock, and starts the hub's threads.
// `metrics_period`, when set, replaces the 3 s of both the metrics refresh and the push. Call
// once, from main, after the stop signals are blocked (the threads inherit the mask); later
// calls do nothing. Thread-safe.
void StartHub(std::optional<std::chrono::milliseconds> metrics_period = std::nullopt);

// WSHub is the server's hub, null before StartHub.
std::shared_ptr<Hub> WSHub();

// WSTickets is the server's ticket table, null before StartHub.
WSTicketStore* WSTickets();

// BroadcastNotification sends a NOTIFICATION with n's id, level, title, message and
// created_at. The notification engine's dispatch callback. Never waits.
void BroadcastNotification(const services::Notification& n);

// BroadcastMarketplaceUpdates sends a MARKETPLACE_UPDATE naming `packages` (null when empty).
// The update watcher's callback. Never waits.
void BroadcastMarketplaceUpdates(const std::vector<std::string>& packages);

// BroadcastActionQueued sends an ACTION_QUEUED for a proposal queued for approval. Never
// waits.
void BroadcastActionQueued(int64_t actionID, std::string_view classification,
                           std::string_view source, std::string_view action);

}  // namespace qv::api
