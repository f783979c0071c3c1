// The WebSocket ticket table.
#include "api/ws/ticket.h"

#include <utility>

#include "base/random.h"

namespace qv::api {

// Tickets sit in a map for lookup and in a queue by issue time for expiry. Issue adds to both,
// Consume takes from the map only, and the sweep clears the queue from its front. Ages come from
// the steady clock, so setting the wall clock changes none.
WSTicketStore::WSTicketStore(const base::Clock& clock, std::chrono::steady_clock::duration lifetime)
    : clock_(clock), lifetime_(lifetime) {}

std::expected<std::string, std::string> WSTicketStore::Issue(int64_t user_id,
                                                             std::string client_ip) {
  auto ticket = base::RandomHex(16);
  if (!ticket) return std::unexpected(ticket.error());
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  tickets_[*ticket] = Stored{wsTicketEntry{user_id, std::move(client_ip)}, now};
  // Carries the same time as the map entry, because the sweep matches the two by equality.
  order_.emplace_back(now, *ticket);
  return *ticket;
}

std::optional<wsTicketEntry> WSTicketStore::Consume(std::string_view ticket) {
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(std::string(ticket));
  if (it == tickets_.end()) {
    SweepLocked(now);
    return std::nullopt;
  }
  // Moved out first, since erase invalidates the iterator.
  Stored stored = std::move(it->second);
  tickets_.erase(it);
  SweepLocked(now);
  // The ticket is already gone here, so an expired one is used up too; at exactly the lifetime it
  // is refused.
  if (now - stored.issued >= lifetime_) return std::nullopt;
  return std::move(stored.entry);
}

size_t WSTicketStore::Size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

void WSTicketStore::SweepLocked(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= lifetime_) {
    auto it = tickets_.find(order_.front().second);
    // The same text could in principle be issued again later; only drop the entry this
    // record stands for.
    if (it != tickets_.end() && it->second.issued == order_.front().first) tickets_.erase(it);
    order_.pop_front();
  }
}

}  // namespace qv::api
