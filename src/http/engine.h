// The engine: route table, groups, engine-wide middleware and the function
// that turns one request into one answer without any socket.
//
//   qv::http::Engine engine;
//   engine.Use(qv::http::AccessLogger());
//   engine.Use(qv::http::Recovery());
//   auto api = engine.Group("/api/v1", {VersionMiddleware});
//   auto admin = api.Group("/admin", {AuthMiddleware, AdminOnly});
//   admin.GET("/actions/pending", ListPendingActions);
//   admin.GET("/actions/:id", GetPendingAction);
//   admin.POST("/backup/upload/:filename", UploadChunk).BodyLimit(qv::http::kNoBodyLimit);
//   engine.GET("/health", HealthCheck).Inline();
//   Response r = engine.Handle(Request{.method = "GET", .target = "/health"});
//
// Request pipeline, in this order:
//   1. target check: a target that is not "/path?query" (or absolute form)
//      with valid escapes answers 400 "400 Bad Request" at once;
//   2. routing: found / method-not-allowed / not-found (Router);
//   3. the chain: engine-wide middleware (Use, in order) for every request,
//      then for a found route its group middleware (outer groups first) and
//      its handlers; for an unmatched request nothing more, and if the chain
//      wrote nothing the engine answers 404 "404 page not found" (text/plain).
//      Method-not-allowed answers the same 404 unless SetHandleMethodNotAllowed
//      is on (then 405 "405 method not allowed" with Allow). A path that only
//      differs from a route by a trailing "/" is redirected (301 for GET, 307
//      otherwise) unless SetRedirectTrailingSlash(false);
//   4. safety net: an exception that escapes the chain is logged and answered
//      500 (when nothing was written), never rethrown.
// Group middleware is copied into a route when it is registered (as with the
// groups' prefixes); engine-wide middleware is read at request time.
//
// Configure the engine (routes, middleware, options) before serving; after
// that it is only read and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_source.h"
#include "http/context.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace qv::http {

// RouteOptions are per-route settings.
struct RouteOptions {
  // body_limit bounds the request body, however it is read; nullopt means the
  // engine's default (1 MiB unless changed); kNoBodyLimit lifts it.
  std::optional<uint64_t> body_limit;
  // run_inline runs the chain on the connection's I/O thread instead of the
  // worker pool: only for cheap handlers that never block. The body of such a
  // route is read before the chain runs, up to the route's limit (held to the
  // multipart memory limit).
  bool run_inline = false;
  // offload, when set on an inline route, is asked as each request is dispatched: true sends
  // that request's chain to the worker pool after all (for a handler that is cheap only while
  // something it waits on, such as the database, is not held up).
  std::function<bool()> offload;
};

struct RouteEntry {
  std::string method;
  std::string pattern;
  HandlersChain handlers;  // group middleware, then the route's own
  RouteOptions options;
};

// RouteHandle adjusts a registered route's options. Use it while registering.
class RouteHandle {
 public:
  explicit RouteHandle(RouteEntry* entry) : entry_(entry) {}
  RouteHandle& BodyLimit(uint64_t bytes);
  RouteHandle& Inline(bool on = true);
  // InlineUnless makes the route inline except for requests that arrive while `offload`
  // answers true; those run on the worker pool.
  RouteHandle& InlineUnless(std::function<bool()> offload);
  // Entry is null when registration failed (see Engine::RouteErrors).
  RouteEntry* Entry() const { return entry_; }

 private:
  RouteEntry* entry_;
};

class Engine;

// RouterGroup is a path prefix with middleware. A group is a value: Use
// changes this group (and the groups and routes made from it afterwards).
class RouterGroup {
 public:
  // Group makes a child group: prefix `relative` under this one, with this
  // group's middleware followed by `middleware`.
  RouterGroup Group(std::string_view relative, HandlersChain middleware = {}) const;
  // Use appends middleware to this group. On the engine's root group it adds
  // engine-wide middleware (Engine::Use).
  void Use(HandlerFunc middleware);
  // Handle registers `handlers` for `method` at this group's prefix +
  // `relative`. A refused pattern is recorded in Engine::RouteErrors and the
  // returned handle holds no route.
  RouteHandle Handle(std::string_view method, std::string_view relative, HandlersChain handlers);

