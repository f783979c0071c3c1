// Typed JSON request bodies: one way for every handler to read its body and answer a bad one.
//
//   struct ProfileRequest {
//     static constexpr http::FieldSpec kFields[] = {{"email", http::JSONType::kString, true}};
//     static ProfileRequest FromJSON(nlohmann::ordered_json body);
//     std::string email;
//   };
//   auto req = BindOrReply<ProfileRequest>(c);
//   if (!req) return;  // the 400 (or the engine's 413) has been written
//
// A request type T gives `kFields` (checked by http::ValidateFields before FromJSON runs, so
// FromJSON may read the listed members as their types) and `FromJSON`; it may give
// `kBodyLimit`, a cap below the route's limit under which an oversized body is answered in the
// envelope like any other bad body instead of by the engine's plain-text 413.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "api/errors.h"
#include "http/context.h"
#include "http/json_bind.h"

namespace qv::api {

// BindOrReply reads the body as T. On failure it writes the envelope with `on_error` and the
// binding's message (unless an answer was already written: the 413 of a body over the route's
// limit) and returns nullopt.
template <typename T>
[[nodiscard]] std::optional<T> BindOrReply(http::Context& c,
                                           ErrorKind on_error = ErrorKind::kBadRequest) {
  std::optional<uint64_t> cap;
  if constexpr (requires { T::kBodyLimit; }) cap = T::kBodyLimit;
  auto body = c.ShouldBindJSON(std::span<const http::FieldSpec>(T::kFields), cap);
  if (!body) {
    if (!c.Written()) RespondError(c, on_error, body.error().message);
    return std::nullopt;
  }
  return T::FromJSON(std::move(*body));
}

}  // namespace qv::api
