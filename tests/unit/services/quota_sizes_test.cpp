// Tests of the quota size texts and the user-name rule.
#include "services/quota_sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qv::services {
namespace {

// Units step by 1024, not 1000, so "1.5 kb" has to read as 1536 bytes and "10GB" as 10 * 2^30.
constexpr int64_t kKiB = int64_t{1} << 10;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;

TEST(ParseHumanSizeTest, ReadsNumbersWithUnitsAndRefusesOtherTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nullopt: refused with the "invalid size" error
  };
  // Unit letters may be in either case and spaces may stand around the number, but the B is
  // required and the number needs digits on both sides of its point. A fraction of a byte is
  // dropped, so "0.5B" reads as 0. "8388607TB" is 2^63 - 2^40, the largest whole number of TB that
  // int64 holds.
  const Case cases[] = {
      {"10GB", 10 * kGiB},
      {" 10 gb ", 10 * kGiB},
      {"1.5TB", kTiB + kTiB / 2},
      {"512b", 512},
      {"1.5 kb", 1536},
      {"0.5B", 0},
      {"\t2MB\n", 2 * kMiB},
      {"7Pb", int64_t{7} << 50},
      {"8388607TB", 8388607 * kTiB},
      // Past the int64 range: no size, never an out-of-range cast.
      {"9000PB", 0},
      {"99999999999999999999999999GB", 0},
      {"10", std::nullopt},
      {"10 G", std::nullopt},
      {"-5GB", std::nullopt},
      {"1e3GB", std::nullopt},
      {"", std::nullopt},
      {"GB", std::nullopt},
      {"1.GB", std::nullopt},
      {".5GB", std::nullopt},
      {"10XB", std::nullopt},
      {"10 GB extra", std::nullopt},
      {"1,5GB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHumanSize(c.text);
    // This asks whether a size is expected at all, not whether it is nonzero: the cases that want
    // 0 take this branch and must succeed.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the message varies with the text.
      EXPECT_EQ(got.error().rfind("invalid size \"", 0), 0u) << got.error();
    }
  }
}

TEST(ParseHumanSizeTest, ErrorQuotesTheTextAsGiven) {
  auto got = ParseHumanSize(" 10 \"G\" ");
  ASSERT_FALSE(got.has_value());
  // The message keeps the outer spaces that parsing would ignore, and puts a backslash before each
  // inner quote.
  EXPECT_EQ(got.error(), "invalid size \" 10 \\\"G\\\" \"");
}

TEST(QuotaScriptSizeTest, RoundsUpInTheLargestUnitNotAboveTheValue) {
  struct Case {
    int64_t bytes;
    std::string want;
  };
  // 1610612736 is 1.5 GB and rounds up to 2GB, while kGiB - 1 is still below one GB, so it is
  // counted in MB and rounds up to 1024MB. TB is the largest unit here: INT64_MAX is one byte
  // short of 2^63, which gives 2^63 / 2^40 = 8388608. Zero and negative values both give 0MB.
  const Case cases[] = {
      {1610612736, "2GB"}, {500000, "1MB"}, {kTiB + 1, "2TB"}, {INT64_MAX, "8388608TB"},
      {10 * kGiB, "10GB"}, {kMiB, "1MB"},   {kMiB + 1, "2MB"}, {kGiB - 1, "1024MB"},
      {1, "1MB"},          {0, "0MB"},      {-5, "0MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(QuotaScriptSize(c.bytes), c.want);
  }
}

TEST(HumanizeBytesTest, WholeQuotientsOrOneDecimal) {
  struct Case {
    int64_t bytes;
    std::string want;
  };
  // Unlike the script size, this text goes down to bytes and up to PB, and a negative count keeps
  // its sign.
  const Case cases[] = {
      {10 * kGiB, "10GB"},
      {kGiB + kGiB / 2, "1.5GB"},
      {512, "512B"},
      {0, "0B"},
      {-3, "-3B"},
      {kKiB, "1KB"},
      {1536, "1.5KB"},
      {kTiB, "1TB"},
      {int64_t{3} << 50, "3PB"},
      {5 * kMiB, "5MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(HumanizeBytes(c.bytes), c.want);
  }
}

TEST(ValidateUsernameTest, LetterOrDigitThenUpToThirtyOneMore) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit is 32 characters, tested on both sides. A leading dash would read as an option on a
  // command line, and the name with a trailing newline shows that the whole text must match, not
  // just its first line.
  const Case cases[] = {
      {"alice", true},
      {"a", true},
      {"9lives", true},
      {"a.b_c-d", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"-rf", false},
      {".hidden", false},
      {"", false},
      {"al ice", false},
      {"al/ice", false},
      {"alice\n", false},
      {"ålice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateUsername(c.name);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().rfind("invalid username format: \"", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace qv::services
