// Segment-tree router with static > parameter > wildcard precedence.
#include "http/router.h"

#include "http/url.h"

namespace qv::http {

// Stores routes as a tree of path segments and finds the one for a method and path. Add walks the
// pattern from the root, creating missing nodes, and records the route id under its method at the
// final node. Find runs the recursive Match on the decoded segments, and when that fails it
// repeats the search for the other registered methods to tell a wrong method from an unknown path.
// A node has at most one parameter child and one wildcard child, whose names are kept in the
// parent.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> wildcard;
  std::string wildcard_name;
  std::map<std::string, size_t, std::less<>> routes;  // method -> route id
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying or moving a unique_ptr to Node needs the complete type, which
// the header only declares.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::expected<void, std::string> Router::Add(std::string_view method, std::string_view pattern,
                                             size_t route_id) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(std::string(method) + " " + std::string(pattern) + ": " +
                           std::string(why));
  };
  if (method.empty()) return fail("empty method");
  if (pattern.empty() || pattern.front() != '/') return fail("path must begin with '/'");
  std::vector<std::string_view> segs = SplitPath(pattern);
  Node* node = root_.get();
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) return fail("parameter without a name");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        // One parameter child serves all patterns through this node, so they must agree on its
        // name: after "/users/:id", the pattern "/users/:uid/posts" is refused.
        return fail("parameter :" + std::string(name) + " conflicts with :" + node->param_name);
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string_view name = seg.substr(1);
      if (name.empty()) return fail("wildcard without a name");
      if (i + 1 != segs.size()) return fail("a wildcard must be the last segment");
      if (!node->wildcard) {
        node->wildcard = std::make_unique<Node>();
        node->wildcard_name = std::string(name);
      } else if (node->wildcard_name != name) {
        return fail("wildcard *" + std::string(name) + " conflicts with *" + node->wildcard_name);
      }
      node = node->wildcard.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) {
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  // emplace leaves an existing entry untouched, so a duplicate is reported and the first route id
  // stays in force.
  if (!node->routes.emplace(std::string(method), route_id).second) {
    return fail("route already registered");
  }
  methods_.emplace(method);
  return {};
}

// Matches segs from index i downwards. On failure params is as the caller passed it, which lets
// the caller try its next alternative.
bool Router::Match(const Node& node, std::string_view method, const std::vector<std::string>& segs,
                   size_t i, Params& params, size_t& route_id) const {
  if (i == segs.size()) {
    auto it = node.routes.find(method);
    if (it == node.routes.end()) return false;
    route_id = it->second;
    return true;
  }
  const std::string& seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (Match(*it->second, method, segs, i + 1, params, route_id)) return true;
  }
  if (node.param && !seg.empty()) {
    params.push_back({node.param_name, seg});
    if (Match(*node.param, method, segs, i + 1, params, route_id)) return true;
    // Takes back the value pushed above before the wildcard is tried, otherwise a dead branch
    // would leave its parameter in the result.
    params.pop_back();
  }
  if (node.wildcard) {
    auto it = node.wildcard->routes.find(method);
    if (it != node.wildcard->routes.end()) {
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) {
        rest += '/';
        rest += segs[j];
      }
      params.push_back({node.wildcard_name, std::move(rest)});
      route_id = it->second;
      return true;
    }
  }
  return false;
}

RouteMatch Router::Find(std::string_view method, const std::vector<std::string>& segments) const {
  RouteMatch m;
  if (Match(*root_, method, segments, 0, m.params, m.route_id)) {
    m.kind = MatchKind::kFound;
    return m;
  }
  m.params.clear();
  // With only GET registered for a path, a POST to it gives allowed = {"GET"}. The set is ordered,
  // so the allowed methods come out sorted.
  for (const auto& other : methods_) {
    if (other == method) continue;
    Params scratch;
    size_t id = 0;
    if (Match(*root_, other, segments, 0, scratch, id)) m.allowed.push_back(other);
  }
  m.kind = m.allowed.empty() ? MatchKind::kNotFound : MatchKind::kMethodNotAllowed;
  return m;
}

}  // namespace qv::http
