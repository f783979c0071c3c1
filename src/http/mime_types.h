// Content types by file extension, for answers that serve files.
//
//   TypeByExtension(ExtensionOf("report.PDF"))  // "application/pdf"
#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// TypeByExtension gives the MIME type for a file extension with its dot (".html"), letter case
// ignored: first a built-in table (.avif .css .gif .htm .html .jpeg .jpg .js .json .mjs .pdf
// .png .svg .wasm .webp .xml), then the system's shared MIME database (globs2) when present,
// else its mime.types files; those never replace a built-in entry. Text types get
// "; charset=utf-8". "" when unknown. The system's files are read once, on the first call;
// safe to call from any thread.
std::string TypeByExtension(std::string_view ext);

// ExtensionOf is the final path element's suffix from its last '.', "" when it has none:
// ExtensionOf("a/b.tar.gz") == ".gz", ExtensionOf("dir.d/file") == "".
std::string_view ExtensionOf(std::string_view name);

}  // namespace qv::http
