// Tests for content types by extension: the built-in table, letter case, unknown extensions,
// and taking the extension off a name.
#include "http/mime_types.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::http {
namespace {

TEST(HttpMimeTypesTest, TypeByExtension) {
  struct Row {
    const char* ext;
    std::string want;
  } rows[] = {
      {".png", "image/png"},
      {".PNG", "image/png"},
      {".HtMl", "text/html; charset=utf-8"},
      // The built-in entry wins over whatever the system's files say of the extension.
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {"", ""},
      {".no-such-extension-here", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ext);
    EXPECT_EQ(TypeByExtension(row.ext), row.want);
  }
}

TEST(HttpMimeTypesTest, ExtensionOf) {
  struct Row {
    const char* name;
    const char* want;
  } rows[] = {
      {"index.html", ".html"}, {"a/b.tar.gz", ".gz"}, {"dir.d/file", ""}, {"noext", ""},
      {".bashrc", ".bashrc"},  {"trailing.", "."},    {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExtensionOf(row.name), row.want);
  }
}

}  // namespace
}  // namespace qv::http
