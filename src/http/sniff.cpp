// The sniffing table and its matchers; the order of the table is part of the behaviour (the
// first matching row wins, and the text check must stay last).
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace qv::http {
namespace {

using namespace std::string_view_literals;

// Guesses a content type from the first bytes of some data, at most kSniffLen of them.
// DetectContentType walks one ordered signature table, where each row's kind selects the matcher
// and decides whether leading white space is skipped; the first match wins. ExecutableContentType
// is a separate check for ELF and DOS/PE files and returns an empty string for other data. The
// matchers check lengths before they index, while the small integer readers rely on their callers
// for that.
enum class SigKind { kHtml, kMasked, kExact, kMp4, kText };

struct Sig {
  SigKind kind;
  std::string_view pattern;  // kHtml: upper-case tag; kMasked/kExact: bytes to match
  std::string_view mask;     // kMasked only, same length as pattern
  bool skip_ws;              // kMasked only: match after leading white space
  std::string_view type;
};

// The tag must be given in upper case, because MatchHtml folds only the data.
constexpr Sig Html(std::string_view tag) {
  return {SigKind::kHtml, tag, {}, false, "text/html; charset=utf-8"};
}
// Takes the mask before the pattern, the reverse of the field order in Sig.
constexpr Sig Masked(std::string_view mask, std::string_view pattern, std::string_view type,
                     bool skip_ws = false) {
  return {SigKind::kMasked, pattern, mask, skip_ws, type};
}
// Compared at the very first byte, with no allowance for leading white space.
constexpr Sig Exact(std::string_view sig, std::string_view type) {
  return {SigKind::kExact, sig, {}, false, type};
}

// The sv suffix keeps the zero bytes inside a pattern, which a plain C string would cut short.
// Some literals are split, as before "AIFF", because a hex escape swallows following hex digits
// and "\x00A" would be one character. A zero mask byte accepts any value but still requires the
// byte to exist, so a byte-order mark row with a four-byte pattern does not match three bytes of
// data.
constexpr std::array kSignatures = {
    Html("<!DOCTYPE HTML"), Html("<HTML"), Html("<HEAD"), Html("<SCRIPT"), Html("<IFRAME"),
    Html("<H1"), Html("<DIV"), Html("<FONT"), Html("<TABLE"), Html("<A"), Html("<STYLE"),
    Html("<TITLE"), Html("<B"), Html("<BODY"), Html("<BR"), Html("<P"), Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-"sv, "application/pdf"), Exact("%!PS-Adobe-"sv, "application/postscript"),

    // Byte-order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),

    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"), Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM"sv, "image/bmp"), Exact("GIF87a"sv, "image/gif"), Exact("GIF89a"sv, "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"), Exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    // Audio and video, in the order the matching rules prescribe.
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
    Sig{SigKind::kMp4, {}, {}, false, "video/mp4"}, Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // Fonts: Embedded OpenType has "LP" at offset 34.
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"), Exact("OTTO"sv, "font/otf"),
    Exact("ttcf"sv, "font/collection"), Exact("wOFF"sv, "font/woff"), Exact("wOF2"sv, "font/woff2"),

    // Archives. RAR uses the signatures RAR Labs defines (1.5-4.x and 5+).
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"), Exact("PK\x03\x04"sv, "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),

    Sig{SigKind::kText, {}, {}, false, "text/plain; charset=utf-8"},  // must stay last
};

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// IsBinaryByte is the "binary data byte" set of the sniffing rules.
bool IsBinaryByte(unsigned char b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so are bytes
  // from 0x80 up, so UTF-8 text passes as text.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The caller must supply at least four bytes. Going through unsigned char stops bytes of 0x80 and
// above from being sign-extended.
uint32_t BigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) |
         uint32_t{static_cast<unsigned char>(d[3])};
}

bool MatchHtml(std::string_view tag, std::string_view data) {
  // The extra byte is the terminator read after the loop, so a bare "<B" at the end of the data
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char db = static_cast<unsigned char>(data[i]);
    const unsigned char b = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 folds a lower-case letter: 'b' (0x62) becomes 'B' (0x42). It is done only
    // where the tag has a letter, since it would turn the '1' of "<H1" (0x31) into 0x11.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (db != b) return false;
  }
  // The tag must end with a tag-terminating byte.
  const char next = data[tag.size()];
  // This keeps "<br>" from matching the "<B" row, because the byte after the tag is 'r'.
  return next == ' ' || next == '>';
}

