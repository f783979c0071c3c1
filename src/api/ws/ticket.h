// The WebSocket ticket table: short-lived, single-use tickets that let a browser open the hub's
// WebSocket after proving its session over the ordinary API, each bound to the client address
// it was issued to.
//
//   WSTicketStore tickets;  // 30-second tickets on the system clock
//   auto t = tickets.Issue(user_id, c.ClientIP());
//   ...
//   auto entry = tickets.Consume(*t);  // the first use removes it; a second gets nullopt
//
// Design note. Expiry is checked when a ticket is presented (a ticket at or past its lifetime is
// refused even if still stored), and expired entries are swept in issue order on every Issue and
// Consume, so no timer or task per ticket is needed and the table holds at most the tickets of
// one lifetime's worth of issues. One mutex guards the table; the clock is injectable.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace qv::api {

// kWSTicketLifetime is how long an unused ticket stays valid.
inline constexpr std::chrono::seconds kWSTicketLifetime{30};

// wsTicketEntry is what a ticket was issued for.
struct wsTicketEntry {
  int64_t UserID = 0;    // the issuing user
  std::string ClientIP;  // the client address at issue
};

// WSTicketStore is the ticket table. Thread-safe. The clock must outlive the store.
class WSTicketStore {
 public:
  explicit WSTicketStore(const base::Clock& clock = base::SystemClock::Instance(),
                         std::chrono::steady_clock::duration lifetime = kWSTicketLifetime);

  // Issue draws a new ticket (16 random bytes as 32 lower-case hex characters) and stores it
  // for `user_id` and `client_ip`. Fails only when the random source fails; nothing is stored
  // then.
  [[nodiscard]] std::expected<std::string, std::string> Issue(int64_t user_id,
                                                              std::string client_ip);

  // Consume looks `ticket` up and removes it at once: the entry when the ticket was issued,
  // is unused and younger than the lifetime; nullopt otherwise. Any later Consume of the same
  // ticket gives nullopt.
  [[nodiscard]] std::optional<wsTicketEntry> Consume(std::string_view ticket);

  // Size is the number of stored tickets (expired ones not yet swept included).
  size_t Size() const;

 private:
  struct Stored {
    wsTicketEntry entry;
    std::chrono::steady_clock::time_point issued;
  };
  // SweepLocked drops every entry at or past its lifetime. Holds mu_.
  void SweepLocked(std::chrono::steady_clock::time_point now);

  const base::Clock& clock_;
  const std::chrono::steady_clock::duration lifetime_;
  mutable std::mutex mu_;  // wsTicketsMu: guards tickets_ and order_
  std::unordered_map<std::string, Stored> tickets_;
  // order_ lists (issue time, ticket) in issue order for the sweep; a ticket already consumed
  // stays here until its time comes and is then skipped.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

}  // namespace qv::api
