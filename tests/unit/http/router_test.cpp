// Router precedence (static > parameter > wildcard, with backtracking),
// wildcard values, method-not-allowed and refused registrations.
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace qv::http {
namespace {

// Copies each piece that SplitPath yields into an owned string, so the result does not depend on
// the views it was built from.
std::vector<std::string> Segs(std::string_view path) {
  std::vector<std::string> out;
  for (auto s : SplitPath(path)) out.emplace_back(s);
  return out;
}

// Joins the pairs in the order the match reports them, so a test that compares this text also
// checks their order. The comma goes in front of each pair but the first, because only then is
// `out` still empty: id=7 and path=/x/y become "id=7,path=/x/y".
std::string ParamText(const Params& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : ",") + p.key + "=" + p.value;
  return out;
}

class HttpRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The position in this array is the route id that the tests expect, so a pattern inserted in
    // the middle shifts the ids of those after it.
    const char* patterns[] = {
        "/admin/actions/pending",      // 0
        "/admin/actions/:id",          // 1
        "/admin/actions/:id/approve",  // 2
        "/public/swagger/*any",        // 3
        "/users/:id/files/*path",      // 4
        "/",                           // 5
        "/a/b/",                       // 6
        "/mixed/:p/static",            // 7
        "/mixed/lit/other",            // 8
    };
    for (size_t i = 0; i < std::size(patterns); ++i) {
      ASSERT_TRUE(router_.Add("GET", patterns[i], i).has_value()) << patterns[i];
    }
    // The POST twin of route 2 has an id far outside 0 to 8, so an answer taken from the wrong
    // method cannot pass for the right one.
    ASSERT_TRUE(router_.Add("POST", "/admin/actions/:id/approve", 100).has_value());
  }
  Router router_;
};

TEST_F(HttpRouterTest, PrecedenceAndWildcardTable) {
  struct Row {
    const char* name;
    const char* path;
    MatchKind kind;
    // Compared only in rows that expect kFound. The 0 in the other rows is a filler, although it
    // is also the id of a real route.
    size_t id;
    const char* params;
  };
  const Row rows[] = {
      {"static beats param", "/admin/actions/pending", MatchKind::kFound, 0, ""},
      {"param takes the rest", "/admin/actions/42", MatchKind::kFound, 1, "id=42"},
      {"deeper param route", "/admin/actions/42/approve", MatchKind::kFound, 2, "id=42"},
      {"static segment used as a param further down", "/admin/actions/pending/approve",
       MatchKind::kFound, 2, "id=pending"},
      {"wildcard with a file", "/public/swagger/index.html", MatchKind::kFound, 3,
       "any=/index.html"},
      {"wildcard on the bare slash", "/public/swagger/", MatchKind::kFound, 3, "any=/"},
      {"wildcard over several segments", "/public/swagger/a/b/c.js", MatchKind::kFound, 3,
       "any=/a/b/c.js"},
      {"wildcard needs its slash", "/public/swagger", MatchKind::kNotFound, 0, ""},
      {"param then wildcard", "/users/7/files/x/y", MatchKind::kFound, 4, "id=7,path=/x/y"},
      {"root", "/", MatchKind::kFound, 5, ""},
      {"trailing slash is significant", "/a/b/", MatchKind::kFound, 6, ""},
      {"no trailing slash, no match", "/a/b", MatchKind::kNotFound, 0, ""},
      {"empty segment is no param", "/admin/actions/", MatchKind::kNotFound, 0, ""},
      {"backtrack from a static dead end into the param", "/mixed/lit/static", MatchKind::kFound, 7,
       "p=lit"},
      {"static branch still wins where it matches", "/mixed/lit/other", MatchKind::kFound, 8, ""},
      {"unknown", "/nope", MatchKind::kNotFound, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The segments are a temporary that is gone after this statement, while `m.params` is read
    // further down, so a match may not refer back to them.
    RouteMatch m = router_.Find("GET", Segs(r.path));
    EXPECT_EQ(m.kind, r.kind);
    if (r.kind == MatchKind::kFound) {
      EXPECT_EQ(m.route_id, r.id);
      EXPECT_EQ(ParamText(m.params), r.params);
    }
  }
}

TEST_F(HttpRouterTest, MethodNotAllowedIsDistinctFromNotFound) {
  RouteMatch post = router_.Find("POST", Segs("/admin/actions/9/approve"));
  EXPECT_EQ(post.kind, MatchKind::kFound);
  EXPECT_EQ(post.route_id, 100u);

  // The path exists but not for DELETE. The comparison is between vectors, so the allowed methods
  // must come in exactly this order.
  RouteMatch del = router_.Find("DELETE", Segs("/admin/actions/9/approve"));
  EXPECT_EQ(del.kind, MatchKind::kMethodNotAllowed);
  EXPECT_EQ(del.allowed, (std::vector<std::string>{"GET", "POST"}));

  // A path that no method knows must not be reported as a wrong method, and it leaves the allowed
  // list empty.
  RouteMatch none = router_.Find("DELETE", Segs("/nowhere"));
  EXPECT_EQ(none.kind, MatchKind::kNotFound);
  EXPECT_TRUE(none.allowed.empty());
}

TEST_F(HttpRouterTest, MethodsAreMatchedOnTheirOwn) {
  // GET has only the parameter route here; the static route exists for POST.
  Router r;
  ASSERT_TRUE(r.Add("GET", "/x/:id", 1).has_value());
  ASSERT_TRUE(r.Add("POST", "/x/new", 2).has_value());
  // /x/new fits the static POST route, but a static segment of another method must not shadow the
  // GET parameter. The answer is route 1 with id=new, neither route 2 nor kMethodNotAllowed.
  RouteMatch m = r.Find("GET", Segs("/x/new"));
  EXPECT_EQ(m.kind, MatchKind::kFound);
  EXPECT_EQ(m.route_id, 1u);
  EXPECT_EQ(ParamText(m.params), "id=new");
}

TEST(HttpRouterRegistrationTest, RefusesBadAndConflictingPatterns) {
  Router r;
  // The first two rows of the table clash with this route; the other rows are refused for their
  // own form.
  ASSERT_TRUE(r.Add("GET", "/items/:id", 1).has_value());
  struct Row {
    const char* name;
    const char* method;
    const char* pattern;
  };
  const Row rows[] = {
      {"duplicate", "GET", "/items/:id"},
      {"other parameter name at the same place", "GET", "/items/:name/x"},
      {"no leading slash", "GET", "items"},
      {"empty parameter name", "GET", "/a/:"},
      {"wildcard not last", "GET", "/a/*rest/b"},
      {"empty method", "", "/b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(r.Add(row.method, row.pattern, 9).has_value());
  }
  // Runs after all the refusals on the same router, so it also shows that they did not stop a
  // valid registration.
  EXPECT_TRUE(r.Add("POST", "/items/:id", 2).has_value()) << "same pattern, other method";
}

}  // namespace
}  // namespace qv::http
