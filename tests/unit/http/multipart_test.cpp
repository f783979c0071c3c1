// Tests for the multipart/form-data parser: boundaries from Content-Type, bodies split at every
// offset, CRLF exactness, limits, spilling to a private temporary file and its removal.
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_support.h"

namespace qv::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ReferenceBody spells this text out by hand in its near-boundaries, so the two must change
// together.
constexpr const char* kBoundary = "XyZ-boundary_42";

// Frames each part as a delimiter line, the part and a CRLF, then adds the closing line. That CRLF
// belongs to the next delimiter and not to the content, so a part ending in "b\r\n" must read back
// with its own CRLF intact. With no parts only the closing line and the epilogue remain.
std::string Body(const std::vector<std::string>& parts, std::string_view epilogue = "") {
  std::string body;
  for (const auto& p : parts) body += "--"s + kBoundary + "\r\n" + p + "\r\n";
  body += "--"s + kBoundary + "--\r\n";
  body += epilogue;
  return body;
}

// The blank line ends the headers. The name is pasted between the quotes unescaped, so a quote or
// backslash in it reaches the parser as raw header text.
std::string Field(std::string_view name, std::string_view value) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value);
}

// The filename goes in raw as well, so path separators in it reach the parser as they are. Content
// may hold NUL bytes, since it is appended by length.
std::string FilePart(std::string_view name, std::string_view filename, std::string_view type,
                     std::string_view content) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" +
         std::string(content);
}

// Feeds the chunks in order to a fresh parser and returns the first error, whether it comes from
// Feed or from Finish. Callers therefore can't tell which of the two failed; tests that care drive
// a MultipartParser themselves. The chunks are views, so the strings behind them must live until
// the call returns.
std::expected<Form, MultipartError> ParseChunks(const std::vector<std::string_view>& chunks,
                                                MultipartOptions options = {}) {
  MultipartParser parser(kBoundary, std::move(options));
  for (auto c : chunks) {
    if (auto st = parser.Feed(c); !st) return std::unexpected(st.error());
  }
  return parser.Finish();
}

using qv::testing::TempDir;

// EntryCount is the number of entries in `dir`.
std::size_t EntryCount(const TempDir& dir) {
  // A default-constructed iterator is the end of a directory, so the distance is the entry count.
  // Subdirectories are counted but not entered.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(HttpMultipartBoundaryTest, FromContentType) {
  struct Row {
    const char* name;
    std::string content_type;
    std::string want;  // "" when refused
    // Compared only when want is empty; the accepted rows fill it with {} and it is not looked at.
    MultipartErrorKind kind;
  };
  const Row rows[] = {
      {"plain", "multipart/form-data; boundary=abc123", "abc123", {}},
      {"quoted with specials", "multipart/form-data; boundary=\"a b:c?d\"", "a b:c?d", {}},
      {"case and blanks", "Multipart/Form-Data ;  BOUNDARY = xyz ; charset=utf-8", "xyz", {}},
      {"missing", "multipart/form-data", "", MultipartErrorKind::kNoBoundary},
      {"empty", "multipart/form-data; boundary=\"\"", "", MultipartErrorKind::kNoBoundary},
      {"70 bytes",
       "multipart/form-data; boundary=" + std::string(70, 'b'),
       std::string(70, 'b'),
       {}},
      {"71 bytes", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       MultipartErrorKind::kNoBoundary},
      {"trailing space", "multipart/form-data; boundary=\"abc \"", "",
       MultipartErrorKind::kNoBoundary},
      {"bad character", "multipart/form-data; boundary=\"a\\\"b\"", "",
       MultipartErrorKind::kNoBoundary},
      {"other type", "application/json", "", MultipartErrorKind::kNotMultipart},
      {"mixed", "multipart/mixed; boundary=abc", "", MultipartErrorKind::kNotMultipart},
      {"empty header", "", "", MultipartErrorKind::kNotMultipart},
      {"duplicate parameter", "multipart/form-data; boundary=a; boundary=b", "",
       MultipartErrorKind::kNotMultipart},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = BoundaryFromContentType(row.content_type);
    // An empty want can stand for refusal because an empty boundary is itself refused, as the
    // "empty" row checks.
    if (row.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind, row.kind);
      EXPECT_FALSE(got.error().message.empty());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, row.want);
    }
  }
}

