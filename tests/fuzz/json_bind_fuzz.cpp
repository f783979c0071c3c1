// Fuzz target for JSON binding: the depth-bounded reader (qv::base::ParseJSON)
// and Context::ShouldBindJSON / BindJSON with a field schema, reached through
// Engine::Handle as a POST body.
//
// Input: one option byte, then the JSON text. The option byte picks the depth
// bound of the direct read (1..256) and the route. Checks: an accepted value
// nests no deeper than the bound (nlohmann's destructor and writer recurse,
// so the bound is what keeps deep input from exhausting the stack), it writes
// out through DumpJSON and reads back equal, and the handlers answer 200 or
// 400, never 500.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "http/engine.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace {

using qv::http::FieldSpec;
using qv::http::JSONType;

constexpr FieldSpec kLogin[] = {{"username", JSONType::kString, true},
                                {"password", JSONType::kString, true},
                                {"remember", JSONType::kBoolean}};
constexpr FieldSpec kMixed[] = {{"id", JSONType::kInteger, true},
                                {"ratio", JSONType::kNumber},
                                {"tags", JSONType::kArray},
                                {"meta", JSONType::kObject, true},
                                {"any", JSONType::kAny, true}};

// Depth counts nested arrays and objects without recursion ("[[1]]" is 2).
int Depth(const nlohmann::ordered_json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::ordered_json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

qv::http::Engine& Engine() {
  static qv::http::Engine* e = [] {
    qv::logging::SetOutput([](std::string_view) {});
    auto* engine = new qv::http::Engine();
    engine->POST("/plain", [](qv::http::Context& c) {
      auto v = c.ShouldBindJSON();
      if (!v) return c.String(400, v.error().message);
      c.JSON(200, *v);
    });
    engine->POST("/login", [](qv::http::Context& c) {
      auto v = c.ShouldBindJSON(kLogin);
      if (!v) return c.String(400, v.error().message);
      c.JSON(200, *v);
    });
    engine->POST("/mixed", [](qv::http::Context& c) {
      if (auto v = c.BindJSON(kMixed)) c.JSON(200, *v);
    });
    return engine;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const int max_depth = 1 + option;
  std::string why;
  auto value = qv::base::ParseJSON(text, &why, max_depth);
  if (value) {
    if (Depth(*value) > max_depth) {
      std::fprintf(stderr, "accepted nesting %d over the bound %d\n", Depth(*value), max_depth);
      std::abort();
    }
    const std::string written = qv::base::DumpJSON(*value);
    auto again = qv::base::ParseJSON(written, nullptr, max_depth);
    if (!again || *again != *value) {
      std::fprintf(stderr, "DumpJSON output does not read back equal: %s\n", written.c_str());
      std::abort();
    }
  } else if (why.empty()) {
    std::abort();
  }

  static constexpr const char* kRoutes[] = {"/plain", "/login", "/mixed"};
  qv::http::Request r;
  r.method = "POST";
  r.target = kRoutes[option % 3];
  r.headers.Add("Host", "fuzz.example");
  r.headers.Add("Content-Type", "application/json");
  r.body = std::string(text);
  const qv::http::Response resp = Engine().Handle(std::move(r));
  if (resp.status != 200 && resp.status != 400) {
    std::fprintf(stderr, "JSON route answered %d\n", resp.status);
    std::abort();
  }
  return 0;
}
