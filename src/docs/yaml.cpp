// A block-style YAML writer for JSON trees.
#include "docs/yaml.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace qv::docs {
namespace {

using Json = nlohmann::ordered_json;

// PlainSafe tells whether `s` can stand unquoted and still load as the same text: a letter,
// "_" or "/" first, then letters, digits and "_./-" only, and no word that YAML reads as a
// boolean or null.
bool PlainSafe(std::string_view s) {
  if (s.empty()) return false;
  auto head_ok = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '/';
  };
  auto tail_ok = [&](char ch) {
    return head_ok(ch) || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
  };
  if (!head_ok(s[0])) return false;
  for (char ch : s.substr(1)) {
    if (!tail_ok(ch)) return false;
  }
  static constexpr std::array<std::string_view, 11> kReserved = {
      "true", "false", "null", "yes", "no", "on", "off", "y", "n", "nan", "inf"};
  const std::string lower = base::ToLower(s);
  for (std::string_view word : kReserved) {
    if (lower == word) return false;
  }
  return true;
}

std::string Text(std::string_view s) {
  if (PlainSafe(s)) return std::string(s);
  return base::DumpJSON(Json(std::string(s)));
}

bool Inline(const Json& v) { return !v.is_structured() || v.empty(); }

std::string Scalar(const Json& v) {
  if (v.is_string()) return Text(v.get_ref<const std::string&>());
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return base::DumpJSON(v);  // numbers, booleans, null
}

void Write(const Json& v, int indent, std::string& out);

// WriteItem writes one array item at `indent`: "- " followed by the item, a structured item's
// first line sharing the dash's line.
void WriteItem(const Json& item, int indent, std::string& out) {
  out.append(indent, ' ');
  out += "-";
  if (Inline(item)) {
    out += " " + Scalar(item) + "\n";
    return;
  }
  if (item.is_array()) {
    out += "\n";
    Write(item, indent + 2, out);
    return;
  }
  std::string nested;
  Write(item, indent + 2, nested);
  out += " ";
  out.append(nested, indent + 2, std::string::npos);  // drop the first line's indentation
}

void Write(const Json& v, int indent, std::string& out) {
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {
      out.append(indent, ' ');
      out += Text(key) + ":";
      if (Inline(child)) {
        out += " " + Scalar(child) + "\n";
      } else {
        out += "\n";
        // Array items under a key stay at the key's indentation, the usual YAML layout.
        Write(child, child.is_array() ? indent : indent + 2, out);
      }
    }
    return;
  }
  if (v.is_array()) {
    for (const auto& item : v) WriteItem(item, indent, out);
    return;
  }
  out.append(indent, ' ');
  out += Scalar(v) + "\n";
}

}  // namespace

std::string ToYAML(const Json& value) {
  std::string out;
  if (Inline(value)) return Scalar(value) + "\n";
  Write(value, 0, out);
  return out;
}

}  // namespace qv::docs
