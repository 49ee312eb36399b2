/*
 * Checks the conversion of stored time text in both directions. One table drives parseDbTime
 * through the layouts it must read or refuse; the other turns RFC 3339 times into the text written
 * for SQLite. Failure messages carry the input text, so a broken row can be found by its case.
 */
#include "storage/db_time.hpp"

#include <gtest/gtest.h>

namespace evenko::storage {
namespace {

TEST(DbTime, ReadsEveryStoredForm) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339, or "" when the text must be refused
  };
  std::vector<Case> cases = {
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00Z"},  // CURRENT_TIMESTAMP on SQLite
      {"2024-05-01 10:00:00.5+00:00", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01 10:00:00.123456789+00:00", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00.25", "2024-05-01T10:00:00.25Z"},
      {"2024-05-01 10:00:00.123456+00", "2024-05-01T10:00:00.123456Z"},  // PostgreSQL
      {"2024-05-01 12:30:00+02:30", "2024-05-01T10:00:00Z"},
      {"2024-05-01 05:00:00-0500", "2024-05-01T10:00:00Z"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
      {"", ""},
      {"2024-05-01", ""},
      {"2024-05-01 10:00:00 UTC", ""},
      {"2024-13-01 10:00:00", ""},
      {"2024-05-01 10:00:00+5", ""},
  };
  for (const auto& c : cases) {
    auto t = parseDbTime(c.text);
    // An empty want marks a refusal; the continue keeps the code below from dereferencing a result
    // that holds an error.
    if (*c.want == '\0') {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    // Formatting in UTC shows that the offset was applied: 12:30:00 at +02:30 gives 10:00:00Z.
    EXPECT_EQ(c.want, formatRFC3339(*t)) << c.text;
  }
}

TEST(DbTime, WritesUtcTextThatBeginsWithTheDefaultLayout) {
  struct Case {
    const char* rfc3339;
    const char* want;
  };
  // Trailing zeros of a fraction are dropped: .500 becomes .5.
  std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00+00:00"},
      {"2024-05-01T10:00:00.500Z", "2024-05-01 10:00:00.5+00:00"},
      {"2024-05-01T12:00:00.000000001+02:00", "2024-05-01 10:00:00.000000001+00:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, sqliteTimeText(*parseRFC3339(c.rfc3339))) << c.rfc3339;
  }
}

}  // namespace
}  // namespace evenko::storage