// The reference body: preamble, fields, files, CRLFs and near-boundaries inside content.
std::string ReferenceBody() {
  // Each piece begins like a delimiter and then departs from it: one lacks the last character, one
  // has the whole boundary with an x after it, one is a lone dash. The final CR is followed by the
  // CRLF that Body adds, so the parser sees "\r\r\n--" and must give back the first CR as content
  // while keeping the rest as the delimiter.
  const std::string tricky =
      "line1\r\nline2\r\n\r\n--XyZ-boundary_4 almost\r\n--XyZ-boundary_42x"
      "\r\n-\r\n\r";
  // The preamble holds the boundary followed by text, and the epilogue holds it followed by a CRLF
  // after the closing line; neither may start a part. The binary part uses the s suffix because a
  // plain literal converted to a string would end at its NUL byte.
  return "This is the preamble.\r\n--XyZ-boundary_42 is not a boundary when text follows\r\n" +
         Body({Field("title", "Hello, world"), Field("title", ""), Field("multi", "a\r\nb\r\n"),
               FilePart("upload", "dir/notes.txt", "text/plain", tricky),
               FilePart("upload", "empty.bin", "application/octet-stream", ""),
               "Content-Disposition: form-data; name=\"bin\"; filename=\"b.dat\"\r\n\r\n"s +
                   "\x00\xFF\r\n"s},
              "epilogue --XyZ-boundary_42\r\n ignored");
}

// An ASSERT in here leaves only this helper, so the calling test carries on after a failure.
// Callers must check that the parse succeeded before they dereference the form.
void ExpectReferenceForm(const Form& form) {
  ASSERT_EQ(form.values.size(), 2u);
  // A repeated field keeps its values in body order, and an empty value still counts as one.
  EXPECT_EQ(form.values.at("title"), (std::vector<std::string>{"Hello, world", ""}));
  EXPECT_EQ(form.values.at("multi"), (std::vector<std::string>{"a\r\nb\r\n"}));
  ASSERT_EQ(form.files.size(), 2u);
  const auto& uploads = form.files.at("upload");
  ASSERT_EQ(uploads.size(), 2u);
  // The body sent "dir/notes.txt"; only the last path element is kept.
  EXPECT_EQ(uploads[0].filename, "notes.txt");
  EXPECT_EQ(uploads[0].content_type, "text/plain");
  EXPECT_EQ(uploads[0].headers.Get("content-type"), "text/plain");
  EXPECT_EQ(uploads[0].ReadAll().value(),
            "line1\r\nline2\r\n\r\n--XyZ-boundary_4 almost\r\n--XyZ-boundary_42x\r\n-\r\n\r");
  EXPECT_EQ(uploads[1].filename, "empty.bin");
  EXPECT_EQ(uploads[1].size, 0);
  EXPECT_EQ(uploads[1].ReadAll().value(), "");
  const FileHeader* bin = form.File("bin");
  ASSERT_NE(bin, nullptr);
  // A part without a Content-Type header reports an empty type; no default is filled in.
  EXPECT_EQ(bin->content_type, "");
  EXPECT_EQ(bin->ReadAll().value(), "\x00\xFF\r\n"s);
}

TEST(HttpMultipartParseTest, WholeBody) {
  auto form = ParseChunks({ReferenceBody()});
  ASSERT_TRUE(form.has_value()) << form.error().message;
  ExpectReferenceForm(*form);
  // The field was sent twice, and Value returns the first of the two.
  EXPECT_EQ(*form->Value("title"), "Hello, world");
  EXPECT_EQ(form->Value("absent"), nullptr);
}

TEST(HttpMultipartParseTest, EverySplitOfTwoReads) {
  const std::string body = ReferenceBody();
  // The upper bound is inclusive, so the first and last rounds pass an empty chunk on one side. In
  // between, the cut falls inside each delimiter, header and CRLF in turn, and the parser has to
  // carry a half-seen match over to the next Feed.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    const std::string_view v(body);
    auto form = ParseChunks({v.substr(0, split), v.substr(split)});
    ASSERT_TRUE(form.has_value()) << form.error().message;
    ExpectReferenceForm(*form);
  }
}

