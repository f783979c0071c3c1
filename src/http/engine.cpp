// Route registration, routing and the request pipeline.
#include "http/engine.h"

#include <exception>

#include "logging/logger.h"

namespace qv::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";
constexpr std::string_view kMethodNotAllowedBody = "405 method not allowed";

// Joins with one "/" between the parts: "/api/" and "users" give "/api/users". An empty `relative`
// keeps the base as it is, including a trailing "/", and two empty parts give "/".
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return base.empty() ? std::string("/") : std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

// The path is split before it is decoded, so an escaped slash stays inside its segment: "/a%2Fb"
// is the one segment "a/b". A segment that fails to decode is kept in its raw form.
std::vector<std::string> DecodedSegments(std::string_view raw_path) {
  std::vector<std::string> segs;
  for (std::string_view s : SplitPath(raw_path)) {
    auto d = PercentDecode(s, false);
    segs.push_back(d ? std::move(*d) : std::string(s));
  }
  return segs;
}

// SlashVariant is the raw path with its trailing "/" removed or added.
std::string SlashVariant(std::string_view raw_path) {
  // The size test keeps "/" from turning into an empty path.
  if (raw_path.size() > 1 && raw_path.back() == '/') {
    return std::string(raw_path.substr(0, raw_path.size() - 1));
  }
  return std::string(raw_path) + "/";
}

// SafeRedirectPath refuses targets that a browser would read as another host
// ("//evil.example/" or "/\evil.example").
bool SafeRedirectPath(std::string_view p) {
  return !(p.size() >= 2 && p[0] == '/' && (p[1] == '/' || p[1] == '\\'));
}

}  // namespace

// A handle from a refused registration holds null. The setters then do nothing, so chained calls
// after a failed GET or POST still work.
RouteHandle& RouteHandle::BodyLimit(uint64_t bytes) {
  if (entry_) entry_->options.body_limit = bytes;
  return *this;
}

RouteHandle& RouteHandle::Inline(bool on) {
  if (entry_) entry_->options.run_inline = on;
  return *this;
}

RouteHandle& RouteHandle::InlineUnless(std::function<bool()> offload) {
  if (entry_) {
    entry_->options.run_inline = true;
    entry_->options.offload = std::move(offload);
  }
  return *this;
}

// The chain is copied, so a later Use on this group does not reach the child.
RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain middleware) const {
  HandlersChain chain = handlers_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(chain), false);
}

void RouterGroup::Use(HandlerFunc middleware) {
  // The root's own `handlers_` stays empty because its middleware goes to the engine. Otherwise it
  // would be copied into each route and run a second time after the engine-wide pass.
  if (root_) {
    engine_->Use(std::move(middleware));
    return;
  }
  handlers_.push_back(std::move(middleware));
}

RouteHandle RouterGroup::Handle(std::string_view method, std::string_view relative,
                                HandlersChain handlers) {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  return engine_->AddRoute(method, JoinPaths(base_, relative), std::move(chain));
}

// The base class only stores `this` here, as the engine's members are not built yet. The redirect
// handler is made once so that Serve can put a pointer to it in a chain.
Engine::Engine() : RouterGroup(this, "", {}, true) {
  redirect_slash_ = [](Context& c) {
    // Uses the raw path so that escapes reach the Location unchanged.
    std::string location = SlashVariant(c.RawPath());
    if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
    // 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
    // POST.
    c.Redirect(c.Method() == "GET" ? 301 : 307, location);
  };
}

Engine::~Engine() = default;

void Engine::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

RouteHandle Engine::AddRoute(std::string_view method, std::string path, HandlersChain handlers) {
  for (const auto& h : handlers) {
    if (!h) {
      route_errors_.push_back(std::string(method) + " " + path + ": empty handler");
      return RouteHandle(nullptr);
    }
  }
  auto entry = std::make_unique<RouteEntry>();
  entry->method = std::string(method);
  entry->pattern = path;
  entry->handlers = std::move(handlers);
  // The route id is the index the entry is about to take in `routes_`. The entry must be pushed
  // only after the router accepts it, or later ids would point at the wrong routes.
  if (auto ok = router_.Add(method, path, routes_.size()); !ok) {
    route_errors_.push_back(ok.error());
    return RouteHandle(nullptr);
  }
  routes_.push_back(std::move(entry));
  // The entry lives on the heap, so this pointer stays valid when `routes_` grows.
  return RouteHandle(routes_.back().get());
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back({r->method, r->pattern, r->handlers.size()});
  return out;
}

