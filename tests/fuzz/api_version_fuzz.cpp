// Fuzz target for API-version negotiation: normalizeAPIVersion,
// apiVersionFromAcceptHeader, legacySuccessorPath, and the "/api" and
// "/api/v1" prefix middleware run through Engine::Handle.
//
// Input: three lines, "X-API-Version value\nAccept value\nrequest target". The
// functions get the raw texts; the engine gets a GET with those headers (each
// left out when its line is empty). Checks: a version read from Accept holds no
// item separator, successor paths stay under "/api/v1", the legacy prefix answers
// 200 with the version headers or 400 with the error envelope, and no answer
// header holds a byte that could split it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/middleware/api_version.h"
#include "base/json.h"
#include "http/engine.h"
#include "logging/logger.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string_view NextLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

qv::http::Engine& Engine() {
  static qv::http::Engine* e = [] {
    qv::logging::SetOutput([](std::string_view) {});
    auto* engine = new qv::http::Engine();
    auto legacy = engine->Group("/api", {qv::api::APIVersionMiddleware("v1")});
    legacy.GET("/items/:id", [](qv::http::Context& c) { c.String(200, c.Param("id")); });
    legacy.GET("/files/*rest", [](qv::http::Context& c) { c.String(200, c.Param("rest")); });
    auto v1 = engine->Group("/api/v1", {qv::api::ForceAPIVersion("v1")});
    v1.GET("/items/:id", [](qv::http::Context& c) { c.String(200, c.Param("id")); });
    if (!engine->RouteErrors().empty()) std::abort();
    return engine;
  }();
  return *e;
}

bool SplitsHeader(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view version = NextLine(rest);
  const std::string_view accept = NextLine(rest);
  const std::string_view target = rest;

  (void)qv::api::normalizeAPIVersion(version);
  const std::string from_accept = qv::api::apiVersionFromAcceptHeader(accept);
  // Accept items are split at "," before a version is read from one of them.
  if (from_accept.find(',') != std::string::npos) Fail("version holds an item separator", accept);
  if (!qv::api::legacySuccessorPath(target).starts_with("/api/v1")) {
    Fail("successor path outside /api/v1", target);
  }

  qv::http::Request r;
  r.method = "GET";
  r.target = std::string(target);
  r.headers.Add("Host", "fuzz.example");
  if (!version.empty()) r.headers.Add("X-API-Version", std::string(version));
  if (!accept.empty()) r.headers.Add("Accept", std::string(accept));
  const qv::http::Response resp = Engine().Handle(std::move(r));

  for (const auto& [k, v] : resp.headers.Entries()) {
    if (SplitsHeader(k) || SplitsHeader(v)) Fail("answer header that splits", k);
  }
  if (resp.status == 400 && resp.headers.Value("Content-Type").starts_with("application/json")) {
    auto body = qv::base::ParseJSON(resp.BodyText());
    if (!body || !body->is_object() || body->value("error", "") != "Unsupported API version") {
      Fail("version refusal without its envelope", resp.BodyText());
    }
  }
  if (resp.status == 200 && resp.headers.Value("X-API-Version") != "v1") {
    Fail("answered without the version header", target);
  }
  return 0;
}
