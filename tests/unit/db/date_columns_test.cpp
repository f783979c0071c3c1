// Tests of the read-back rule for date columns: every accepted layout, fractions and offsets,
// the texts left unchanged, and the declared types the rule applies to.
#include "db/date_columns.h"

#include <gtest/gtest.h>

namespace qv::db {
namespace {

// Checks NormalizeTimeText and IsTimeDeclType against tables of cases. The first test pairs each
// stored text with the exact text expected on reading. A text that does not parse in full must
// come back unchanged, so rejection shows only as output equal to input. The second test fixes
// which declared column types count as time columns.
struct TimeTextCase {
  const char* name;
  const char* input;
  // Equals input both for a rejected text and for one already in the normal form, so the case name
  // tells the two apart.
  const char* want;
};

TEST(DbTimeTextTest, ReadBackRule) {
  // For "2026-12-19 09:15:00.500" the blank becomes T, .500 is trimmed to .5 and the absent offset
  // becomes Z. An offset is kept and not converted: 10:15:00+01:00 stays 10:15:00+01:00 and does
  // not become 09:15:00Z.
  const TimeTextCase cases[] = {
      {"current_timestamp form", "2026-12-19 09:15:00", "2026-12-19T09:15:00Z"},
      {"rfc3339 utc stays", "2026-12-19T09:15:00Z", "2026-12-19T09:15:00Z"},
      {"offset kept", "2026-12-19T10:15:00+01:00", "2026-12-19T10:15:00+01:00"},
      {"blank and negative offset", "2026-12-19 10:15:00-05:30", "2026-12-19T10:15:00-05:30"},
      {"zero offset becomes Z", "2026-12-19T10:15:00+00:00", "2026-12-19T10:15:00Z"},
      {"fraction kept trimmed", "2026-12-19 09:15:00.500", "2026-12-19T09:15:00.5Z"},
      {"zero fraction dropped", "2026-12-19 09:15:00.000", "2026-12-19T09:15:00Z"},
      {"fraction with offset", "2026-12-19T09:15:00.5+02:00", "2026-12-19T09:15:00.5+02:00"},
      {"digits past nanoseconds ignored", "2026-12-19 09:15:00.123456789123",
       "2026-12-19T09:15:00.123456789Z"},
      {"comma fraction", "2026-12-19 09:15:00,25", "2026-12-19T09:15:00.25Z"},
      {"hours and minutes", "2026-12-19 09:15", "2026-12-19T09:15:00Z"},
      {"hours and minutes with T", "2026-12-19T09:15", "2026-12-19T09:15:00Z"},
      {"date alone", "2026-12-19", "2026-12-19T00:00:00Z"},
      {"date with Z", "2026-12-19Z", "2026-12-19T00:00:00Z"},
      {"single digit hour", "2026-12-19 9:15:00", "2026-12-19T09:15:00Z"},
      {"run of blanks", "2026-12-19   09:15:00", "2026-12-19T09:15:00Z"},
      {"leap day", "2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
      {"offset then Z", "2026-12-19T09:15:00+01:00Z", "2026-12-19T09:15:00+01:00"},
      {"junk unchanged", "not a date", "not a date"},
      {"empty unchanged", "", ""},
      {"month 13 unchanged", "2026-13-01", "2026-13-01"},
      {"february 30 unchanged", "2026-02-30", "2026-02-30"},
      {"no leap day unchanged", "2023-02-29 00:00:00", "2023-02-29 00:00:00"},
      {"hour 24 unchanged", "2026-12-19 24:00:00", "2026-12-19 24:00:00"},
      {"minute 60 unchanged", "2026-12-19 09:60:00", "2026-12-19 09:60:00"},
      {"second 60 unchanged", "2026-12-19 09:15:60", "2026-12-19 09:15:60"},
      {"offset without colon unchanged", "2026-12-19T09:15:00+0100", "2026-12-19T09:15:00+0100"},
      {"only one Z dropped", "2026-12-19T09:15:00ZZ", "2026-12-19T09:15:00ZZ"},
      {"lower-case z unchanged", "2026-12-19T09:15:00z", "2026-12-19T09:15:00z"},
      {"trailing text unchanged", "2026-12-19 09:15:00 x", "2026-12-19 09:15:00 x"},
      {"short month unchanged", "2026-1-19", "2026-1-19"},
      {"five digit year unchanged", "12026-01-01", "12026-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeTimeText(c.input), c.want);
  }
}

TEST(DbTimeTextTest, DeclaredTypes) {
  // Letter case must not matter.
  for (const char* t : {"DATETIME", "datetime", "Date", "TIMESTAMP"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(IsTimeDeclType(t));
  }
  // The whole name must match: DATETIME2 begins with an accepted name and is still refused, so a
  // prefix comparison would fail here.
  for (const char* t : {"TEXT", "DATETIME2", "INTEGER", ""}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(IsTimeDeclType(t));
  }
}

}  // namespace
}  // namespace qv::db
