// Tests of the elastic worker pool: growth up to the bound under load, the bounded queue, the
// way back to the minimum when idle, no thread left behind, and tasks that throw.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace qv::http {
namespace {

using namespace std::chrono_literals;

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// WaitFor polls `done` until it holds; the bound only keeps a broken pool from hanging the run.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Gate holds tasks until opened; a test that fails half-way opens it on the way out, so the
// pool's Stop does not wait for ever.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  bool is_open = false;
  void Open() {
    if (!is_open) open.set_value();
    is_open = true;
  }
  ~Gate() { Open(); }
};

TEST(HttpWorkerPoolTest, GrowsToTheBoundThenQueuesThenRefuses) {
  Gate gate;
  WorkerPool pool({.min_threads = 1, .max_threads = 4, .max_queue = 3, .idle_timeout = 10s});
  EXPECT_EQ(pool.Threads(), 1u);
  std::atomic<int> started{0}, finished{0};
  auto task = [&, opened = gate.opened] {
    ++started;
    opened.wait();
    ++finished;
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit(task));
    ASSERT_TRUE(WaitFor([&] { return started == i + 1; }));
  }
  EXPECT_EQ(pool.Threads(), 4u);
  // Every worker busy and the bound reached: three wait in the queue, the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit(task));
  EXPECT_FALSE(pool.Submit(task));
  EXPECT_EQ(pool.Threads(), 4u);
  gate.Open();
  pool.Stop();
  EXPECT_EQ(finished, 7);
  EXPECT_FALSE(pool.Submit(task));
}

TEST(HttpWorkerPoolTest, IdleWorkersEndDownToTheMinimumAndLeaveNoThread) {
  const size_t before = ProcessThreads();
  {
    WorkerPool pool({.min_threads = 2, .max_threads = 8, .max_queue = 64, .idle_timeout = 5ms});
    for (int round = 0; round < 3; ++round) {
      Gate gate;
      std::atomic<int> started{0};
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pool.Submit([&started, opened = gate.opened] {
          ++started;
          opened.wait();
        }));
      }
      ASSERT_TRUE(WaitFor([&] { return started == 8; }));
      EXPECT_EQ(pool.Threads(), 8u);
      gate.Open();
      ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 2; })) << pool.Threads();
      // Ended workers are joined, not left behind: at most the one that ended last is still
      // winding down.
      ASSERT_TRUE(WaitFor([&] { return ProcessThreads() <= before + 3; })) << ProcessThreads();
    }
    EXPECT_EQ(pool.Threads(), 2u);
  }
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == before; })) << ProcessThreads();
}

TEST(HttpWorkerPoolTest, AnIdleWorkerTakesTheNextTaskWithoutANewThread) {
  WorkerPool pool({.min_threads = 1, .max_threads = 8, .max_queue = 64, .idle_timeout = 10s});
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Submit([&] { done.set_value(); }));
    done.get_future().wait();
    ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(HttpWorkerPoolTest, StopRunsWhatIsQueuedAndATaskThatThrowsKeepsItsWorker) {
  WorkerPool pool({.min_threads = 1, .max_threads = 1, .max_queue = 100, .idle_timeout = 10s});
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      ++ran;
      if (i % 2 == 0) throw std::runtime_error("boom");
      if (i == 5) throw 42;
    }));
  }
  pool.Stop();
  EXPECT_EQ(ran, 20);
  pool.Stop();  // idempotent
}

}  // namespace
}  // namespace qv::http