TEST(HttpMultipartParseTest, OneByteAtATime) {
  const std::string body = ReferenceBody();
  MultipartParser parser(kBoundary);
  // The view points at the loop variable, whose value is replaced on the next round. Whatever the
  // parser holds back between calls must therefore be its own copy.
  for (char c : body) ASSERT_TRUE(parser.Feed(std::string_view(&c, 1)).has_value());
  // The closing delimiter is what completes the parse, so this holds before Finish is called.
  EXPECT_TRUE(parser.Done());
  auto form = parser.Finish();
  ASSERT_TRUE(form.has_value()) << form.error().message;
  ExpectReferenceForm(*form);
}

TEST(HttpMultipartParseTest, EverySplitWithSpilledFiles) {
  // With no file memory, every file goes to the temporary file; splits must not change content.
  TempDir dir("multipart");
  const std::string body = ReferenceBody();
  // Offsets go up by seven, so this run samples the splits; the in-memory test above takes each
  // one.
  for (std::size_t split = 0; split <= body.size(); split += 7) {
    SCOPED_TRACE("split at " + std::to_string(split));
    const std::string_view v(body);
    auto form = ParseChunks({v.substr(0, split), v.substr(split)},
                            {.max_memory = 0, .temp_dir = dir.path()});
    ASSERT_TRUE(form.has_value()) << form.error().message;
    // Guards the test itself: if the file had stayed in memory, the content checks would pass
    // without touching the disk.
    EXPECT_FALSE(form->files.at("upload")[0].InMemory());
    ExpectReferenceForm(*form);
  }
  // Each form died at the end of its round and took its temporary file along. TempDir is still
  // alive here, so an empty directory is not its doing.
  EXPECT_EQ(EntryCount(dir), 0u);
}

// Six parts go in and two values come out. A part is dropped when its disposition is absent or is
// not form-data, or when its name is empty, and the parse still succeeds. An empty filename makes
// the part a plain value instead of a file. The part that starts with CRLF has an empty header
// block.
TEST(HttpMultipartParseTest, PartsWithoutNameAreSkipped) {
  const std::string body =
      Body({"Content-Type: text/plain\r\n\r\nno disposition",
            "Content-Disposition: attachment; name=\"x\"\r\n\r\nnot form-data",
            "Content-Disposition: form-data; name=\"\"\r\n\r\nempty name",
            "Content-Disposition: form-data; name=bare; filename=\"\"\r\n\r\nvalue, not file",
            "\r\nno headers at all", Field("kept", "yes")});
  auto form = ParseChunks({body});
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->values.size(), 2u);
  EXPECT_EQ(*form->Value("bare"), "value, not file");
  EXPECT_EQ(*form->Value("kept"), "yes");
  EXPECT_TRUE(form->files.empty());
}

TEST(HttpMultipartParseTest, DispositionParameters) {
  const std::string body = Body({
      "Content-Disposition: form-data; name=\"f1\"; filename=\"C:\\dir\\a.txt\"\r\n\r\n1",
      "Content-Disposition: form-data; name=\"f2\"; filename=\"q\\\"uote.txt\"\r\n\r\n2",
      "Content-Disposition: form-data; name=\"f3\"; filename=\"x.txt\"; "
      "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\n3",
      "Content-Disposition: form-data; name=\"f4\"; filename=\"../../etc/passwd\"\r\n\r\n4",
      "content-disposition:form-data;name=f5;filename=plain.bin\r\n\r\n5",
  });
  auto form = ParseChunks({body});
  ASSERT_TRUE(form.has_value()) << form.error().message;
  // A backslash before an ordinary letter is kept, and it does not separate path elements, so the
  // whole name survives.
  EXPECT_EQ(form->File("f1")->filename, "C:\\dir\\a.txt");
  // Before a quote the backslash is an escape and is removed.
  EXPECT_EQ(form->File("f2")->filename, "q\"uote.txt");
  // The extended parameter wins over the plain one, and its percent escapes are decoded to UTF-8
  // bytes.
  EXPECT_EQ(form->File("f3")->filename, "\xE2\x82\xAC rates.txt");
  // The directory steps are cut off, which leaves just the last element.
  EXPECT_EQ(form->File("f4")->filename, "passwd");
  EXPECT_EQ(form->File("f5")->filename, "plain.bin");
}

