// The JSON writer rules and the depth-bounded reader.
#include "base/json.h"

#include <exception>

namespace qv::base {

namespace {

// EscapeForHTML rewrites "<", ">", "&", U+2028 and U+2029 as \u escapes. In
// JSON text these bytes can only stand inside strings, so a plain scan over the
// dumped text is exact.
std::string EscapeForHTML(std::string text) {
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0 && text.find("\xE2\x80") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <typename J>
std::string Dump(const J& value) {
  try {
    return EscapeForHTML(value.dump(-1, ' ', false, J::error_handler_t::replace));
  } catch (const std::exception&) {
    // Only allocation failure is left once invalid UTF-8 is replaced.
    return "null";
  }
}

// NestingTooDeep reports whether arrays and objects in `text` nest deeper than
// `max_depth`. Brackets inside strings do not count. The scan is flat, so even
// a text of a million "[" costs no stack.
bool NestingTooDeep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// ShortReason drops nlohmann's "[json.exception.parse_error.101] " prefix and the "; last read:
// '...'" part, which quotes the input read so far (a password, a key) and so must never reach an
// answer or a log line; what the parser expected instead stays.
std::string ShortReason(const char* what) {
  std::string_view w(what);
  if (!w.empty() && w.front() == '[') {
    size_t end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t quoted = w.find(kLastRead);
  if (quoted == std::string_view::npos) return std::string(w);
  std::string out(w.substr(0, quoted));
  // The quote ends at the last "'; expected " when the parser names what it expected.
  const size_t expected = w.rfind("'; expected ");
  if (expected != std::string_view::npos && expected >= quoted + kLastRead.size()) {
    out += w.substr(expected + 1);
  }
  return out;
}

}  // namespace

std::string DumpJSON(const nlohmann::ordered_json& value) { return Dump(value); }
std::string DumpJSON(const nlohmann::json& value) { return Dump(value); }

std::optional<nlohmann::ordered_json> ParseJSON(std::string_view text, std::string* error,
                                                int max_depth) {
  auto fail = [error](std::string reason) -> std::optional<nlohmann::ordered_json> {
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  if (NestingTooDeep(text, max_depth)) {
    return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(ShortReason(e.what()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qv::base
