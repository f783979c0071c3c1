// The threads that run request chains: a pool that grows with the load up to a bound and shrinks
// back when idle, with a bounded queue.
//
//   WorkerPool pool({.max_threads = 32, .max_queue = 1024});
//   if (!pool.Submit([&] { Work(); })) AnswerBusy();
//
// Design note: the I/O threads submit one task per request; the workers take tasks in order of
// arrival. A task submitted while no worker is free starts a new worker, up to max_threads; a
// worker that has found nothing to do for idle_timeout ends, down to min_threads. So an idle
// server holds a thread or two instead of the whole bound, and a busy one gets as many as its
// load keeps busy. A worker that runs out of tasks first watches the queue for a few tens of
// microseconds (`spin`) and only then sleeps; a submit wakes a sleeping worker only when no
// watching one is left to take the task. Under a steady load the hand-over from an I/O thread
// to a worker thus stays out of the kernel (a condition-variable wake-up costs both threads a
// system call and a context switch, more than a cheap handler's own work). A full queue refuses new tasks (the server then answers 503) instead of letting memory
// grow without bound. Stop lets the queued tasks run, then joins every worker; nothing is
// cancelled and no thread is left detached (an ended worker is joined by the next one to end,
// by a later start or by Stop). Every task runs inside a catch-all, so no exception leaves a
// worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::http {

struct WorkerPoolOptions {
  size_t min_threads = 1;   // kept even when idle (at least 1)
  size_t max_threads = 32;  // at most this many at once (at least min_threads)
  size_t max_queue = 1024;  // tasks waiting for a worker; past it Submit refuses
  std::chrono::milliseconds idle_timeout{30'000};  // an idle worker above the minimum ends then
  // A worker that finds the queue empty watches it this long before it goes to sleep, so that
  // under a steady load the next task is taken without a wake-up through the kernel.
  std::chrono::microseconds spin{50};
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  // The fixed form: `threads` workers at most, one kept when idle.
  WorkerPool(size_t threads, size_t max_queue);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit queues `task`; false when the queue is full or the pool stopped.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Stop refuses new tasks, runs those queued, and joins the workers. Must not be called from a
  // worker. Idempotent.
  void Stop();

  // Threads is the number of live workers; Idle those waiting for a task.
  size_t Threads() const;
  size_t Idle() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void StartWorkerLocked();
  void Loop(Worker* self);
  // WatchQueue returns once a task is queued or `spin` has passed.
  void WatchQueue() const;
  // TakeEndedLocked moves the ended workers out of the list so that they can be joined without
  // the lock.
  std::vector<std::thread> TakeEndedLocked();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // a task was queued, or the pool is stopping
  std::condition_variable ended_cv_;  // a worker ended
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t live_ = 0;  // workers not yet ended
  size_t idle_ = 0;      // live workers waiting on cv_
  size_t spinning_ = 0;  // live workers watching the queue, not yet given a task
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  bool stopping_ = false;
};

}  // namespace qv::http