TEST(HttpMultipartParseTest, FoldedHeaderAndPadding) {
  // Transport padding after the boundary and an obsolete folded header line are accepted.
  const std::string body = "--"s + kBoundary + " \t\r\n" +
                           "Content-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--" +
                           kBoundary + "--";
  auto form = ParseChunks({body});
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(*form->Value("a"), "v");
}

TEST(HttpMultipartParseTest, EmptyFormAndNoParts) {
  // A closing line with no opening delimiter before it is a valid form without parts, while a body
  // of zero bytes is an error in the Errors test.
  auto empty = ParseChunks({"--"s + kBoundary + "--\r\n"});
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->values.empty());
  EXPECT_TRUE(empty->files.empty());
}

TEST(HttpMultipartErrorTest, Errors) {
  // Rows cut this text with rfind at the closing delimiter. What is left still ends in the CRLF
  // after the first part, so a different delimiter line can be attached there.
  const std::string good = Body({Field("a", "1")});
  struct Row {
    const char* name;
    std::string body;
    MultipartErrorKind kind;
  };
  const Row rows[] = {
      {"missing closing boundary", good.substr(0, good.rfind("--"s + kBoundary + "--")),
       MultipartErrorKind::kMissingClosingBoundary},
      {"ends inside content", "--"s + kBoundary + "\r\n" + Field("a", "unfinished"),
       MultipartErrorKind::kMissingClosingBoundary},
      {"ends inside headers", "--"s + kBoundary + "\r\nContent-Disposition: form-da",
       MultipartErrorKind::kMissingClosingBoundary},
      {"no boundary in body", "just text, no delimiter\r\n",
       MultipartErrorKind::kMissingClosingBoundary},
      {"empty body", "", MultipartErrorKind::kMissingClosingBoundary},
      {"header without colon",
       "--"s + kBoundary + "\r\nNoColonHere\r\n\r\nx\r\n--" + kBoundary + "--",
       MultipartErrorKind::kMalformed},
      {"bare LF in headers",
       "--"s + kBoundary + "\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\nx\r\n--" +
           kBoundary + "--",
       MultipartErrorKind::kMalformed},
      {"space in field name",
       "--"s + kBoundary + "\r\nContent Disposition: form-data\r\n\r\nx\r\n--" + kBoundary + "--",
       MultipartErrorKind::kMalformed},
      {"continuation first", "--"s + kBoundary + "\r\n folded\r\n\r\nx\r\n--" + kBoundary + "--",
       MultipartErrorKind::kMalformed},
      {"boundary line ends in LF",
       good.substr(0, good.rfind("--"s + kBoundary + "--")) + "--" + kBoundary + "\n" +
           Field("b", "2") + "\r\n--" + kBoundary + "--",
       MultipartErrorKind::kMalformed},
      {"text after padding",
       good.substr(0, good.rfind("--"s + kBoundary + "--")) + "--" + kBoundary + "  junk\r\n" +
           Field("b", "2") + "\r\n--" + kBoundary + "--",
       MultipartErrorKind::kMalformed},
      {"huge header block",
       "--"s + kBoundary + "\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--" + kBoundary +
           "--",
       MultipartErrorKind::kMessageTooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto form = ParseChunks({row.body});
    ASSERT_FALSE(form.has_value());
    // The message is streamed so that a mismatch in kind also shows what the parser reported.
    EXPECT_EQ(form.error().kind, row.kind) << form.error().message;
    EXPECT_FALSE(form.error().message.empty());
  }
}

TEST(HttpMultipartErrorTest, BodyLimit) {
  const std::string body =
      Body({FilePart("f", "a.bin", "application/octet-stream", std::string(1000, 'z'))});
  const auto size = static_cast<int64_t>(body.size());
  // Exactly at the limit passes, one byte less fails, however the body is split.
  EXPECT_TRUE(ParseChunks({body}, {.max_body = size}).has_value());
  // With the last split the first chunk is exactly max_body long and is accepted; the single byte
  // after it must fail. With split 0 the first chunk is empty and the second fails alone.
  for (std::size_t split : {std::size_t{0}, std::size_t{10}, body.size() - 1}) {
    SCOPED_TRACE(split);
    const std::string_view v(body);
    auto form = ParseChunks({v.substr(0, split), v.substr(split)}, {.max_body = size - 1});
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().kind, MultipartErrorKind::kBodyTooLarge);
  }
  // After an error every call reports it again.
  MultipartParser parser(kBoundary, {.max_body = 3});
  ASSERT_FALSE(parser.Feed("0123").has_value());
  // An empty chunk adds no bytes, so this error can only be the remembered one.
  EXPECT_EQ(parser.Feed("").error().kind, MultipartErrorKind::kBodyTooLarge);
  EXPECT_EQ(parser.Finish().error().kind, MultipartErrorKind::kBodyTooLarge);
}

