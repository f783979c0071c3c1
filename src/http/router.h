// Method + path routing over a segment tree: static segments, ":name"
// parameters (one whole segment) and a trailing "*name" wildcard.
//
// Precedence at every segment: a static segment, then a parameter, then the
// wildcard, with backtracking, so "/admin/actions/pending" beats
// "/admin/actions/:id" while "/admin/actions/7" still reaches the parameter.
// Each method is matched on its own, as if every method had its own tree.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

struct Param {
  std::string key;
  std::string value;
};
using Params = std::vector<Param>;

enum class MatchKind { kFound, kMethodNotAllowed, kNotFound };

struct RouteMatch {
  MatchKind kind = MatchKind::kNotFound;
  size_t route_id = 0;               // valid when kFound
  Params params;                     // decoded values, in pattern order
  std::vector<std::string> allowed;  // methods that match the path (kMethodNotAllowed)
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Add registers `pattern` for `method` under `route_id`. The pattern begins
  // with "/"; a segment starting with ":" is a parameter, one starting with
  // "*" a wildcard and must be the last. Refused (with a reason): a malformed
  // pattern, a method+pattern already taken, and a parameter or wildcard whose
  // name differs from one already registered at the same place.
  [[nodiscard]] std::expected<void, std::string> Add(std::string_view method,
                                                     std::string_view pattern, size_t route_id);

  // Find matches decoded path segments (see SplitPath; "/" is {""}). A
  // parameter takes one non-empty segment; a wildcard takes the rest of the
  // path, at least one segment (possibly empty), and its value starts with
  // "/": "/static/*f" on "/static/a/b" gives f = "/a/b".
  RouteMatch Find(std::string_view method, const std::vector<std::string>& segments) const;

 private:
  struct Node;
  bool Match(const Node& node, std::string_view method, const std::vector<std::string>& segs,
             size_t i, Params& params, size_t& route_id) const;

  std::unique_ptr<Node> root_;
  std::set<std::string, std::less<>> methods_;
};

}  // namespace qv::http
