// Tests for the conditional request checks: ETag lists with strong and weak comparison, the
// date validators at whole seconds, and If-Range with either validator.
#include "http/preconditions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::http {
namespace {

using namespace std::chrono;
using P = Precondition;

// 2024-03-05 10:20:30.5 UTC: the half second must not matter to date comparisons.
const TimePoint kModTime = TimePoint(time_point_cast<system_clock::duration>(
    sys_days(2024y / March / 5) + 10h + 20min + 30s + 500ms));
// This is kModTime with its half second dropped, the text a server would send for it. The next
// constant is one second before.
const char* kSame = "Tue, 05 Mar 2024 10:20:30 GMT";
const char* kEarlier = "Tue, 05 Mar 2024 10:20:29 GMT";
// Here the time is absent, while kEpoch holds a time whose value is zero. The date checks treat
// them alike, but CheckIfRange tells them apart.
const std::optional<TimePoint> kUnknown;
const std::optional<TimePoint> kEpoch = TimePoint();

// An empty value is an absent header and an empty etag is a resource without one. The star needs
// no ETag to match. Reading stops at the first item that is not an ETag, so a match further on is
// not found.
TEST(HttpPreconditionsTest, ETagLists) {
  struct Row {
    const char* name;
    std::string value;
    std::string etag;
    P if_match;
    P if_none_match;
  } rows[] = {
      {"absent", "", "\"a\"", P::kNone, P::kNone},
      {"star", "*", "\"a\"", P::kTrue, P::kFalse},
      {"star without an ETag", "*", "", P::kTrue, P::kFalse},
      {"same strong", "\"a\"", "\"a\"", P::kTrue, P::kFalse},
      {"later in the list", "\"b\", \"a\"", "\"a\"", P::kTrue, P::kFalse},
      {"blanks and empty items", " ,, \"a\" ", "\"a\"", P::kTrue, P::kFalse},
      {"other", "\"b\"", "\"a\"", P::kFalse, P::kTrue},
      {"weak matches only weakly", "W/\"a\"", "W/\"a\"", P::kFalse, P::kFalse},
      {"weak against strong", "W/\"a\"", "\"a\"", P::kFalse, P::kFalse},
      {"no ETag to match", "\"a\"", "", P::kFalse, P::kTrue},
      {"list stops at a non-ETag", "junk, \"a\"", "\"a\"", P::kFalse, P::kTrue},
      {"unterminated", "\"a", "\"a\"", P::kFalse, P::kTrue},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // If-Match compares strongly, so a weak tag on either side fails it, even against an identical
    // one.
    EXPECT_EQ(CheckIfMatch(row.value, row.etag), row.if_match);
    // The result is turned round here: kFalse means that a tag matched. The comparison is weak, so
    // W/"a" matches "a", and both weak rows expect kFalse from both checks.
    EXPECT_EQ(CheckIfNoneMatch(row.value, row.etag), row.if_none_match);
  }
}

// For the same second the stored time is 30.5 and the header says 30. Compared with its fraction
// the resource would look modified and both results would flip. A date that can't be read, or an
// unknown time, gives kNone, as if the header were absent.
TEST(HttpPreconditionsTest, Dates) {
  struct Row {
    const char* name;
    std::string value;
    std::optional<TimePoint> mod_time;
    P if_unmodified_since;
    P if_modified_since;
  } rows[] = {
      {"absent", "", kModTime, P::kNone, P::kNone},
      {"same second", kSame, kModTime, P::kTrue, P::kFalse},
      {"a second earlier", kEarlier, kModTime, P::kFalse, P::kTrue},
      {"not a date", "yesterday", kModTime, P::kNone, P::kNone},
      {"unknown time", kSame, kUnknown, P::kNone, P::kNone},
      {"epoch counts as unknown", kSame, kEpoch, P::kNone, P::kNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckIfUnmodifiedSince(row.value, row.mod_time), row.if_unmodified_since);
    EXPECT_EQ(CheckIfModifiedSince(row.value, row.mod_time), row.if_modified_since);
  }
  EXPECT_TRUE(IsZeroTime(kUnknown));
  EXPECT_TRUE(IsZeroTime(kEpoch));
  EXPECT_FALSE(IsZeroTime(kModTime));
}

// The form of the value decides which validator is used. An ETag must match strongly, and the date
// rows leave etag empty so that only the time can decide. Unlike in the other date checks, a
// missing time gives kFalse and not kNone, and so does a value of neither form.
TEST(HttpPreconditionsTest, IfRange) {
  struct Row {
    const char* name;
    std::string value;
    std::string etag;
    std::optional<TimePoint> mod_time;
    P want;
  } rows[] = {
      {"absent", "", "\"a\"", kModTime, P::kNone},
      {"same strong ETag", "\"a\"", "\"a\"", kModTime, P::kTrue},
      {"weak ETag never matches", "W/\"a\"", "W/\"a\"", kModTime, P::kFalse},
      {"other ETag", "\"b\"", "\"a\"", kModTime, P::kFalse},
      {"same second", kSame, "", kModTime, P::kTrue},
      {"other second", kEarlier, "", kModTime, P::kFalse},
      {"date without a time", kSame, "", kUnknown, P::kFalse},
      // Only a missing time refuses a date; the epoch is compared like any other.
      {"epoch date against the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", "", kEpoch, P::kTrue},
      {"neither form", "junk", "\"a\"", kModTime, P::kFalse},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckIfRange(row.value, row.etag, row.mod_time), row.want);
  }
}

}  // namespace
}  // namespace qv::http