  template <typename... H>
  RouteHandle GET(std::string_view path, H&&... h) {
    return Handle("GET", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouteHandle POST(std::string_view path, H&&... h) {
    return Handle("POST", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouteHandle PUT(std::string_view path, H&&... h) {
    return Handle("PUT", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouteHandle PATCH(std::string_view path, H&&... h) {
    return Handle("PATCH", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouteHandle DELETE(std::string_view path, H&&... h) {
    return Handle("DELETE", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouteHandle OPTIONS(std::string_view path, H&&... h) {
    return Handle("OPTIONS", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <typename... H>
  RouteHandle HEAD(std::string_view path, H&&... h) {
    return Handle("HEAD", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers, bool root)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)), root_(root) {}

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
  bool root_;
};

struct RouteInfo {
  std::string method;
  std::string path;
  size_t handlers = 0;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Use adds engine-wide middleware: it runs for every request, matched or
  // not (CORS preflights, 404s), before any group middleware, in the order
  // added.
  void Use(HandlerFunc middleware);

  // SetDefaultBodyLimit sets the body limit of routes without their own
  // (default 1 MiB).
  void SetDefaultBodyLimit(uint64_t bytes) { default_body_limit_ = bytes; }
  uint64_t DefaultBodyLimit() const { return default_body_limit_; }
  // SetMaxMultipartMemory sets how much of a multipart form's file contents
  // is kept in memory before spilling to a temporary file (default 32 MiB).
  // It also caps in-memory body reads on routes without a body limit.
  void SetMaxMultipartMemory(int64_t bytes) { max_multipart_memory_ = bytes; }
  int64_t MaxMultipartMemory() const { return max_multipart_memory_; }
  // SetForwardedByClientIP chooses whether ClientIP consults X-Forwarded-For
  // and X-Real-IP for requests whose peer is a loopback address (default on).
  void SetForwardedByClientIP(bool on) { forwarded_by_client_ip_ = on; }
  bool ForwardedByClientIP() const { return forwarded_by_client_ip_; }
  void SetRedirectTrailingSlash(bool on) { redirect_trailing_slash_ = on; }
  void SetHandleMethodNotAllowed(bool on) { handle_method_not_allowed_ = on; }
  // SetBodyTooLargeResponder replaces the answer written when a body passes
  // its route's limit (default: 413, plain text "request body too large: the
  // limit is N bytes"). The responder writes the answer; the chain is aborted
  // after it.
  void SetBodyTooLargeResponder(std::function<void(Context&, uint64_t limit)> responder) {
    body_too_large_ = std::move(responder);
  }

  // RouteErrors lists the registrations that were refused (duplicates,
  // malformed or conflicting patterns). The server refuses to start while it
  // is not empty.
  const std::vector<std::string>& RouteErrors() const { return route_errors_; }
  // Routes lists the registered routes in registration order.
  std::vector<RouteInfo> Routes() const;

  // Handle runs the whole pipeline for `request` on the calling thread, with
  // `request.body` as the body, and returns the answer. The test seam.
  Response Handle(Request request);

  // ---- For the server -----------------------------------------------------

  // Prepared is a request's routing, decided before its body is read.
  struct Prepared {
    std::optional<Target> target;  // nullopt: the target is malformed (answer 400)
    RouteMatch match;
    const RouteEntry* route = nullptr;
    uint64_t body_limit = 0;
    bool run_inline = false;
    bool redirect_slash = false;
  };
  Prepared Prepare(const Request& request) const;

  struct Outcome {
    Response response;
    WebSocketHandler upgrade;  // set when the chain accepted a WebSocket upgrade
  };
  // Serve runs the chain for a prepared request reading its body from `body`.
  // Never throws.
  Outcome Serve(const Request& request, Prepared prepared, BodySource& body);

  // BadRequest is the answer to a malformed request ("400 Bad Request").
  static Response BadRequest();

  // WriteBodyTooLarge writes the body-too-large answer on `c`.
  void WriteBodyTooLarge(Context& c, uint64_t limit) const;

 private:
  friend class RouterGroup;
  RouteHandle AddRoute(std::string_view method, std::string path, HandlersChain handlers);

  Router router_;
  std::vector<std::unique_ptr<RouteEntry>> routes_;
  std::vector<std::string> route_errors_;
  HandlersChain middleware_;
  HandlerFunc redirect_slash_;
  uint64_t default_body_limit_ = 1 << 20;
  int64_t max_multipart_memory_ = int64_t{32} << 20;
  bool forwarded_by_client_ip_ = true;
  bool redirect_trailing_slash_ = true;
  bool handle_method_not_allowed_ = false;
  std::function<void(Context&, uint64_t)> body_too_large_;
};

}  // namespace qv::http
