// The process-wide Redis client and session store, built once at start-up.
//
// Design note: the process-wide store is created once and never destroyed, so its sweeper
// lives as long as the process; the client it holds is closed by the shut-down sequence
// (CloseRedis), after which the store answers from memory alone.
#include "db/redis.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace qv::db {
namespace {

std::atomic<SessionStore*> g_store{nullptr};
std::once_flag g_store_once;

void InstallStore(std::shared_ptr<RedisClient> client) {
  std::call_once(g_store_once, [&] {
    // Never destroyed: threads may still revoke or look up tokens while the process ends.
    auto* store = new SessionStore(std::move(client));
    store->StartSweeper();
    g_store.store(store, std::memory_order_release);
  });
}

}  // namespace

void InitRedis() {
  if (g_store.load(std::memory_order_acquire) != nullptr) return;
  InstallStore(ConnectRedis(RedisOptionsFromEnv()));
}

SessionStore& Sessions() {
  if (SessionStore* s = g_store.load(std::memory_order_acquire)) return *s;
  InstallStore(nullptr);
  return *g_store.load(std::memory_order_acquire);
}

RedisClient* Redis() {
  SessionStore* s = g_store.load(std::memory_order_acquire);
  return s ? s->Redis() : nullptr;
}

std::expected<void, std::string> CloseRedis() {
  RedisClient* client = Redis();
  if (client == nullptr) return {};
  return client->Close();
}

std::expected<void, std::string> RevokeToken(std::string_view id, RedisDuration lifetime) {
  return Sessions().RevokeToken(id, lifetime);
}

bool IsTokenRevoked(std::string_view id) { return Sessions().IsTokenRevoked(id); }

std::expected<void, std::string> Store2FAPending(int64_t user_id, std::string_view secret,
                                                 RedisDuration ttl) {
  return Sessions().Store2FAPending(user_id, secret, ttl);
}

std::expected<std::string, std::string> Get2FAPending(int64_t user_id) {
  return Sessions().Get2FAPending(user_id);
}

void Delete2FAPending(int64_t user_id) { Sessions().Delete2FAPending(user_id); }

}  // namespace qv::db
