// The elastic worker pool (see the design note in worker_pool.h).
#include "http/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/spin.h"
#include "logging/logger.h"

namespace qv::http {
namespace {

WorkerPoolOptions Sane(WorkerPoolOptions o) {
  o.min_threads = std::max<size_t>(1, o.min_threads);
  o.max_threads = std::max(o.min_threads, o.max_threads);
  return o;
}

// At most this many workers watch the queue at once; the others sleep at once. One or two
// watchers catch a steady stream of tasks; more would only burn processor time.
constexpr size_t kMaxWatching = 2;

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(Sane(options)) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < options_.min_threads; ++i) StartWorkerLocked();
}

WorkerPool::WorkerPool(size_t threads, size_t max_queue)
    : WorkerPool(WorkerPoolOptions{.min_threads = 1, .max_threads = threads, .max_queue = max_queue}) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartWorkerLocked() {
  Worker& w = workers_.emplace_back();
  ++live_;
  try {
    w.thread = std::thread([this, self = &w] { Loop(self); });
  } catch (const std::system_error& e) {
    // No thread to be had (resource limits): the workers already running take the task.
    --live_;
    workers_.pop_back();
    logging::Default().Error("worker start failed", {{"error", e.what()}});
  }
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_, std::defer_lock);
    base::LockSpinning(lock);
    if (stopping_ || queue_.size() >= options_.max_queue) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    if (spinning_ >= queue_.size()) {
      // A watching worker takes it.
    } else if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (live_ < options_.max_threads) {
      ended = TakeEndedLocked();
      StartWorkerLocked();
    } else if (idle_ > 0) {
      cv_.notify_one();
    }
  }
  for (auto& t : ended) t.join();
  return true;
}

std::vector<std::thread> WorkerPool::TakeEndedLocked() {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Workers end only after the queue is drained; none starts once stopping_ is set, so the list
  // stops changing when the last one has ended.
  while (true) {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      ended = TakeEndedLocked();
      if (ended.empty() && workers_.empty()) break;
      if (ended.empty()) {
        // Wait for the next one to end; each ending worker notifies.
        ended_cv_.wait(lock, [this] {
          return std::any_of(workers_.begin(), workers_.end(),
                             [](const Worker& w) { return w.ended; });
        });
        continue;
      }
    }
    for (auto& t : ended) t.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::WatchQueue() const {
  const auto until = std::chrono::steady_clock::now() + options_.spin;
  while (queued_.load(std::memory_order_acquire) == 0) {
    for (int i = 0; i < 16; ++i) base::CpuRelax();
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

void WorkerPool::Loop(Worker* self) {
  std::vector<std::thread> ended;  // workers that ended before this one, joined as it ends
  bool watch = false;               // a task just ran: watch the queue before sleeping
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_, std::defer_lock);
      base::LockSpinning(lock);
      if (watch && queue_.empty() && !stopping_ && options_.spin.count() > 0 &&
          spinning_ < kMaxWatching) {
        ++spinning_;
        lock.unlock();
        WatchQueue();
        base::LockSpinning(lock);
        --spinning_;
      }
      while (queue_.empty() && !stopping_) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, options_.idle_timeout,
                                       [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woke && live_ > options_.min_threads) break;  // idle long enough: end
      }
      if (queue_.empty()) {
        // Stopping and drained, or idle past the time-out: end, and take the workers that ended
        // before this one along to be joined here.
        ended = TakeEndedLocked();
        self->ended = true;
        --live_;
        ended_cv_.notify_all();  // Stop may be waiting for this
        lock.unlock();
        for (auto& t : ended) t.join();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    watch = true;
    try {
      task();
    } catch (const std::exception& e) {
      logging::Default().Error("worker task failed", {{"error", e.what()}});
    } catch (...) {
      logging::Default().Error("worker task failed", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace qv::http
