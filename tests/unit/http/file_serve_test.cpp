// Tests for ranged and conditional serving plans: the range table, multipart/byteranges framing,
// conditional requests, HEAD, the choice of content type and serving a real file.
#include "http/file_serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "../test_support.h"

namespace qv::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;

using Headers = std::map<std::string, std::string>;

// Builds a case-insensitive header source: the stored names and the name asked for are both
// lowercased, so "Range" and "range" find the same value. A header that was not given yields an
// empty string, which the caller cannot tell from a header given with an empty value.
HeaderLookup Lookup(Headers headers) {
  Headers lower;
  for (auto& [k, v] : headers) {
    std::string key = k;
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower[key] = v;
  }
  // The map is captured by copy, so the returned function stays valid after this call's locals are
  // gone.
  return [lower](std::string_view name) {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = lower.find(key);
    return it == lower.end() ? std::string() : it->second;
  };
}

// Each letter sits at its own offset, 'a' at 0 and 'z' at 25, so an expected body shows directly
// which bytes a range selected.
const std::string kContent = "abcdefghijklmnopqrstuvwxyz";
// 2024-03-05 10:20:30.5 UTC: the half second must not matter to date comparisons.
const TimePoint kModTime = TimePoint(time_point_cast<system_clock::duration>(
    sys_days(2024y / March / 5) + 10h + 20min + 30s + 500ms));
// This is kModTime in HTTP date form with the half second dropped. The two must change together,
// since rows use this text both as a request date and as the expected Last-Modified.
const char* kModText = "Tue, 05 Mar 2024 10:20:30 GMT";

// The size must stay that of kContent, because CheckRows renders the planned offsets out of that
// string. The etag is empty by default, so a row that wants one has to pass it, quotes included.
ContentInfo Content(std::string etag = "") {
  ContentInfo c;
  c.name = "letters";
  c.size = static_cast<int64_t>(kContent.size());
  c.mod_time = kModTime;
  c.content_type = "text/plain";
  c.etag = std::move(etag);
  return c;
}

// Rows are filled by position, so the fields with defaults come last. A row that sets an etag must
// therefore spell out the method before it, even when it is "GET".
struct Row {
  const char* name;
  Headers request;
  int status;
  Headers want_headers;  // "" as a value means: must be absent
  std::string body;
  std::string method = "GET";
  std::string etag = "";
};

// Plans each row against the same letters, then compares the status, the listed headers and the
// rendered body. Headers that a row does not list are not checked, so an empty header map asserts
// nothing about them.
void CheckRows(const std::vector<Row>& rows, const ServeOptions& options = {}) {
  for (const Row& row : rows) {
    // The checks below do not stop the loop, so the row name is attached to each failure to show
    // which case it came from.
    SCOPED_TRACE(row.name);
    const ServePlan plan =
        PlanServeContent({row.method, Lookup(row.request)}, Content(row.etag), options);
    EXPECT_EQ(plan.status, row.status);
    for (const auto& [name, value] : row.want_headers) {
      EXPECT_EQ(plan.Header(name), value) << name;
    }
    const std::string body = RenderBody(plan, kContent);
    EXPECT_EQ(body, row.body);
    // For HEAD the planned length describes the body a GET would get, 26 for example, while the
    // rendered body is empty. The two sizes are comparable only when a body is sent.
    if (plan.send_body) {
      EXPECT_EQ(plan.content_length, static_cast<int64_t>(body.size()));
    }
  }
}

