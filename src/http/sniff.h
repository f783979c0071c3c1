// Content-type sniffing: the WHATWG MIME sniffing rules over the first 512 bytes of a body, the
// same table and order as Go's net/http DetectContentType, plus a separate check for executable
// formats that those rules deliberately leave as "application/octet-stream".
//
//   DetectContentType("%PDF-1.7\n...") == "application/pdf"
//   DetectContentType("plain words") == "text/plain; charset=utf-8"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::http {

// kSniffLen is the number of leading bytes the sniffer looks at.
inline constexpr std::size_t kSniffLen = 512;

// DetectContentType returns the MIME type of `data` decided from data[0, 512) alone: HTML and
// XML openings (after leading white space), PDF, PostScript, UTF-16/UTF-8 byte-order marks, the
// image, audio, video, font and archive signatures, WebAssembly, MP4 "ftyp" boxes, then
// "text/plain; charset=utf-8" when no binary byte occurs and "application/octet-stream"
// otherwise. Always returns a valid type; never fails.
std::string DetectContentType(std::string_view data);

// ExecutableContentType recognises native executables and libraries by signature in
// data[0, 512), which DetectContentType reports as "application/octet-stream":
//   ELF executable            -> "application/x-executable"
//   ELF shared object with an interpreter (PIE) -> "application/x-pie-executable"
//   ELF shared object         -> "application/x-sharedlib"
//   other ELF (object, core)  -> "application/x-elf"
//   MZ header with a PE header -> "application/vnd.microsoft.portable-executable"
//   other MZ (DOS) executable -> "application/x-dosexec"
// Returns "" when `data` is none of these.
std::string ExecutableContentType(std::string_view data);

}  // namespace qv::http
