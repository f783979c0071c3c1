// What the server's listener and sessions share: the engine, the options,
// the worker pool, the shut-down flag and the set of open connections.
//
// Design note: sessions add themselves when they start and remove themselves
// in their destructor, under `mu`; the set holds weak references, so it never
// keeps a connection alive. WaitForShutdown sleeps on `cv`, which every
// removal signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/engine.h"
#include "http/server.h"

namespace qv::http {

class Session;
class WorkerPool;

struct ServerState {
  ServerState(Engine& e, const ServerOptions& o, WorkerPool& p) : engine(e), options(o), pool(p) {}

  Engine& engine;
  const ServerOptions options;
  WorkerPool& pool;
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;

  void Add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void Remove(const Session* s) {
    {
      std::lock_guard lock(mu);
      sessions.erase(s);
    }
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
  std::vector<std::shared_ptr<Session>> Snapshot() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    for (auto& entry : sessions) {
      if (auto s = entry.second.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

}  // namespace qv::http