TEST(HttpMultipartErrorTest, ValueMemoryAndPartLimits) {
  // Text values may use max_memory plus 10 MiB; one byte more fails.
  const std::string big(std::size_t{10} << 20, 'v');
  // The allowance is 1024 + 10485760 = 10486784 bytes. This value has 10487808, which is 1024
  // over, and the one below stays 1024 under.
  auto too_big =
      ParseChunks({Body({Field("v", big + std::string(2048, 'v'))})}, {.max_memory = 1024});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, MultipartErrorKind::kMessageTooLarge);
  auto fits = ParseChunks({Body({Field("v", big)})}, {.max_memory = 1024});
  EXPECT_TRUE(fits.has_value());

  // All eleven share one name, so the limit has to count parts and not distinct fields.
  std::vector<std::string> parts(11, Field("p", "x"));
  auto many = ParseChunks({Body(parts)}, {.max_parts = 10});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().kind, MultipartErrorKind::kMessageTooLarge);
  // Ten parts are exactly at the limit and must pass.
  parts.pop_back();
  EXPECT_TRUE(ParseChunks({Body(parts)}, {.max_parts = 10}).has_value());
}

TEST(HttpMultipartSpillTest, OverMemoryLimitGoesToPrivateTempFileRemovedAfterwards) {
  TempDir dir("multipart");
  const std::string small(100, 's');
  const std::string large(5000, 'L');
  const std::string body = Body({FilePart("f", "small.bin", "application/octet-stream", small),
                                 FilePart("f", "large.bin", "application/octet-stream", large),
                                 FilePart("f", "tail.bin", "application/octet-stream", "tail"),
                                 Field("note", "kept in memory")});
  // Declared outside the block so that the path can still be checked once the form is gone.
  fs::path temp;
  {
    auto form =
        ParseChunks({std::string_view(body).substr(0, 2000), std::string_view(body).substr(2000)},
                    {.max_memory = 1024, .temp_dir = dir.path()});
    ASSERT_TRUE(form.has_value()) << form.error().message;
    const auto& files = form->files.at("f");
    ASSERT_EQ(files.size(), 3u);
    // The first fits in memory; the second would pass the limit and spills; the third still fits
    // in what is left.
    EXPECT_TRUE(files[0].InMemory());
    // The first file used 100 of the 1024 bytes, which leaves 924. The 5000 bytes here do not fit,
    // and the spilled file must give back any memory it had taken, or the 4 bytes of "tail" could
    // spill too.
    EXPECT_FALSE(files[1].InMemory());
    EXPECT_TRUE(files[2].InMemory());
    EXPECT_EQ(files[1].size, 5000);
    temp = files[1].TempPath();
    EXPECT_EQ(temp.parent_path(), fs::path(dir.path()));
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask drops the file type bits; what remains is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files[0].ReadAll().value(), small);
    EXPECT_EQ(files[1].ReadAll().value(), large);
    EXPECT_EQ(files[2].ReadAll().value(), "tail");
    EXPECT_EQ(*form->Value("note"), "kept in memory");

    // Reading in small pieces through Open gives the same bytes.
    auto reader = files[1].Open();
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    std::string pieces;
    // The size does not divide 5000: fifteen full reads give 4995 bytes and a short one gives the
    // last 5.
    char buf[333];
    while (true) {
      auto n = reader->Read(buf);
      ASSERT_TRUE(n.has_value());
      // Zero bytes mean the end of the part, while a failed read has no value and is stopped by
      // the assertion above.
      if (*n == 0) break;
      pieces.append(buf, *n);
    }
    EXPECT_EQ(pieces, large);
    EXPECT_EQ(reader->Remaining(), 0);
  }
  // Both the form and the reader are destroyed by now, and either of them would have kept the file
  // alive.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(EntryCount(dir), 0u);
}