TEST(HttpFileServeRangeTest, RangeTable) {
  // Range ends are inclusive, so 0-4 is 5 bytes. A suffix counts back from the size: -5 starts at
  // 26 - 5 = 21, and -100 is held at 0. In the last row 0-20 and 5-25 are 21 bytes each, 42 in
  // total and more than 26, so the whole content is sent instead.
  CheckRows({
      {"no range",
       {},
       200,
       {{"Content-Length", "26"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "text/plain"},
        {"Last-Modified", kModText},
        {"Content-Range", ""}},
       kContent},
      {"first bytes",
       {{"Range", "bytes=0-4"}},
       206,
       {{"Content-Range", "bytes 0-4/26"}, {"Content-Length", "5"}, {"Accept-Ranges", "bytes"}},
       "abcde"},
      {"suffix", {{"Range", "bytes=-5"}}, 206, {{"Content-Range", "bytes 21-25/26"}}, "vwxyz"},
      {"open ended",
       {{"Range", "bytes=20-"}},
       206,
       {{"Content-Range", "bytes 20-25/26"}},
       "uvwxyz"},
      {"end past size is clamped",
       {{"Range", "bytes=24-100"}},
       206,
       {{"Content-Range", "bytes 24-25/26"}},
       "yz"},
      {"suffix longer than content",
       {{"Range", "bytes=-100"}},
       206,
       {{"Content-Range", "bytes 0-25/26"}},
       kContent},
      {"blanks around ranges",
       {{"Range", "bytes= 3 - 4 "}},
       206,
       {{"Content-Range", "bytes 3-4/26"}},
       "de"},
      {"unsatisfiable ranges are dropped",
       {{"Range", "bytes=0-1,30-40"}},
       206,
       {{"Content-Range", "bytes 0-1/26"}},
       "ab"},
      {"start at size",
       {{"Range", "bytes=26-"}},
       416,
       {{"Content-Range", "bytes */26"}, {"Content-Type", "text/plain; charset=utf-8"}},
       "invalid range: failed to overlap\n"},
      {"all past the end",
       {{"Range", "bytes=30-40,50-"}},
       416,
       {{"Content-Range", "bytes */26"}},
       "invalid range: failed to overlap\n"},
      {"zero-length suffix",
       {{"Range", "bytes=-0"}},
       416,
       {{"Content-Range", "bytes */26"}},
       "invalid range: failed to overlap\n"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, {{"Content-Range", ""}}, "invalid range\n"},
      {"other unit", {{"Range", "items=0-5"}}, 416, {{"Content-Range", ""}}, "invalid range\n"},
      {"no dash", {{"Range", "bytes=5"}}, 416, {{"Content-Range", ""}}, "invalid range\n"},
      {"not a number", {{"Range", "bytes=a-b"}}, 416, {{"Content-Range", ""}}, "invalid range\n"},
      {"empty list", {{"Range", "bytes="}}, 200, {{"Content-Length", "26"}}, kContent},
      {"overlapping ranges summing past the size are ignored",
       {{"Range", "bytes=0-20,5-25"}},
       200,
       {{"Content-Range", ""}, {"Content-Length", "26"}},
       kContent},
  });
}

TEST(HttpFileServeRangeTest, MultipleRangesAreMultipartByteranges) {
  // The first delimiter has no CRLF before it, while each later one starts with the CRLF that ends
  // the preceding part's data. The suffix -3 resolves to 26 - 3 = 23, hence 23-25 in the last
  // part.
  const std::string want =
      "--BOUND\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain\r\n\r\nab"
      "\r\n--BOUND\r\nContent-Range: bytes 4-5/26\r\nContent-Type: text/plain\r\n\r\nef"
      "\r\n--BOUND\r\nContent-Range: bytes 23-25/26\r\nContent-Type: text/plain\r\n\r\nxyz"
      "\r\n--BOUND--\r\n";
  // Content-Length has to cover the framing as well as the 2 + 2 + 3 content bytes. The top-level
  // Content-Range must be absent because each part carries its own.
  CheckRows({{"three ranges",
              {{"Range", "bytes=0-1, 4-5,-3"}},
              206,
              {{"Content-Type", "multipart/byteranges; boundary=BOUND"},
               {"Content-Length", std::to_string(want.size())},
               {"Content-Range", ""}},
              want}},
            {.boundary = "BOUND"});

  // The parts carry their own framing so that a server can stream them from the file.
  const ServePlan plan =
      PlanServeContent({"GET", Lookup({{"Range", "bytes=0-1,4-5"}})}, Content(), {.boundary = "B"});
  // Stops the test here if the count is wrong, since the lines below index parts[1].
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[1].start, 4);
  // Bytes 4-5 are inclusive, so the length is 5 - 4 + 1 = 2.
  EXPECT_EQ(plan.parts[1].length, 2);
  EXPECT_EQ(plan.parts[1].prefix,
            "\r\n--B\r\nContent-Range: bytes 4-5/26\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(plan.trailer, "\r\n--B--\r\n");

  // A random boundary is 60 hexadecimal digits.
  const ServePlan random =
      PlanServeContent({"GET", Lookup({{"Range", "bytes=0-1,4-5"}})}, Content());
  const std::string_view type = random.Header("Content-Type");
  // This has to hold before the subtraction below: with a shorter value the unsigned difference
  // would wrap around to a huge number.
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // With no boundary in the options the value is not known in advance, so its length is what gets
  // compared.
  EXPECT_EQ(type.size() - std::string_view("multipart/byteranges; boundary=").size(), 60u);
}