bool MatchMasked(const Sig& sig, std::string_view data) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    // Only the data is masked, so a pattern byte must be zero wherever its mask byte is zero, or
    // the row could never match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint64_t box_size = BigEndian32(data);
  // The whole first box must lie within the sniffed bytes, which also keeps the brand loop below
  // inside the data.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, and comparing three accepts "mp41" and "mp42" alike. With a box
  // size of 24 the offsets tried are 8, 16 and 20.
  for (uint64_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Reads from the most significant byte down, which in little-endian data is the last one. Bytes 02
// 00 give 2 as little-endian and 512 as big-endian. The caller guarantees that off + len stays
// within d, and len must not exceed 8.
uint64_t ReadUint(std::string_view d, std::size_t off, std::size_t len, bool little) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t idx = little ? off + len - 1 - i : off + i;
    v = (v << 8) | static_cast<unsigned char>(d[idx]);
  }
  return v;
}

std::string ElfType(std::string_view d) {
  // e_ident: class at 4 (1 = 32-bit, 2 = 64-bit), data at 5 (1 = little, 2 = big endian).
  if (d.size() < 20) return "application/x-elf";
  const bool is64 = d[4] == 2;
  // Any value but 2 is read as little-endian, just as any class but 2 is taken as 32-bit above.
  const bool little = d[5] != 2;
  const uint64_t type = ReadUint(d, 16, 2, little);
  constexpr uint64_t kExec = 2, kDyn = 3, kInterp = 3;
  if (type == kExec) return "application/x-executable";
  if (type != kDyn) return "application/x-elf";
  // A shared object with a program interpreter is a position-independent executable. Look for
  // PT_INTERP among the program headers that fall inside the sniffed bytes.
  const std::size_t phoff_at = is64 ? 32 : 28, phentsize_at = is64 ? 54 : 42;
  const std::size_t phnum_at = is64 ? 56 : 44;
  // The entry count is the furthest field read here, ending at byte 58 for 64-bit and 46 for
  // 32-bit files. Shorter data is reported as a shared library.
  if (d.size() >= phnum_at + 2) {
    const uint64_t phoff = ReadUint(d, phoff_at, is64 ? 8 : 4, little);
    const uint64_t entsize = ReadUint(d, phentsize_at, 2, little);
    const uint64_t count = ReadUint(d, phnum_at, 2, little);
    // entsize and count are 16-bit values, so with phoff capped at the data size the sum below
    // cannot overflow. With phoff 64 and entsize 56, the entries are looked for at 64, 120 and
    // 176.
    for (uint64_t i = 0; entsize >= 4 && i < count && phoff <= d.size(); ++i) {
      const uint64_t at = phoff + i * entsize;
      // Later entries lie further on, so the search can end here. An interpreter entry beyond the
      // sniffed bytes goes unseen and the file counts as a shared library.
      if (at + 4 > d.size()) break;
      if (ReadUint(d, at, 4, little) == kInterp) return "application/x-pie-executable";
    }
  }
  return "application/x-sharedlib";
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  // The HTML, XML and text rows look at this view; the other signatures are tied to the true start
  // of the data.
  const std::string_view trimmed = data.substr(first_non_ws);
  for (const Sig& sig : kSignatures) {
    bool matched = false;
    switch (sig.kind) {
      case SigKind::kHtml:
        matched = MatchHtml(sig.pattern, trimmed);
        break;
      case SigKind::kMasked:
        matched = MatchMasked(sig, sig.skip_ws ? trimmed : data);
        break;
      case SigKind::kExact:
        matched = data.starts_with(sig.pattern);
        break;
      case SigKind::kMp4:
        matched = MatchMp4(data);
        break;
      case SigKind::kText:
        // Holds unless a binary byte turns up, so empty data and data of white space alone come
        // out as plain text.
        matched = true;
        for (const char c : trimmed) {
          if (IsBinaryByte(static_cast<unsigned char>(c))) {
            matched = false;
            break;
          }
        }
        break;
    }
    if (matched) return std::string(sig.type);
  }
  // Reached when no signature fits and the text row has met a binary byte.
  return "application/octet-stream";
}

std::string ExecutableContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // The literal is split because 'E' is a hex digit and would otherwise become part of the escape.
  if (data.starts_with("\x7F"
                       "ELF"))
    return ElfType(data);
  // A DOS header is at least 28 bytes; e_lfanew at 0x3C points at the PE signature.
  if (data.starts_with("MZ") && data.size() >= 28) {
    // 0x40 is the end of the four-byte field at 0x3C, so the read below stays inside the data.
    if (data.size() >= 0x40) {
      const uint64_t pe = ReadUint(data, 0x3C, 4, true);
      // pe comes from the data and may be anything up to 32 bits. Adding 4 in 64 bits cannot wrap,
      // and the size test must come first because substr throws for a start past the end. A header
      // outside the sniffed bytes leaves the plain DOS type.
      if (pe + 4 <= data.size() && data.substr(pe, 4) == "PE\0\0"sv) {
        return "application/vnd.microsoft.portable-executable";
      }
    }
    return "application/x-dosexec";
  }
  return "";
}

}  // namespace qv::http
