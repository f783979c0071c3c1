// The one reader of the process environment. Every setting the program takes from an
// environment variable is read through these calls, here or in settings.h; nothing outside
// src/config reads the environment itself (a test in the suite checks that).
//
//   std::string addr = qv::config::EnvOr("REDIS_ADDR", "localhost:6379");
//   if (auto path = qv::config::LookupEnv("DB_PATH")) { ... }  // set, perhaps to ""
//
// Each call reads the environment as it is at that moment; nothing is cached. Reads may run on
// any thread, but, as with getenv, not while another thread changes the environment (setenv,
// the .env loading at start-up).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

// LookupEnv gives the value of the variable `key`, or nullopt when it is unset. A variable set
// to the empty text is present and gives "".
[[nodiscard]] std::optional<std::string> LookupEnv(std::string_view key);

// Env gives the value of the variable `key`, or "" when it is unset: an unset variable and one
// set to the empty text read alike.
[[nodiscard]] std::string Env(std::string_view key);

// EnvOr gives the value of the variable `key`, or `fallback` when the variable is unset or set
// to the empty text. The value is returned as it is, without trimming.
[[nodiscard]] std::string EnvOr(std::string_view key, std::string_view fallback);

}  // namespace qv::config