// The limit is inclusive: two ranges pass with max_ranges at 2, and a third turns the answer into
// a plain 200, not an error. The three ranges add up to only 3 of 26 bytes, so the rule about sums
// past the size cannot be what causes it.
TEST(HttpFileServeRangeTest, TooManyRangesServeWholeContent) {
  CheckRows({{"three ranges over a limit of two",
              {{"Range", "bytes=0-0,2-2,4-4"}},
              200,
              {{"Content-Length", "26"}, {"Content-Range", ""}},
              kContent},
             {"two ranges at the limit",
              {{"Range", "bytes=0-0,2-2"}},
              206,
              {},
              "--B\r\nContent-Range: bytes 0-0/26\r\nContent-Type: text/plain\r\n\r\na"
              "\r\n--B\r\nContent-Range: bytes 2-2/26\r\nContent-Type: text/plain\r\n\r\nc"
              "\r\n--B--\r\n"}},
            {.max_ranges = 2, .boundary = "B"});
}

// Covers precedence as well as single headers: If-Match decides over If-Unmodified-Since, and
// If-None-Match over If-Modified-Since. If-Range only chooses between the requested range and the
// full content, so a mismatch gives 200 and not 412.
TEST(HttpFileServeConditionalTest, ConditionalTable) {
  // One second before kModText, the smallest step an HTTP date can express, so these rows pin the
  // exact edge of each comparison.
  const std::string earlier = "Tue, 05 Mar 2024 10:20:29 GMT";
  // If-Match and If-Range need a strong match, so a weak tag fails even against itself, while
  // If-None-Match accepts W/"v1" for "v1". A matching If-None-Match is 304 for GET but 412 for
  // POST. A 304 with an ETag leaves out Last-Modified; without an ETag it keeps it. The
  // same-second rows depend on dropping the half second: 10:20:30.5 compared as it stands would be
  // later than 10:20:30 and turn 304 into 200.
  CheckRows({
      {"if-range date matches", {{"Range", "bytes=0-1"}, {"If-Range", kModText}}, 206, {}, "ab"},
      {"if-range date differs",
       {{"Range", "bytes=0-1"}, {"If-Range", earlier}},
       200,
       {{"Content-Range", ""}, {"Content-Length", "26"}},
       kContent},
      {"if-range etag matches",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       206,
       {{"ETag", "\"v1\""}},
       "ab",
       "GET",
       "\"v1\""},
      {"if-range etag differs",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}},
       200,
       {},
       kContent,
       "GET",
       "\"v1\""},
      {"if-range weak etag never matches",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}},
       200,
       {},
       kContent,
       "GET",
       "W/\"v1\""},
      {"if-range garbage", {{"Range", "bytes=0-1"}, {"If-Range", "yesterday"}}, 200, {}, kContent},
      {"if-modified-since same second",
       {{"If-Modified-Since", kModText}},
       304,
       {{"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", kModText}},
       ""},
      {"if-modified-since rfc 850",
       {{"If-Modified-Since", "Tuesday, 05-Mar-24 10:20:30 GMT"}},
       304,
       {},
       ""},
      {"if-modified-since asctime",
       {{"If-Modified-Since", "Tue Mar  5 10:20:30 2024"}},
       304,
       {},
       ""},
      {"if-modified-since earlier", {{"If-Modified-Since", earlier}}, 200, {}, kContent},
      {"if-modified-since unparsable", {{"If-Modified-Since", "2024-03-05"}}, 200, {}, kContent},
      {"if-modified-since ignored for POST",
       {{"If-Modified-Since", kModText}},
       200,
       {},
       kContent,
       "POST"},
      {"if-none-match matches",
       {{"If-None-Match", "\"x\", W/\"v1\""}, {"If-Modified-Since", earlier}},
       304,
       {{"ETag", "\"v1\""}, {"Last-Modified", ""}},
       "",
       "GET",
       "\"v1\""},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304, {}, ""},
      {"if-none-match differs overrides if-modified-since",
       {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kModText}},
       200,
       {},
       kContent,
       "GET",
       "\"v1\""},
      {"if-none-match on POST", {{"If-None-Match", "*"}}, 412, {}, "", "POST"},
      {"if-unmodified-since earlier",
       {{"If-Unmodified-Since", earlier}},
       412,
       {{"Last-Modified", kModText}},
       ""},
      {"if-unmodified-since same second", {{"If-Unmodified-Since", kModText}}, 200, {}, kContent},
      {"if-match differs", {{"If-Match", "\"v0\""}}, 412, {}, "", "GET", "\"v1\""},
      {"if-match weak is not a strong match",
       {{"If-Match", "W/\"v1\""}},
       412,
       {},
       "",
       "GET",
       "W/\"v1\""},
      {"if-match matches over if-unmodified-since",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", earlier}},
       200,
       {},
       kContent,
       "GET",
       "\"v1\""},
      {"if-match star", {{"If-Match", "*"}}, 200, {}, kContent},
      // Dates outside the years a TimePoint holds still compare as dates.
      {"if-modified-since year 1000",
       {{"If-Modified-Since", "Wed, 01 Jan 1000 00:00:00 GMT"}},
       200,
       {},
       kContent},
      {"if-modified-since year 9999",
       {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}},
       304,
       {},
       ""},
      {"if-unmodified-since year 1000",
       {{"If-Unmodified-Since", "Wed, 01 Jan 1000 00:00:00 GMT"}},
       412,
       {},
       ""},
      {"if-unmodified-since year 9999",
       {{"If-Unmodified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}},
       200,
       {},
       kContent},
  });
}

