// The in-memory log store, its subscriber queues and the journal follower.
#include "services/log_store.h"

#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/duration.h"
#include "base/process.h"
#include "base/text.h"
#include "logging/logger.h"
#include "services/lifecycle.h"

namespace qv::services {
namespace {

using nlohmann::ordered_json;

// LocalZoned gives `t` with the host's local offset at that moment.
base::ZonedTime LocalZoned(base::TimePoint t) {
  // Keeps recent log entries in a fixed-size ring and offers each new one to the bounded queue of
  // every subscriber. A follower thread runs journalctl, turns its JSON lines into entries and
  // appends them; when the program exits, it is started again after a pause. Appending stores the
  // entry first and offers it to the queues second, under separate locks. A subscriber either
  // blocks for the next entry or polls and relies on a wake-up that must be armed again by
  // emptying the queue. A stop of the caller's token or the destruction of the store ends the
  // follower.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  const int offset = static_cast<int>(local.tm_gmtoff);
  return base::ZonedTime{t, offset, offset == 0};
}

// ValidUTF8 replaces every byte that does not belong to a well-formed UTF-8 sequence by U+FFFD.
std::string ValidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte rules out overlong forms here and at F0, and code points above
      // U+10FFFF at F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The length is still 0 for a byte that cannot start a sequence, such as a lone continuation
    // byte, C0 or F5; a sequence cut off by the end of the input fails too.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = s[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the one byte is skipped, so a good character after a broken start survives: E2 41
      // gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// JournalText reads a journal field: a text as it is, a list of byte values as those bytes
// (the journal's form for values that are not UTF-8 text), anything else as its JSON text; ""
// when absent or null.
std::string JournalText(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string bytes;
    bool all_bytes = true;
    for (const auto& b : *it) {
      // A negative number is not stored as unsigned, so it fails here as well; [72,105] passes and
      // gives "Hi".
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
        all_bytes = false;
        break;
      }
      bytes.push_back(static_cast<char>(b.get<uint64_t>()));
    }
    // Several values of one field come as a list of texts: the last one counts.
    if (!all_bytes && !it->empty() && it->back().is_string()) return it->back().get<std::string>();
    // An empty list also ends here and gives ""; a mixed list whose last value is no text falls
    // through to its JSON form.
    if (all_bytes) return ValidUTF8(bytes);
  }
  return it->dump();
}

// Field decoding of LogFilter::FromJSON: false stops the decoding.
bool TextMember(const ordered_json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
  return true;
}

bool IntMember(const ordered_json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // Tested before the conversion, which would turn such a value negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return true;  // out of range: skipped
    }
    out = v.get<int64_t>();
  }
  return true;
}

bool TimeMember(const ordered_json& v, std::optional<base::TimePoint>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  auto t = base::ParseRFC3339(v.get<std::string>());
  if (!t) return false;
  out = t->time;
  return true;
}

}  // namespace

// ---- Records ------------------------------------------------------------------

ordered_json LogEntry::ToJSON() const {
  return ordered_json{{"timestamp", base::FormatRFC3339Nano(LocalZoned(Timestamp))},
                      {"source", Source},
                      {"unit", Unit},
                      {"priority", Priority},
                      {"message", Message},
                      {"hostname", Hostname}};
}

LogFilter LogFilter::FromJSON(const ordered_json& body) {
  LogFilter f;
  if (!body.is_object()) return f;
  // Members are read in the order sent, and a malformed time ends the reading:
  // {"source":"a","since":5,"limit":10} keeps the source but leaves the limit at its default. A
  // text or number of the wrong type is passed over and the reading goes on.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    const ordered_json& v = it.value();
    bool go_on = true;
    if (base::EqualFold(key, "source")) {
      go_on = TextMember(v, f.Source);
    } else if (base::EqualFold(key, "unit")) {
      go_on = TextMember(v, f.Unit);
    } else if (base::EqualFold(key, "priority")) {
      go_on = TextMember(v, f.Priority);
    } else if (base::EqualFold(key, "keyword")) {
      go_on = TextMember(v, f.Keyword);
    } else if (base::EqualFold(key, "since")) {
      go_on = TimeMember(v, f.Since);
    } else if (base::EqualFold(key, "until")) {
      go_on = TimeMember(v, f.Until);
    } else if (base::EqualFold(key, "limit")) {
      go_on = IntMember(v, f.Limit);
    } else if (base::EqualFold(key, "offset")) {
      go_on = IntMember(v, f.Offset);
    }
    if (!go_on) break;
  }
  return f;
}

