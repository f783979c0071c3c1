// The in-memory log store behind the log viewer: the recent host log lines (at most 10,000,
// oldest first), filtered and paged queries over them, the list of their sources, and live
// subscriptions that receive every new line.
//
//   LogAggregator logs;
//   logs.Append({.Timestamp = now, .Source = "sshd", .Priority = "6", .Message = "accepted"});
//   auto newest = logs.Query({.Keyword = "ACCEPTED", .Limit = 50});
//   LogQueue q = logs.Subscribe();      // receives every later Append
//   logs.Unsubscribe(q);                // closes q; a second call does nothing
//
// Design note. Writers (Append: the journal follower, tests) take the write lock of `mu_` to
// add the line and drop the oldest beyond the cap, release it, then take `listMu_` to offer the
// line to each subscriber queue. Readers (Query, GetSources) share the read lock of `mu_`. The
// two locks are never held together. A subscriber queue is bounded (256 lines); Append never
// waits on it: a line that does not fit is dropped for that subscriber only. A queue can wake
// its reader through a callback (an asynchronous stream posts itself a wake-up) or be read with
// a blocking Receive.
// The journal follower is owned by the store: StartJournal starts one thread that runs
// `journalctl -f -o json -n 1000` through the line runner, turns each record into a LogEntry and
// appends it, and starts journalctl again after a back-off when it exits (growing while the runs
// deliver nothing, so a tool that cannot read the journal is not restarted every few seconds). The
// thread ends when the given stop token (the server's lifecycle) or the store's destruction stops
// it (the running journalctl is killed then); the destructor joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/rfc3339.h"

namespace qv::services {

inline constexpr size_t kLogStoreMaxSize = 10'000;
inline constexpr size_t kLogQueueCapacity = 256;
inline constexpr int64_t kLogQueryMaxLimit = 500;
inline constexpr int64_t kLogQueryDefaultLimit = 100;
inline constexpr std::chrono::seconds kJournalRestartDelay{5};

// LogEntry is one log line.
struct LogEntry {
  base::TimePoint Timestamp{};
  std::string Source{};
  std::string Unit{};  // may be empty
  std::string Priority{};
  std::string Message{};
  std::string Hostname{};

  bool operator==(const LogEntry&) const = default;

  // ToJSON writes "timestamp" (RFC 3339 in local time, up to nine fraction digits), "source",
  // "unit", "priority", "message", "hostname", in that order.
  nlohmann::ordered_json ToJSON() const;
};

// LogFilter is a query; a member left at its zero value sets no condition.
struct LogFilter {
  std::string Source{};                    // exact source
  std::string Unit{};                      // exact unit
  std::string Priority{};                  // exact priority
  std::string Keyword{};                   // the message contains it, letter case ignored
  std::optional<base::TimePoint> Since{};  // earliest timestamp, inclusive
  std::optional<base::TimePoint> Until{};  // latest timestamp, inclusive
  int64_t Limit = 0;                       // 1 to 500; anything else means 100
  int64_t Offset = 0;                      // matches to skip, newest first

  // FromJSON fills a filter from a JSON object, member by member in the object's order, names
  // compared without letter case: "source", "unit", "priority", "keyword" (texts), "limit",
  // "offset" (integers), "since", "until" (RFC 3339 texts). A null leaves its member alone; a
  // text or integer member of another type is skipped; a time that is not an RFC 3339 text
  // stops the decoding, keeping what was filled before it. Unknown members are ignored;
  // anything but an object gives the empty filter.
  static LogFilter FromJSON(const nlohmann::ordered_json& body);

  // PassesStream tells whether `e` passes the filter's exact source, unit and priority (the
  // only conditions the live stream applies).
  bool PassesStream(const LogEntry& e) const;
};

// LogSubscription is one subscriber's bounded queue of lines. Thread-safe.
class LogSubscription {
 public:
  explicit LogSubscription(size_t capacity = kLogQueueCapacity) : capacity_(capacity) {}
  LogSubscription(const LogSubscription&) = delete;
  LogSubscription& operator=(const LogSubscription&) = delete;

  // TryPush adds `e` without waiting; false when the queue is full or closed.
  bool TryPush(const LogEntry& e);

  // Close ends the queue: lines still queued can be taken, nothing more is added. Idempotent;
  // true for the call that closed it.
  bool Close();

  // TryPop takes the oldest queued line; nullopt when none is queued. The call that finds the
  // queue empty re-arms the waker.
  std::optional<LogEntry> TryPop();