TEST(HttpMultipartSpillTest, SpilledFilesShareOneTempFile) {
  TempDir dir("multipart");
  const std::string body = Body({FilePart("a", "1.bin", "x/y", std::string(300, '1')),
                                 FilePart("b", "2.bin", "x/y", std::string(200, '2'))});
  auto form = ParseChunks({body}, {.max_memory = 10, .temp_dir = dir.path()});
  ASSERT_TRUE(form.has_value()) << form.error().message;
  // These pointers lead into the form and dangle as soon as it is replaced further down.
  const FileHeader* a = form->File("a");
  const FileHeader* b = form->File("b");
  EXPECT_EQ(a->TempPath(), b->TempPath());
  EXPECT_EQ(EntryCount(dir), 1u);
  EXPECT_EQ(a->ReadAll().value(), std::string(300, '1'));
  // This part was stored behind the 300 bytes of the first one, so reading it back shows that each
  // header keeps its own offset and length.
  EXPECT_EQ(b->ReadAll().value(), std::string(200, '2'));

  // A copied FileHeader keeps the file alive after the form is gone.
  FileHeader kept = *b;
  *form = Form{};
  EXPECT_EQ(EntryCount(dir), 1u);
  EXPECT_EQ(kept.ReadAll().value(), std::string(200, '2'));
  // Overwriting the copy releases the last owner, and the file is removed with it.
  kept = FileHeader{};
  EXPECT_EQ(EntryCount(dir), 0u);
}

TEST(HttpMultipartSpillTest, FailedParseRemovesTempFile) {
  TempDir dir("multipart");
  std::string body = Body({FilePart("a", "1.bin", "x/y", std::string(5000, '1'))});
  // The closing line is 21 bytes with its CRLF, so the cut leaves "--XyZ-bound", a delimiter that
  // breaks off halfway.
  body.resize(body.size() - 10);  // no closing boundary
  MultipartParser parser(kBoundary, {.max_memory = 10, .temp_dir = dir.path()});
  // Feed can't know that no more data will come, so the truncation is reported only by Finish.
  ASSERT_TRUE(parser.Feed(body).has_value());
  EXPECT_EQ(EntryCount(dir), 1u);
  auto form = parser.Finish();
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().kind, MultipartErrorKind::kMissingClosingBoundary);
  // The parser is still in scope, so it is the failed Finish that removed the file and not the
  // destructor.
  EXPECT_EQ(EntryCount(dir), 0u);
}

TEST(HttpMultipartSpillTest, UnwritableTempDirIsAnIoError) {
  const std::string body = Body({FilePart("a", "1.bin", "x/y", std::string(100, '1'))});
  // The 100 bytes pass the limit of 10, which forces a spill; the directory is needed only then.
  auto form = ParseChunks({body}, {.max_memory = 10, .temp_dir = "/nonexistent/qv-test-dir"});
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().kind, MultipartErrorKind::kIo);
}

TEST(HttpMultipartParseTest, ParseMultipartFormWhole) {
  auto form =
      ParseMultipartForm("multipart/form-data; boundary="s + kBoundary, Body({Field("k", "v")}));
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(*form->Value("k"), "v");
  // The type is refused whatever the body holds; "x" would otherwise give a missing boundary
  // error.
  auto bad = ParseMultipartForm("text/plain", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, MultipartErrorKind::kNotMultipart);
}

}  // namespace
}  // namespace qv::http
