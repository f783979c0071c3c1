// The YAML writer: block layout of maps and lists, plain and quoted texts, empty containers.
#include "docs/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::docs {
namespace {

using Json = nlohmann::ordered_json;

TEST(DocsOpenAPIYamlTest, Table) {
  struct Row {
    std::string name;
    Json value;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"flat map keeps order", Json{{"b", 1}, {"a", true}, {"c", nullptr}},
       "b: 1\na: true\nc: null\n"},
      {"plain and quoted texts",
       Json{{"title", "Quorvelane"},
            {"path", "/auth/login"},
            {"version", "3.1.0"},
            {"spaced", "a b"},
            {"yes", "yes"},
            {"colon", "a: b"},
            {"empty", ""}},
       "title: Quorvelane\npath: /auth/login\nversion: \"3.1.0\"\nspaced: \"a b\"\n"
       "\"yes\": \"yes\"\ncolon: \"a: b\"\nempty: \"\"\n"},
      {"keys that need quotes", Json{{"/users/{id}", 1}, {"200", 2}, {"$ref", "#/x"}},
       "\"/users/{id}\": 1\n\"200\": 2\n\"$ref\": \"#/x\"\n"},
      {"list under a key", Json{{"tags", {"Auth", "System"}}}, "tags:\n- Auth\n- System\n"},
      {"list of maps",
       Json{{"servers", Json::array({Json{{"url", "/api/v1"}, {"description", "canonical"}},
                                     Json{{"url", "/api"}}})}},
       "servers:\n- url: /api/v1\n  description: canonical\n- url: /api\n"},
      {"nested map", Json{{"info", Json{{"title", "T"}, {"meta", Json{{"k", 1.5}}}}}},
       "info:\n  title: T\n  meta:\n    k: 1.5\n"},
      {"empty containers", Json{{"o", Json::object()}, {"a", Json::array()}}, "o: {}\na: []\n"},
      {"list of lists", Json::array({Json::array({1, 2}), 3}), "-\n  - 1\n  - 2\n- 3\n"},
      {"escapes", Json{{"t", "line\nnext \"q\" <b>"}},
       "t: \"line\\nnext \\\"q\\\" \\u003cb\\u003e\"\n"},
      {"scalar document", Json("x y"), "\"x y\"\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ToYAML(r.value), r.want);
  }
}

TEST(DocsOpenAPIYamlTest, InvalidUTF8DoesNotThrow) {
  EXPECT_EQ(ToYAML(Json{{"k", std::string("a\xff")}}), "k: \"a\xEF\xBF\xBD\"\n");
}

}  // namespace
}  // namespace qv::docs