// An empty criterion lets everything through, and the others must match exactly. Keyword, times,
// limit and offset are not looked at here; Query applies them itself.
bool LogFilter::PassesStream(const LogEntry& e) const {
  if (!Source.empty() && Source != e.Source) return false;
  if (!Unit.empty() && Unit != e.Unit) return false;
  if (!Priority.empty() && Priority != e.Priority) return false;
  return true;
}

std::optional<LogEntry> JournalRecordToEntry(std::string_view line, base::TimePoint now) {
  // The bytes are repaired first because the parser rejects ill-formed UTF-8. With exceptions off,
  // bad syntax gives a discarded value, which is no object and so ends in nullopt.
  auto record = ordered_json::parse(ValidUTF8(line), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  LogEntry e;
  e.Message = JournalText(record, "MESSAGE");
  e.Unit = JournalText(record, "_SYSTEMD_UNIT");
  e.Source = JournalText(record, "SYSLOG_IDENTIFIER");
  if (e.Source.empty()) e.Source = e.Unit;
  e.Priority = JournalText(record, "PRIORITY");
  e.Hostname = JournalText(record, "_HOSTNAME");
  e.Timestamp = now;
  // The field counts microseconds since the epoch, so 1500000 is 1.5 seconds after it. If it does
  // not parse, `now` stays.
  if (auto micros = base::ParseInt(JournalText(record, "__REALTIME_TIMESTAMP"))) {
    // Beyond the clock's range (about ±292 years in nanoseconds) the line keeps `now`.
    constexpr int64_t kMaxMicros = INT64_MAX / 1000;
    if (*micros >= -kMaxMicros && *micros <= kMaxMicros) {
      e.Timestamp = base::TimePoint(std::chrono::microseconds(*micros));
    }
  }
  return e;
}

// ---- Subscriber queues ----------------------------------------------------------

bool LogSubscription::TryPush(const LogEntry& e) {
  std::unique_lock lock(mu_);
  // Entries before head_ have been moved out but still take up places in the vector, so they do
  // not count: 10 places with head_ at 4 are 6 queued entries.
  const size_t queued = items_.size() - head_;
  // A full queue refuses the new entry instead of waiting, so a slow reader loses lines but does
  // not hold up the appending thread.
  if (closed_ || queued >= capacity_) return false;
  if (head_ > 0 && head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  items_.push_back(e);
  cv_.notify_one();
  // This may release the lock, so nothing guarded by it can be touched afterwards.
  WakeIfArmed(lock);
  return true;
}

bool LogSubscription::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Entries already queued stay readable after the close; only new pushes are refused.
  closed_ = true;
  cv_.notify_all();
  WakeIfArmed(lock);
  return true;
}

std::optional<LogEntry> LogSubscription::TryPop() {
  std::lock_guard lock(mu_);
  if (head_ == items_.size()) {
    // Finding the queue empty is what arms the waker again. A polling reader must therefore pop
    // until it gets nullopt, or later pushes will not wake it.
    armed_ = static_cast<bool>(wake_);
    return std::nullopt;
  }
  LogEntry e = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  return e;
}

std::optional<LogEntry> LogSubscription::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || head_ < items_.size(); });
  // The wait ends for an entry or for the close, so an empty queue here means closed and fully
  // read.
  if (head_ == items_.size()) return std::nullopt;
  LogEntry e = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  return e;
}

bool LogSubscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t LogSubscription::Size() const {
  std::lock_guard lock(mu_);
  return items_.size() - head_;
}

