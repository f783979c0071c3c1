// Tests for content-type sniffing: one row per signature family, the text/binary decision, the
// 512-byte window, and the executable check.
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::http {
namespace {

using namespace std::string_literals;

// `data` is a std::string because many rows contain NUL bytes, which a plain C string would cut
// short.
struct SniffRow {
  const char* name;
  std::string data;
  const char* want;
};

// Literals with NUL bytes carry the `s` suffix, which keeps their full length. Some are split in
// two because a hex escape takes in every hex digit that follows: "\x7F" directly before "ELF"
// would swallow the E.
TEST(HttpSniffTest, SignatureTable) {
  // Some rows depend on exact offsets. The eot row puts "LP" behind 34 filler bytes, at offset 34.
  // In the version-slot row the box is 0x10 = 16 bytes long and "mp42" fills bytes 12 to 15, the
  // version and not a brand, so it must not count as MP4.
  const SniffRow rows[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"html doctype", "<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"html lower after blanks", " \t\r\n<html><body>", "text/html; charset=utf-8"},
      {"html tag needs terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"html comment", "<!-- c -->", "text/html; charset=utf-8"},
      {"html p", "<P>para", "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 id3", "ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wav", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 brand only in version slot",
       "\x00\x00\x00\x10"
       "ftypqt  mp42"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
      {"eot", std::string(34, '\x01') + "LP" + "\x00\x01"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"text", "Just some words.\nAnd a second line\twith a tab.\n", "text/plain; charset=utf-8"},
      {"text with escape and form feed", "\x1B[1mbold\x0C", "text/plain; charset=utf-8"},
      {"vertical tab is binary", "a\x0Bz", "application/octet-stream"},
      {"nul is binary",
       "abc\x00"
       "def"s,
       "application/octet-stream"},
      {"elf is octet-stream",
       "\x7F"
       "ELF\x02\x01\x01\x00"s,
       "application/octet-stream"},
      {"binary signatures are not matched after blanks", " %PDF-1.4", "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DetectContentType(row.data), row.want);
  }
}

TEST(HttpSniffTest, LooksOnlyAtFirst512Bytes) {
  // A binary byte just past the window does not count; one just inside does.
  std::string text(512, 'a');
  // The NUL lands at index 512, the first byte outside the window.
  EXPECT_EQ(DetectContentType(text + '\x00'), "text/plain; charset=utf-8");
  // Index 511 is the last byte inside the window, so the same NUL now decides the result.
  text[511] = '\x00';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");
  // An MP4 box larger than the window cannot be confirmed.
  std::string mp4 =
      "\x00\x00\x02\x04"
      "ftypisom\x00\x00\x02\x00"s;
  // The size field 0x0204 declares a box of 516 bytes, four more than the window. The brand "mp4"
  // is then written at offset 516, where a look at the first 512 bytes cannot find it.
  mp4.resize(600, '\x00');
  mp4.replace(516, 3, "mp4");
  EXPECT_EQ(DetectContentType(mp4), "application/octet-stream");
}

// Builds just enough of a little-endian 64-bit ELF file to be classified: the header and two
// program headers in a block of zeros. Only the low byte of `type` is stored, so it has to stay
// below 256.
std::string Elf64(uint16_t type, bool with_interp) {
  std::string d(512, '\0');
  d.replace(0, 4,
            "\x7F"
            "ELF");
  d[4] = 2;  // 64-bit
  d[5] = 1;  // little endian
  d[16] = static_cast<char>(type);
  // The program headers follow directly after the 64-byte file header. At 56 bytes each, the
  // second starts at 64 + 56 = 120, and its type field comes first.
  d[32] = 64;                        // e_phoff
  d[54] = 56;                        // e_phentsize
  d[56] = 2;                         // e_phnum
  d[64] = 6;                         // PT_PHDR
  // The interpreter entry is the second one, so a check that stopped after the first would miss
  // it.
  d[64 + 56] = with_interp ? 3 : 1;  // PT_INTERP or PT_LOAD
  return d;
}

TEST(HttpSniffTest, ExecutableTypes) {
  std::string pe(128, '\0');
  pe.replace(0, 2, "MZ");
  // In a PE file the field at 0x3C gives the offset of the signature, here 0x40, which is where
  // the next line writes it.
  pe[0x3C] = 0x40;
  pe.replace(0x40, 4, "PE\0\0"s);
  // Types 2 and 1 are told apart by the header alone, but type 3 is used by both
  // position-independent programs and shared libraries, and the interpreter entry decides. The dos
  // row has 62 bytes, too few for the four-byte field at 0x3C, which would end at 64, so it stays
  // a plain DOS program.
  const SniffRow rows[] = {
      {"elf executable", Elf64(2, false), "application/x-executable"},
      {"elf pie", Elf64(3, true), "application/x-pie-executable"},
      {"elf shared library", Elf64(3, false), "application/x-sharedlib"},
      {"elf object", Elf64(1, false), "application/x-elf"},
      {"short elf",
       "\x7F"
       "ELF"s,
       "application/x-elf"},
      {"pe", pe, "application/vnd.microsoft.portable-executable"},
      {"dos", "MZ" + std::string(60, '\x01'), "application/x-dosexec"},
      {"too short for mz", "MZ hello", ""},
      {"pdf", "%PDF-1.4", ""},
      {"text", "hello world", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExecutableContentType(row.data), row.want);
  }
}

}  // namespace
}  // namespace qv::http