// HEAD must give the status and headers of the matching GET, for ranges and for the 416 case too,
// with an empty body.
TEST(HttpFileServeConditionalTest, HeadAndUnknownTimes) {
  CheckRows({
      {"head", {}, 200, {{"Content-Length", "26"}, {"Accept-Ranges", "bytes"}}, "", "HEAD"},
      {"head with range",
       {{"Range", "bytes=2-3"}},
       206,
       {{"Content-Length", "2"}, {"Content-Range", "bytes 2-3/26"}},
       "",
       "HEAD"},
      {"head unsatisfiable",
       {{"Range", "bytes=99-"}},
       416,
       {{"Content-Range", "bytes */26"}},
       "",
       "HEAD"},
  });
  // The empty braces pass a default-made lookup instead of one from Lookup(), so planning has to
  // cope with a request that has no header source.
  const ServePlan head = PlanServeContent({"HEAD", {}}, Content());
  EXPECT_FALSE(head.send_body);
  EXPECT_EQ(head.content_length, 26);

  // An unknown or epoch modification time sends no Last-Modified and ignores date conditions.
  for (const std::optional<TimePoint> t :
       {std::optional<TimePoint>(), std::optional(TimePoint())}) {
    ContentInfo c = Content();
    c.mod_time = t;
    // With the usual kModTime the 1990 date would give 412. For the epoch pass, 1970 lies before
    // kModText, so a real comparison would give 304. A 200 in both passes shows that the dates
    // were not used.
    const ServePlan plan = PlanServeContent(
        {"GET", Lookup({{"If-Modified-Since", kModText},
                        {"If-Unmodified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}})},
        c);
    EXPECT_EQ(plan.status, 200);
    EXPECT_EQ(plan.Header("Last-Modified"), "");
  }
}

// Empty content has no byte that a range could cover, so both "bytes=0-" and a suffix are
// unsatisfiable, while a request without a range is still a normal 200.
TEST(HttpFileServeRangeTest, EmptyContent) {
  ContentInfo c = Content();
  c.size = 0;
  struct EmptyRow {
    const char* name;
    std::string range;
    int status;
  };
  for (const EmptyRow& row : {EmptyRow{"no range", "", 200}, EmptyRow{"from zero", "bytes=0-", 416},
                              EmptyRow{"suffix", "bytes=-5", 416}}) {
    SCOPED_TRACE(row.name);
    Headers h;
    // The header is added only when the row has a range, so the first row tests an absent Range
    // and not an empty one.
    if (!row.range.empty()) h["Range"] = row.range;
    const ServePlan plan = PlanServeContent({"GET", Lookup(h)}, c);
    EXPECT_EQ(plan.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(plan.Header("Content-Length"), "0");
      // A length of zero is planned as no parts at all, not as one part of length 0.
      EXPECT_TRUE(plan.parts.empty());
    } else {
      EXPECT_EQ(plan.Header("Content-Range"), "bytes */0");
    }
  }
}

// The rows fix the order of choice: a given type first, then the file name's extension, then the
// leading bytes in head.
TEST(HttpFileServeTypeTest, ContentTypeChoice) {
  struct TypeRow {
    const char* name;
    std::string file_name;
    std::string content_type;
    std::string head;
    std::string want;
  };
  // The s suffix on the binary row keeps its leading zero byte. As a plain C string it would end
  // at once and become the empty case, which expects text/plain. In "dir.d/file" the dot belongs
  // to the directory, so there is no extension and the head decides.
  const TypeRow rows[] = {
      {"given type wins", "a.html", "application/x-custom", "", "application/x-custom"},
      {"html extension", "index.html", "", "", "text/html; charset=utf-8"},
      {"extension case ignored", "DATA.JSON", "", "", "application/json"},
      {"javascript", "app.mjs", "", "", "text/javascript; charset=utf-8"},
      {"sniffed pdf", "report", "", "%PDF-1.5\n", "application/pdf"},
      {"sniffed binary", "blob", "", "\x00\x01\x02"s, "application/octet-stream"},
      {"sniffed empty", "empty", "", "", "text/plain; charset=utf-8"},
      {"dot in directory only", "dir.d/file", "", "<html>", "text/html; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ContentInfo c = Content();
    c.name = row.file_name;
    c.content_type = row.content_type;
    // The size stays at 26 whatever the head holds, which does no harm here because only
    // Content-Type is checked.
    c.head = row.head;
    EXPECT_EQ(PlanServeContent({"GET", {}}, c).Header("Content-Type"), row.want);
  }
}

class HttpFileServeFileTest : public ::testing::Test {
 protected:
  // Creates a file with a fixed modification time, so that Last-Modified and date conditions can
  // be checked against kModText instead of the time of the test run.
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path p = tmp_.Write(name, content);
    // The first entry is the access time and the second the modification time; utimensat takes
    // them in that order.
    const timespec times[2] = {{1709634030, 0}, {1709634030, 0}};  // 2024-03-05 10:20:30 UTC
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }

  qv::testing::TempDir tmp_{"file-serve"};
  // Must be declared after tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  const fs::path dir_{tmp_.path()};
};

TEST_F(HttpFileServeFileTest, ServesRangesFromTheOpenFile) {
  // The name has no extension and the type passed below is empty, so the text/plain in the
  // expected parts can only come from the file's bytes.
  const fs::path p = Write("noext", kContent);
  auto plan = PlanServeFile({"GET", Lookup({{"Range", "bytes=2-4,-2"}})}, p, "", {.boundary = "Q"});
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->plan.status, 206);
  EXPECT_EQ(plan->plan.Header("Last-Modified"), kModText);
  // The plan holds offsets and framing, not file content. The body is read through the descriptor
  // returned beside it, so plan->file must stay open until this is done.
  auto body = ReadBody(plan->plan, plan->file.get());
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body,
            "--Q\r\nContent-Range: bytes 2-4/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "cde\r\n--Q\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nyz\r\n--Q--\r\n");
  EXPECT_EQ(static_cast<int64_t>(body->size()), plan->plan.content_length);

  // Sniffing reads with pread, so the descriptor's own offset is untouched.
  EXPECT_EQ(::lseek(plan->file.get(), 0, SEEK_CUR), 0);

  // The whole file, with a sniffed type, and conditions against the file's time.
  auto whole = PlanServeFile({"GET", {}}, Write("page", "<!DOCTYPE html><p>hi</p>"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->plan.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ReadBody(whole->plan, whole->file.get()).value(), "<!DOCTYPE html><p>hi</p>");
  // Write() set this file's time to the very second of kModText, so the condition finds it
  // unchanged.
  auto cached = PlanServeFile({"GET", Lookup({{"If-Modified-Since", kModText}})}, p);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->plan.status, 304);
}

TEST_F(HttpFileServeFileTest, Errors) {
  auto missing = PlanServeFile({"GET", {}}, dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileServeError::Kind::kNotFound);
  // A directory exists, so it must be reported as a different kind of error from a missing path.
  auto dir = PlanServeFile({"GET", {}}, dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, FileServeError::Kind::kNotRegular);

  // A file that shrank after planning is a read error, not short garbage.
  const fs::path p = Write("shrinks.txt", kContent);
  // The plan fixes the length at 26 bytes here, before the file is cut.
  auto plan = PlanServeFile({"GET", {}}, p);
  ASSERT_TRUE(plan.has_value());
  // Truncating through a second descriptor changes the same underlying file, so the one held by
  // the plan sees the new size.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Only 3 of the 26 planned bytes remain, so the read reaches the end of the file early. The
  // planned Content-Length could no longer be met, which is why ReadBody must fail and not return
  // "abc".
  ASSERT_EQ(::ftruncate(fd, 3), 0);
  ::close(fd);
  auto body = ReadBody(plan->plan, plan->file.get());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, FileServeError::Kind::kIo);
}

}  // namespace
}  // namespace qv::http