void LogSubscription::SetWaker(std::function<void()> wake) {
  std::unique_lock lock(mu_);
  wake_ = std::move(wake);
  armed_ = static_cast<bool>(wake_);
  // Lines (or the close) that came before the waker was installed still need their wake-up.
  if (closed_ || head_ < items_.size()) WakeIfArmed(lock);
}

void LogSubscription::WakeIfArmed(std::unique_lock<std::mutex>& lock) {
  if (!armed_ || !wake_) return;
  // Disarming before the call makes a burst of pushes cause a single wake-up until the reader has
  // emptied the queue.
  armed_ = false;
  // The copy lets the waker run without the lock, so it can call back into this queue without
  // deadlock, even if SetWaker replaces wake_ meanwhile.
  std::function<void()> wake = wake_;
  lock.unlock();
  wake();
}

// ---- The store --------------------------------------------------------------------

LogAggregator::LogAggregator(size_t max_size) : max_size_(std::max<size_t>(max_size, 1)) {
  // The size is at least 1, which keeps the remainder in Append from dividing by zero.
  buffer_.reserve(max_size_);
}

LogAggregator::~LogAggregator() {
  // The follower appends into this object, so it has to end before the buffer and the listener
  // list are destroyed.
  std::lock_guard lock(journal_mu_);
  if (journal_.joinable()) {
    journal_.request_stop();
    journal_.join();
  }
}

void LogAggregator::Append(LogEntry e) {
  {
    std::unique_lock lock(mu_);
    if (buffer_.size() < max_size_) {
      buffer_.push_back(e);
    } else {
      // Once the ring is full, start_ marks the oldest entry, which is overwritten. With room for
      // 3, appending a, b, c, d leaves d, b, c and start_ at 1.
      buffer_[start_] = e;
      start_ = (start_ + 1) % max_size_;
    }
  }
  // Wakers run inside this loop while the list is being walked under listMu_, so a waker must not
  // subscribe or unsubscribe directly.
  std::lock_guard lock(listMu_);
  for (const LogQueue& q : listeners_) (void)q->TryPush(e);
}