  // Receive waits for the oldest queued line; nullopt once the queue is closed and empty.
  std::optional<LogEntry> Receive();

  // Closed tells whether Close has run.
  bool Closed() const;

  // Size is the number of queued lines.
  size_t Size() const;

  // SetWaker installs `wake`, called (without the queue's lock) when a line arrives or the
  // queue closes while the waker is armed; it is armed now and by every TryPop that finds the
  // queue empty, so one wake-up stands for every line that arrives before the next such TryPop.
  // `wake` must not block.
  void SetWaker(std::function<void()> wake);

 private:
  void WakeIfArmed(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogEntry> items_;  // oldest first
  size_t head_ = 0;              // index of the oldest in items_
  bool closed_ = false;
  std::function<void()> wake_;
  bool armed_ = false;
};

using LogQueue = std::shared_ptr<LogSubscription>;

// JournalOptions are the follower's tool, its search path and its back-off.
struct JournalOptions {
  std::string journalctl;  // path of the tool
  std::chrono::nanoseconds restart_delay = kJournalRestartDelay;
};

// JournalRecordToEntry turns one line of `journalctl -o json` into a LogEntry: MESSAGE (text, a
// list of byte values, or anything else written as its JSON text), SYSLOG_IDENTIFIER else
// _SYSTEMD_UNIT as the source, _SYSTEMD_UNIT as the unit, PRIORITY, _HOSTNAME and
// __REALTIME_TIMESTAMP (microseconds since the epoch; absent or unreadable: `now`). Bytes that
// are not UTF-8 are replaced by U+FFFD. nullopt for a line that is not a JSON object.
std::optional<LogEntry> JournalRecordToEntry(std::string_view line, base::TimePoint now);

// LogAggregator is the store. Thread-safe.
class LogAggregator {
 public:
  explicit LogAggregator(size_t max_size = kLogStoreMaxSize);
  // The destructor stops the journal follower and waits for it.
  ~LogAggregator();
  LogAggregator(const LogAggregator&) = delete;
  LogAggregator& operator=(const LogAggregator&) = delete;

  // Append adds `e` as the newest line, drops the oldest beyond the cap, then offers `e` to every
  // subscriber queue without waiting (a full queue misses it).
  void Append(LogEntry e);

  // Query returns the matching lines, newest first (see LogFilter); an empty list when none
  // matches.
  std::vector<LogEntry> Query(const LogFilter& filter) const;

  // GetSources returns the key of every stored line, in order of first appearance, oldest
  // first: the source, or source ":" unit when the unit is not empty.
  std::vector<std::string> GetSources() const;

  // Subscribe registers a new queue (room for 256 lines) as a listener and returns it.
  LogQueue Subscribe();

  // Unsubscribe removes `q` from the listeners (the others keep their order) and closes it; a
  // queue that is not registered is left alone.
  void Unsubscribe(const LogQueue& q);

  // ListenerCount is the number of registered queues.
  size_t ListenerCount() const;

  // Size is the number of stored lines.
  size_t Size() const;

  // StartJournal starts the follower (once; a second call does nothing). It runs until `context`
  // is stopped or the store is destroyed. Each exit of the tool logs WARN "journalctl exited,
  // restarting" with `error` and `delay`, and the tool is started again after the delay:
  // options.restart_delay after a run that delivered a record and after the first run without
  // one, then doubled for each further run without one, at most 64 times the base.
  void StartJournal(JournalOptions options, std::stop_token context);

 private:
  void FollowJournal(const JournalOptions& options, std::stop_token context, std::stop_token own);

  const size_t max_size_;
  mutable std::shared_mutex mu_;
  std::vector<LogEntry> buffer_;  // a ring of max_size_ slots once full
  size_t start_ = 0;              // index of the oldest line in buffer_

  mutable std::mutex listMu_;
  std::vector<LogQueue> listeners_;

  std::mutex journal_mu_;
  std::jthread journal_;
};

// InitLogAggregator creates the server's store, starts the journal follower under `context` when
// `journalctl` is found in `search_path`, else logs INFO "journalctl not available, running in
// read-only mode" with `os` = "linux"; then logs INFO "Log aggregator initialized".
std::unique_ptr<LogAggregator> InitLogAggregator(
    std::stop_token context, std::string_view search_path,
    std::chrono::nanoseconds restart_delay = kJournalRestartDelay);

}  // namespace qv::services
