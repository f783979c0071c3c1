// What the server's listener and connections share: the engine, the options,
// the worker pool, the shut-down flag and the set of open connections.
//
// Design note: connections add themselves when they start and remove themselves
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

class Connection;
class WorkerPool;

struct ServerState {
  ServerState(Engine& e, const ServerOptions& o, WorkerPool& p) : engine(e), options(o), pool(p) {}

  Engine& engine;
  const ServerOptions options;
  WorkerPool& pool;
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;

  void Add(const std::shared_ptr<Connection>& s) {
    std::lock_guard lock(mu);
    connections.emplace(s.get(), s);
  }
  void Remove(const Connection* s) {
    {
      std::lock_guard lock(mu);
      connections.erase(s);
    }
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return connections.size();
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu);
    for (auto& entry : connections) {
      if (auto s = entry.second.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

}  // namespace qv::http
