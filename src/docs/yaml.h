// A YAML writer for JSON trees, for the API documents: block style, keys in the tree's order,
// texts in plain style when that cannot be misread and in double quotes (JSON escapes, which
// YAML shares) otherwise.
//
//   ToYAML({{"openapi", "3.1.0"}, {"tags", {"Auth"}}})  ==  "openapi: \"3.1.0\"\ntags:\n- Auth\n"
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qv::docs {

// ToYAML writes `value` as a YAML document that loads back to the same tree (integers and
// floating-point numbers keep their type; an empty object is "{}", an empty array "[]"). Never
// throws; invalid UTF-8 in texts is replaced by U+FFFD.
std::string ToYAML(const nlohmann::ordered_json& value);

}  // namespace qv::docs