Engine::Prepared Engine::Prepare(const Request& request) const {
  Prepared p;
  p.target = ParseTarget(request.target);
  p.body_limit = default_body_limit_;
  if (!p.target) return p;
  std::vector<std::string> segs = DecodedSegments(p.target->raw_path);
  p.match = router_.Find(request.method, segs);
  if (p.match.kind == MatchKind::kFound) {
    p.route = routes_[p.match.route_id].get();
    // The default is read per request, so changing it after a route was registered still affects
    // that route.
    p.body_limit = p.route->options.body_limit.value_or(default_body_limit_);
    const RouteOptions& o = p.route->options;
    // `offload` is asked only for inline routes, on the thread that calls Prepare, so it should be
    // quick and must not block.
    p.run_inline = o.run_inline && !(o.offload && o.offload());
    return p;
  }
  // Only a true not-found is considered: a path known under another method keeps its
  // method-not-allowed result. "/" is left out because its variant would be "//".
  if (p.match.kind == MatchKind::kNotFound && redirect_trailing_slash_ &&
      request.method != "CONNECT" && p.target->raw_path != "/") {
    std::string alt = SlashVariant(p.target->raw_path);
    // The variant must lead to a route for the same method, so a redirect never ends in a 404 from
    // the router. "//host/" gives "//host", which is refused here and falls to the plain 404.
    if (SafeRedirectPath(alt) &&
        router_.Find(request.method, DecodedSegments(alt)).kind == MatchKind::kFound) {
      p.redirect_slash = true;
    }
  }
  return p;
}

Response Engine::BadRequest() {
  Response r;
  r.status = 400;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body.emplace_back(std::string("400 Bad Request"));
  r.close = true;
  return r;
}

void Engine::WriteBodyTooLarge(Context& c, uint64_t limit) const {
  if (body_too_large_) {
    body_too_large_(c, limit);
    return;
  }
  c.String(413, "request body too large: the limit is " + std::to_string(limit) + " bytes");
}

Engine::Outcome Engine::Serve(const Request& request, Prepared prepared, BodySource& body) {
  Outcome out;
  if (!prepared.target) {
    out.response = BadRequest();
    return out;
  }
  Context c(*this, request, std::move(*prepared.target), body);
  c.route_ = prepared.route;
  c.params_ = std::move(prepared.match.params);
  c.chain_.reserve(middleware_.size() + (c.route_ ? c.route_->handlers.size() : 1));
  // The chain holds pointers into `middleware_` and the route's handlers, not copies. Adding
  // middleware while a request runs could move them and leave the chain dangling.
  for (const auto& m : middleware_) c.chain_.push_back(&m);

  int fallback = 0;
  std::string_view fallback_body;
  if (c.route_) {
    // Route handlers come after the engine-wide middleware, with group middleware already at the
    // front of the entry's list.
    for (const auto& h : c.route_->handlers) c.chain_.push_back(&h);
  } else if (prepared.match.kind == MatchKind::kMethodNotAllowed && handle_method_not_allowed_) {
    fallback = 405;
    fallback_body = kMethodNotAllowedBody;
    std::string allow;
    for (const auto& m : prepared.match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    c.response_.headers.Set("Allow", allow);
  } else if (prepared.redirect_slash) {
    c.chain_.push_back(&redirect_slash_);
  } else {
    fallback = 404;
    fallback_body = kNotFoundBody;
  }
  // Set before the chain runs so that middleware, such as an access logger, sees 404 or 405
  // instead of a default status. The body waits until the chain is done.
  if (fallback) c.response_.status = fallback;

  try {
    c.Next();
  } catch (const std::exception& e) {
    logging::Default().Error("handler failed",
                             {{"error", e.what()}, {"method", c.Method()}, {"path", c.Path()}});
    // An answer that has already been written is left alone, so the exception is then only logged.
    if (!c.Written()) c.AbortWithStatus(500);
  } catch (...) {
    logging::Default().Error(
        "handler failed",
        {{"error", "unknown exception"}, {"method", c.Method()}, {"path", c.Path()}});
    if (!c.Written()) c.AbortWithStatus(500);
  }
  // The default text is written only if the chain left the answer untouched. A middleware that
  // wrote a body or chose another status, such as a 204 for a preflight, keeps its own answer.
  if (fallback && !c.Written() && c.ResponseStatus() == fallback) {
    c.String(fallback, fallback_body);
  }
  out.upgrade = c.TakeWebSocketHandler();
  out.response = c.TakeResponse();
  return out;
}

Response Engine::Handle(Request request) {
  Prepared prepared = Prepare(request);
  if (!prepared.target) return BadRequest();
  StringBodySource body(request.body);
  // `request` and `body` are locals that outlive this call, so the chain can read from them
  // throughout.
  Outcome out = Serve(request, std::move(prepared), body);
  // There is no socket here, so the WebSocket handler is not run. The response is only marked as
  // upgraded with 101.
  if (out.upgrade) {
    out.response.upgraded = true;
    out.response.status = 101;
  }
  // A member of a local is not moved implicitly on return, so without std::move the response would
  // be copied.
  return std::move(out.response);
}

}  // namespace qv::http
