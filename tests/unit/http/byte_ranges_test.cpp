// Tests for reading Range headers against content of a known size: single, suffix and open
// ranges, clamping, ranges that miss the content, malformed headers, and Content-Range values.
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::http {
namespace {

TEST(HttpByteRangesTest, ParseRange) {
  using V = std::vector<ByteRange>;
  struct Row {
    const char* name;
    std::string header;
    int64_t size;
    std::optional<V> want;  // nullopt: the error below
    RangeError error = RangeError::kInvalid;
  } rows[] = {
      {"no header", "", 26, V{}},
      {"no ranges", "bytes=", 26, V{}},
      {"closed", "bytes=0-4", 26, V{{0, 5}}},
      {"open end", "bytes=2-", 26, V{{2, 24}}},
      {"suffix", "bytes=-3", 26, V{{23, 3}}},
      {"suffix longer than content", "bytes=-100", 26, V{{0, 26}}},
      {"end clamped", "bytes=20-100", 26, V{{20, 6}}},
      {"several, in order, blanks allowed", "bytes= 5-5 ,\t1 - 2", 26, V{{5, 1}, {1, 2}}},
      {"empty items skipped", "bytes=0-0,,-1", 26, V{{0, 1}, {25, 1}}},
      {"ranges past the end dropped", "bytes=30-40,0-1", 26, V{{0, 2}}},
      {"only past the end", "bytes=26-", 26, std::nullopt, RangeError::kNoOverlap},
      {"zero-length suffix", "bytes=-0", 26, std::nullopt, RangeError::kNoOverlap},
      {"empty content", "bytes=0-", 0, std::nullopt, RangeError::kNoOverlap},
      {"suffix of empty content", "bytes=-5", 0, std::nullopt, RangeError::kNoOverlap},
      {"other unit", "items=0-1", 26, std::nullopt},
      {"upper-case unit", "Bytes=0-1", 26, std::nullopt},
      {"end before start", "bytes=5-2", 26, std::nullopt},
      {"no dash", "bytes=1", 26, std::nullopt},
      {"letters", "bytes=a-b", 26, std::nullopt},
      {"negative suffix", "bytes=--1", 26, std::nullopt},
      {"neither end", "bytes=-", 26, std::nullopt},
      {"overflowing start", "bytes=99999999999999999999-", 26, std::nullopt},
      {"one bad range spoils all", "bytes=0-1,x", 26, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseRange(row.header, row.size);
    if (row.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

TEST(HttpByteRangesTest, ContentRange) {
  EXPECT_EQ(ContentRange({0, 5}, 26), "bytes 0-4/26");
  EXPECT_EQ(ContentRange({25, 1}, 26), "bytes 25-25/26");
}

}  // namespace
}  // namespace qv::http
