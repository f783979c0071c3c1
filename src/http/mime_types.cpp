// The extension-to-type table: the built-in entries, then the shared MIME database or the
// mime.types files, read once on first use.
#include "http/mime_types.h"

#include <fstream>
#include <map>
#include <vector>

#include "base/text.h"

namespace qv::http {
namespace {

// A type that already carries a parameter is left alone, so an existing charset is not doubled:
// "text/plain" gains one, "text/plain; charset=x" stays.
std::string WithTextCharset(std::string type) {
  if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::map<std::string, std::string> LoadMimeTypes() {
  std::map<std::string, std::string> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The shared MIME database when present (first entry per extension wins; the built-in table
  // before all), else the mime.types files. Entries never replace the built-in table.
  for (const char* globs : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) {
    std::ifstream in(globs);
    // The first database that opens is the only one used, because the function returns after
    // reading it.
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      // weight:type:glob[:flags]
      const auto c1 = line.find(':');
      const auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
      // One test covers both missing colons, since a missing first one is passed on as c2.
      if (c2 == std::string::npos) continue;
      const auto c3 = line.find(':', c2 + 1);
      const std::string type = line.substr(c1 + 1, c2 - c1 - 1);
      // For "50:application/zip:*.zip" c1 is 2 and c2 is 18, giving a type of 15 characters and
      // the glob "*.zip". Without a third colon the glob runs to the end of the line.
      const std::string glob = line.substr(c2 + 1, c3 == std::string::npos ? c3 : c3 - c2 - 1);
      if (!glob.starts_with("*.") || type.empty()) continue;
      const std::string ext = glob.substr(1);
      // Lookups compare whole extensions, so a suffix that still holds a wildcard could not match
      // as intended.
      if (ext.find_first_of("?*[") != std::string::npos) continue;
      // emplace leaves an existing key as it is; the precedence of built-in and earlier entries
      // rests on this.
      types.emplace(base::ToLower(ext), WithTextCharset(type));
    }
    return types;
  }
  // Unlike the databases above, these files are all read, and an earlier one wins for an extension
  // they share. One that cannot be opened yields no lines.
  for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string_view> fields = base::SplitFields(line, " \t");
      // A type listed without extensions has one field and adds nothing; the size test also keeps
      // fields[0] from being read on a blank line.
      if (fields.size() <= 1 || fields[0].front() == '#') continue;
      // A '#' field ends the list, so "text/x-a a b # note" adds ".a" and ".b".
      for (std::size_t k = 1; k < fields.size() && fields[k].front() != '#'; ++k) {
        types.emplace("." + base::ToLower(fields[k]), WithTextCharset(std::string(fields[0])));
      }
    }
  }
  return types;
}

}  // namespace

// Scanning back from the end stops at the first '/' or '.', so a dot in a directory name is not
// reached. ".profile" comes back whole and "name." gives ".". The result points into `name` and
// must not outlive it.
std::string_view ExtensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  // The language runs this initialisation once even when several threads arrive together; later
  // changes to the system's files are not picked up.
  static const std::map<std::string, std::string> types = LoadMimeTypes();
  if (ext.empty()) return "";
  // Keys are stored in lower case with their dot, so ".PDF" is found but "pdf" is not.
  auto it = types.find(base::ToLower(ext));
  return it == types.end() ? "" : it->second;
}

}  // namespace qv::http
