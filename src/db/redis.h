// The process-wide Redis client and session store, decided once at start-up, and the session
// store's operations on them for callers that have no store of their own. Without Redis
// everything works from memory.
//
//   qv::db::InitRedis();                                   // once, at start-up; never fails
//   (void)qv::db::RevokeToken(jti, std::chrono::seconds(900));
//   if (qv::db::IsTokenRevoked(jti)) ...;
//   (void)qv::db::CloseRedis();                            // the shut-down sequence
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/redis_client.h"
#include "db/session_store.h"

namespace qv::db {

// InitRedis decides the process-wide client once, from RedisOptionsFromEnv() through
// ConnectRedis, builds the process-wide SessionStore around it and starts its sweeper. Never
// fails; without Redis everything works from memory. Later calls do nothing.
void InitRedis();

// Sessions returns the process-wide store. Before InitRedis it is created memory-only, and
// InitRedis then changes nothing. The store is never destroyed: its sweeper runs until the
// process ends.
SessionStore& Sessions();

// Redis returns the process-wide client, or null when Redis did not answer at start-up.
RedisClient* Redis();

// CloseRedis closes the process-wide client when there is one (the shut-down sequence).
[[nodiscard]] std::expected<void, std::string> CloseRedis();

// The process-wide store's operations (see SessionStore).
[[nodiscard]] std::expected<void, std::string> RevokeToken(std::string_view id,
                                                           RedisDuration lifetime);
bool IsTokenRevoked(std::string_view id);
[[nodiscard]] std::expected<void, std::string> Store2FAPending(int64_t user_id,
                                                               std::string_view secret,
                                                               RedisDuration ttl);
[[nodiscard]] std::expected<std::string, std::string> Get2FAPending(int64_t user_id);
void Delete2FAPending(int64_t user_id);

}  // namespace qv::db
