// A fixed set of threads running request chains, with a bounded queue.
//
// Design note: the I/O threads submit one task per request; the workers take
// tasks in order of arrival. A full queue refuses new tasks (the server then
// answers 503) instead of letting memory grow without bound. Stop lets the
// queued tasks run, then joins the workers; nothing is cancelled. Every task
// runs inside a catch-all, so no exception leaves a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::http {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queue);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit queues `task`; false when the queue is full or the pool stopped.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Stop refuses new tasks, runs those queued, and joins the workers. Must not
  // be called from a worker. Idempotent.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t max_queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::http
