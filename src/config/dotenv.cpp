// Parsing of .env text and loading it into the process environment.
#include "config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/text.h"

namespace qv::config {
namespace {

// Reads a .env file, parses all of it, and only then sets the variables that the environment
// lacks. LoadStartupDotenv tries two paths through LoadDotenv, which passes the file's text to a
// Parser. The parser goes through the text once with a shared cursor: each helper starts at `pos_`
// and leaves it just past what it consumed, so the order of the calls is the grammar. Failures
// travel up as std::expected texts. A carriage return counts as a blank, so lines ending in CRLF
// are accepted, while a newline does not, because it ends an entry.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Fixed ASCII ranges, so the locale has no influence. Digits pass here in any position; ParseEntry
// turns down a leading one.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

std::string LineError(int line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// Parser walks the text once; `line_` is the 1-based line of `pos_`.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    // Left in place, the mark would stand before the first name, where ReadName would stop at once
    // and the entry would fail.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);  // UTF-8 byte-order mark
  }

  std::expected<DotenvEntries, std::string> Run() {
    DotenvEntries entries;
    std::unordered_map<std::string, size_t> index;
    while (true) {
      SkipBlanks();
      if (AtEnd()) break;
      char c = text_[pos_];
      if (c == '\n') {
        Advance();
        continue;
      }
      if (c == '#') {
        SkipToLineEnd();
        continue;
      }
      auto entry = ParseEntry();
      if (!entry) return std::unexpected(entry.error());
      // The map remembers where each name stands in `entries`; entries.size() is the place a new
      // name is about to take, so it must be read before the push_back. A=1, B=2, A=3 ends as A=3,
      // B=2.
      auto [it, fresh] = index.try_emplace(entry->first, entries.size());
      if (fresh) {
        entries.push_back(std::move(*entry));
      } else {
        entries[it->second].second = std::move(entry->second);
      }
    }
    return entries;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }

  // Needed wherever the current character may be a newline, since otherwise later errors would
  // name too low a line. Code that knows it is not one moves `pos_` directly. Must not be called
  // at the end of the text.
  void Advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }

  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[pos_])) ++pos_;
  }

  // Stops on the newline without consuming it, so Run meets it next and counts the line.
  void SkipToLineEnd() {
    while (!AtEnd() && text_[pos_] != '\n') ++pos_;
  }

  std::expected<std::pair<std::string, std::string>, std::string> ParseEntry() {
    const int start_line = line_;
    std::string name = ReadName();
    // "export" is a prefix only when a blank follows: "export A=1" sets A, while "export=1" sets a
    // variable named export. "export = 1" fails, because no name follows the blank.
    if (name == "export" && !AtEnd() && IsBlank(text_[pos_])) {
      SkipBlanks();
      name = ReadName();
    }
    if (name.empty()) return std::unexpected(LineError(start_line, "expected a variable name"));
    if (name[0] >= '0' && name[0] <= '9') {
      return std::unexpected(LineError(start_line, "a variable name may not start with a digit"));
    }
    SkipBlanks();
    if (AtEnd() || text_[pos_] != '=') {
      return std::unexpected(LineError(start_line, "expected '=' after the variable name"));
    }
    ++pos_;
    // Remembered so that an unquoted value can be read again with its leading blanks. For "A= #
    // note" ReadUnquoted then sees the blank before "#" and gives ""; starting at the "#" it would
    // keep "# note" as the value.
    const size_t value_start = pos_;
    SkipBlanks();
    std::expected<std::string, std::string> value;
    if (!AtEnd() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
      value = text_[pos_] == '\'' ? ReadSingleQuoted(start_line) : ReadDoubleQuoted(start_line);
      if (value) {
        auto rest = CheckLineRest();
        if (!rest) return std::unexpected(rest.error());
      }
    } else {
      pos_ = value_start;
      value = ReadUnquoted();
    }
    if (!value) return std::unexpected(value.error());
    // LoadDotenv hands the value to setenv as a C string, which would end at the NUL and silently
    // lose the rest.
    if (value->find('\0') != std::string::npos) {
      return std::unexpected(LineError(start_line, "the value holds a NUL byte"));
    }
    return std::pair{std::move(name), std::move(*value)};
  }

  std::string ReadName() {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::expected<std::string, std::string> ReadSingleQuoted(int start_line) {
    ++pos_;  // opening quote
    std::string out;
    // Backslashes get no special treatment, so a single-quoted value cannot contain a single
    // quote.
    while (!AtEnd() && text_[pos_] != '\'') {
      out += text_[pos_];
      Advance();
    }
    if (AtEnd()) return std::unexpected(LineError(start_line, "unterminated single-quoted value"));
    ++pos_;  // closing quote
    return out;
  }

  std::expected<std::string, std::string> ReadDoubleQuoted(int start_line) {
    ++pos_;  // opening quote
    std::string out;
    while (!AtEnd()) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // A backslash that is the very last character has nothing to escape; it is added as it is,
      // and the loop then ends in the unterminated error.
      if (c == '\\' && pos_ + 1 < text_.size()) {
        char e = text_[pos_ + 1];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            out += e;
            break;
          default:
            out += '\\';
            out += e;
            break;
        }
        // Both characters are consumed as a pair, so an escaped quote does not close the value,
        // and two backslashes followed by n give one backslash and the letter n, not a newline.
        ++pos_;
        Advance();  // the escaped character may be a newline
        continue;
      }
      out += c;
      Advance();
    }
    return std::unexpected(LineError(start_line, "unterminated double-quoted value"));
  }

  // CheckLineRest accepts blanks and an optional "#" comment up to the end of
  // the line after a closing quote.
  std::expected<void, std::string> CheckLineRest() {
    SkipBlanks();
    if (AtEnd() || text_[pos_] == '\n') return {};
    if (text_[pos_] == '#') {
      SkipToLineEnd();
      return {};
    }
    // Uses the current line, not the entry's first, because the closing quote of a multi-line
    // value stands further down.
    return std::unexpected(LineError(line_, "unexpected text after the closing quote"));
  }

  std::string ReadUnquoted() {
    size_t start = pos_;
    SkipToLineEnd();
    std::string_view raw = text_.substr(start, pos_ - start);
    // Starts at 1 because the test looks at the character before. "a#b #c" is cut at index 4 and
    // trimmed to "a#b"; a "#" directly after "=" belongs to the value.
    for (size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        raw = raw.substr(0, i);
        break;
      }
    }
    return std::string(base::TrimSpace(raw));
  }

  // A view only: the text must outlive the parser.
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // The message is built before close, which may change errno.
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<DotenvEntries, std::string> ParseDotenv(std::string_view text) {
  // The cursor is never reset, so a Parser serves for one Run.
  return Parser(text).Run();
}

std::expected<void, std::string> LoadDotenv(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return std::unexpected(data.error());
  auto entries = ParseDotenv(*data);
  if (!entries) return std::unexpected(path + ": " + entries.error());
  for (const auto& [name, value] : *entries) {
    // With overwrite 0 a variable already present keeps its value and the call still succeeds. If
    // setenv fails, the variables set in earlier rounds stay set.
    if (::setenv(name.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return std::unexpected("setenv " + name + ": " + std::strerror(errno));
    }
  }
  return {};
}

std::string LoadStartupDotenv(const std::string& primary, const std::string& fallback) {
  // The error text is dropped here, so a missing and a malformed primary file look alike to the
  // caller; only the returned path tells which file was used.
  if (LoadDotenv(primary)) return primary;
  if (LoadDotenv(fallback)) return fallback;
  return "";
}

}  // namespace qv::config