std::vector<LogEntry> LogAggregator::Query(const LogFilter& filter) const {
  std::shared_lock lock(mu_);
  // A limit outside the range is not clamped to the nearest bound but replaced by the default.
  const int64_t limit =
      filter.Limit >= 1 && filter.Limit <= kLogQueryMaxLimit ? filter.Limit : kLogQueryDefaultLimit;
  const std::string keyword = base::ToLower(filter.Keyword);
  int64_t to_skip = std::max<int64_t>(filter.Offset, 0);
  std::vector<LogEntry> out;
  const size_t n = buffer_.size();
  for (size_t k = 0; k < n && static_cast<int64_t>(out.size()) < limit; ++k) {
    // Walks from newest to oldest: with 3 entries and start_ at 1 the indexes are 0, 2, 1. Before
    // the ring is full start_ is 0 and the walk simply runs backwards.
    const LogEntry& e = buffer_[(start_ + n - 1 - k) % n];
    if (!filter.PassesStream(e)) continue;
    if (!keyword.empty() && base::ToLower(e.Message).find(keyword) == std::string::npos) continue;
    // Both time bounds are inclusive.
    if (filter.Since && e.Timestamp < *filter.Since) continue;
    if (filter.Until && e.Timestamp > *filter.Until) continue;
    // The offset counts entries that passed the filters, not places in the ring, so pages of one
    // filter follow on from each other.
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> LogAggregator::GetSources() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  const size_t n = buffer_.size();
  for (size_t k = 0; k < n; ++k) {
    const LogEntry& e = buffer_[(start_ + k) % n];
    // Keys come in order of first appearance, oldest entry first; source "a" with unit "b" gives
    // "a:b".
    std::string key = e.Unit.empty() ? e.Source : e.Source + ":" + e.Unit;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

LogQueue LogAggregator::Subscribe() {
  auto q = std::make_shared<LogSubscription>(kLogQueueCapacity);
  std::lock_guard lock(listMu_);
  // The queue receives entries appended from now on; older ones have to be fetched with Query. The
  // list shares ownership until Unsubscribe.
  listeners_.push_back(q);
  return q;
}

void LogAggregator::Unsubscribe(const LogQueue& q) {
  bool found = false;
  {
    std::lock_guard lock(listMu_);
    auto it = std::find(listeners_.begin(), listeners_.end(), q);
    if (it != listeners_.end()) {
      listeners_.erase(it);
      found = true;
    }
  }
  // Closing wakes the reader, which may unsubscribe again: outside the lock.
  if (found) q->Close();
}

size_t LogAggregator::ListenerCount() const {
  std::lock_guard lock(listMu_);
  return listeners_.size();
}

size_t LogAggregator::Size() const {
  std::shared_lock lock(mu_);
  return buffer_.size();
}

// ---- The journal follower ---------------------------------------------------------

void LogAggregator::StartJournal(JournalOptions options, std::stop_token context) {
  std::lock_guard lock(journal_mu_);
  // A thread that has finished stays joinable until it is joined, so a later call does not start a
  // second follower even after the first has ended.
  if (journal_.joinable()) return;
  journal_ = std::jthread([this, options = std::move(options), context = std::move(context)](
                              std::stop_token own) { FollowJournal(options, context, own); });
}

void LogAggregator::FollowJournal(const JournalOptions& options, std::stop_token context,
                                  std::stop_token own) {
  // One token for both ends: the lifecycle's stop and the store's own.
  std::stop_source stop;
  // If the token is already stopped, the callback runs during this construction and the loop below
  // is not entered. Both callbacks refer to `stop`, so they must be declared after it to be
  // destroyed first.
  std::stop_callback on_context(context, [&stop] { stop.request_stop(); });
  std::stop_callback on_own(own, [&stop] { stop.request_stop(); });
  const std::vector<std::string> argv = {options.journalctl, "-f", "-o", "json", "-n", "1000"};
  // The pause is the base after a run that delivered a record and for the first silent run
  // after it; each further silent run doubles it, up to 64 times the base.
  std::chrono::nanoseconds delay = options.restart_delay;
  while (!stop.stop_requested()) {
    bool delivered = false;
    base::RunResult res =
        base::RunLines(argv, "", stop.get_token(), [this, &delivered](std::string_view line) {
          if (auto e = JournalRecordToEntry(line, std::chrono::system_clock::now())) {
            // Only a line that became an entry counts; output that is not a JSON object leaves the
            // run silent.
            delivered = true;
            Append(std::move(*e));
          }
        });
    // Checked before the warning, so a shutdown is not logged as a restart.
    if (stop.stop_requested()) break;
    if (delivered) delay = options.restart_delay;
    logging::Default().Warn(
        "journalctl exited, restarting",
        {{"error", res.error.empty() ? std::string("exit status 0") : res.error},
         {"delay", base::FormatDuration(delay)}});
    if (!InterruptibleSleep(stop.get_token(), delay)) break;
    // With a base of 1 second, silent runs are followed by pauses of 1, 2, 4 and so on up to 64
    // seconds.
    if (!delivered) delay = std::min(delay * 2, options.restart_delay * 64);
  }
}

std::unique_ptr<LogAggregator> InitLogAggregator(std::stop_token context,
                                                 std::string_view search_path,
                                                 std::chrono::nanoseconds restart_delay) {
  auto store = std::make_unique<LogAggregator>();
  const std::string journalctl = base::LookPath("journalctl", search_path);
  // Without journalctl the store is still returned and usable; it just has no follower feeding it.
  if (journalctl.empty()) {
    logging::Default().Info("journalctl not available, running in read-only mode",
                            {{"os", "linux"}});
  } else {
    logging::Default().Info("following the system journal", {{"journalctl", journalctl}});
    // The thread keeps the store's address, which stays the same when the unique_ptr is handed to
    // the caller.
    store->StartJournal(JournalOptions{journalctl, restart_delay}, std::move(context));
  }
  logging::Default().Info("Log aggregator initialized");
  return store;
}

}  // namespace qv::services
