// Fuzz target for multipart/form-data parsing: the boundary from a
// Content-Type value and the push parser fed a body in pieces.
//
// Input: one option byte, then the Content-Type value up to the first "\n",
// then the body. The option byte sets the in-memory file budget (0..255 bytes,
// so files spill to the temporary file) and seeds the split. The body is
// parsed twice with the same limits: whole, and fed in pieces of varying
// sizes. The two must agree (both fail with the same kind, or both give the
// same values and the same file contents), since the parser promises that the
// split never matters.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace {

using qv::http::Form;
using qv::http::MultipartError;

// TempDir is this process's directory for spilled parts, removed at exit.
const std::filesystem::path& TempDir() {
  static const std::filesystem::path* dir = [] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("qv-fuzz-multipart-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempDir(), ec);
    });
    return d;
  }();
  return *dir;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "whole and split parses differ: %s\n", what);
  std::abort();
}

// Contents reads every file of `form` back, in order, as name/filename/bytes.
std::string Contents(const Form& form) {
  std::string out;
  for (const auto& [name, files] : form.files) {
    for (const auto& f : files) {
      auto data = f.ReadAll();
      if (!data) Fail("a file part could not be read back");
      if (static_cast<int64_t>(data->size()) != f.size) Fail("file size and contents differ");
      out += name + "\n" + f.filename + "\n" + f.content_type + "\n" + *data + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t option = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    (void)qv::http::BoundaryFromContentType(rest);
    return 0;
  }
  const std::string_view content_type = rest.substr(0, nl);
  const std::string_view body = rest.substr(nl + 1);

  auto boundary = qv::http::BoundaryFromContentType(content_type);
  if (!boundary) return 0;
  if (boundary->empty() || boundary->size() > qv::http::kMaxBoundaryLength) std::abort();

  qv::http::MultipartOptions options;
  options.max_memory = option;
  options.temp_dir = TempDir();
  options.max_parts = 64;

  auto whole = qv::http::ParseMultipartForm(content_type, body, options);

  qv::http::MultipartParser parser(*boundary, options);
  std::expected<Form, MultipartError> split = std::unexpected(MultipartError{});
  uint32_t seed = option * 2654435761u + 1;
  size_t pos = 0;
  bool failed = false;
  while (pos < body.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 97;
    piece = std::min(piece, body.size() - pos);
    if (auto ok = parser.Feed(body.substr(pos, piece)); !ok) {
      split = std::unexpected(ok.error());
      failed = true;
      break;
    }
    pos += piece;
  }
  if (!failed) split = parser.Finish();

  if (whole.has_value() != split.has_value()) Fail("one failed, the other did not");
  if (!whole) {
    if (whole.error().kind != split.error().kind) Fail("the error kinds differ");
    if (whole.error().message.empty()) std::abort();
    return 0;
  }
  if (whole->values != split->values) Fail("the text values differ");
  if (Contents(*whole) != Contents(*split)) Fail("the files differ");
  return 0;
}
