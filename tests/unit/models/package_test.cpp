// Tests of the package records: golden JSON with the omitempty rules, and reading JSON back.
#include "models/package.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::models {
namespace {

// Literal JSON goes through Parse into the FromJSON readers, and records go through ToJSON and
// DumpJSON into exact text. The readers return either a record or an error text, so tests check
// the result before using it. When text does not parse, Parse records a test failure and returns a
// null value; a typo in a refusal case therefore shows up instead of passing as the expected
// error.
nlohmann::ordered_json Parse(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : nlohmann::ordered_json();
}

TEST(ModelsPackageTest, EmptyOptionalFieldsLeaveNoKeyButUpdateAvailableStays) {
  Package p;
  p.Name = "jellyfin";
  // Hits is set to show a count in its place; the empty texts up to service_name are written as
  // well, while the optional fields after it vanish.
  p.Hits = 3;
  EXPECT_EQ(base::DumpJSON(p.ToJSON()),
            R"({"name":"jellyfin","label":"","description":"","lock_file":"","category":"",)"
            R"("hits":3,"status":"","service_type":"","service_name":"",)"
            R"("update_available":false})");
}

TEST(ModelsPackageTest, FullPackageGolden) {
  // The values are matched to members by position, so a member inserted or moved in Package shifts
  // every later value here.
  Package p{"jf",
            "Jellyfin",
            "Media <server>",
            "/var/lock/jf",
            "media",
            7,
            "installed",
            "systemd",
            "jellyfin.service",
            "github",
            "jellyfin/jellyfin",
            "https://github.com/jellyfin/jellyfin",
            "jellyfin",
            {"jellyfin", "--version"},
            "([0-9.]+)",
            "strict",
            {"/var/lib/jf"},
            {"jellyfin.service"},
            "10.8.0",
            "10.9.0",
            true,
            "2026-12-19T09:15:00Z",
            "https://x/r",
            "rate limited"};
  // The version_regex piece uses the raw string delimiter j because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(base::DumpJSON(p.ToJSON()),
            R"({"name":"jf","label":"Jellyfin","description":"Media \u003cserver\u003e",)"
            R"("lock_file":"/var/lock/jf","category":"media","hits":7,"status":"installed",)"
            R"("service_type":"systemd","service_name":"jellyfin.service",)"
            R"("update_source":"github","update_repo":"jellyfin/jellyfin",)"
            R"("update_repo_url":"https://github.com/jellyfin/jellyfin",)"
            R"("update_package":"jellyfin","version_command":["jellyfin","--version"],)"
            R"j("version_regex":"([0-9.]+)","sandbox_profile":"strict",)j"
            R"("sandbox_rw_paths":["/var/lib/jf"],"sandbox_service_units":["jellyfin.service"],)"
            R"("installed_version":"10.8.0","latest_version":"10.9.0","update_available":true,)"
            R"("update_checked_at":"2026-12-19T09:15:00Z","update_url":"https://x/r",)"
            R"("update_error":"rate limited"})");
  // Reading the written form gives the same record back.
  auto back = PackageFromJSON(p.ToJSON());
  ASSERT_TRUE(back) << back.error();
  // The two records are compared through their written form, so a key lost or altered in reading
  // shows as a difference.
  EXPECT_EQ(base::DumpJSON(back->ToJSON()), base::DumpJSON(p.ToJSON()));
}

TEST(ModelsPackageTest, ReadingFillsOnlyPresentKeys) {
  // Unknown keys are passed over whatever their depth, and a null label counts as absent, leaving
  // the member at its default.
  auto p = PackageFromJSON(
      Parse(R"({"name":"x","hits":2,"unknown":{"deep":[1,2]},"label":null,"version_command":["a"],)"
            R"("update_available":true})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->Name, "x");
  EXPECT_EQ(p->Hits, 2);
  EXPECT_EQ(p->Label, "");
  EXPECT_EQ(p->VersionCommand, std::vector<std::string>{"a"});
  EXPECT_TRUE(p->UpdateAvailable);
  EXPECT_EQ(p->Status, "");
}

TEST(ModelsPackageTest, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    const char* json;
  };
  // No value is converted to fit: "3" is not taken as a count, and 1500.5 is not rounded.
  // 18446744073709551615 is 2^64 - 1, above the int64 maximum of 9223372036854775807, and is
  // refused rather than wrapped.
  const Case cases[] = {
      {"text for a count", R"({"hits":"3"})"},
      {"fractional count", R"({"hits":1500.5})"},
      {"count beyond int64", R"({"hits":18446744073709551615})"},
      {"number for a text", R"({"name":5})"},
      {"text for a flag", R"({"update_available":"yes"})"},
      {"list holding a number", R"({"version_command":["a",1]})"},
      {"text for a list", R"({"sandbox_rw_paths":"/x"})"},
      {"not an object", R"(["name"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PackageFromJSON(Parse(c.json));
    EXPECT_FALSE(p.has_value());
  }
  auto bad = PackageFromJSON(Parse(R"({"hits":"3"})"));
  ASSERT_FALSE(bad);
  // The error text has to name the offending key, so that a reader can find it in a large record.
  EXPECT_NE(bad.error().find("hits"), std::string::npos);
}

TEST(ModelsPackageAutomationTest, AllFieldsOmitEmpty) {
  // Unlike Package, this record has no key that is written when empty, so a default one gives an
  // empty object.
  EXPECT_EQ(base::DumpJSON(PackageAutomation{}.ToJSON()), "{}");
  auto a = PackageAutomationFromJSON(
      Parse(R"({"update_source":"apt","update_package":"nginx","sandbox_service_units":["n"],)"
            R"("name":"ignored"})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(base::DumpJSON(a->ToJSON()),
            R"({"update_source":"apt","update_package":"nginx","sandbox_service_units":["n"]})");
  EXPECT_FALSE(PackageAutomationFromJSON(Parse(R"({"version_regex":[]})")));
  // Null is accepted for a label inside a package, but not in place of the whole object.
  EXPECT_FALSE(PackageAutomationFromJSON(Parse("null")));
}

}  // namespace
}  // namespace qv::models
