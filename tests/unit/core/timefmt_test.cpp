/*
 * Checks that times and durations can be read from text and written back in one normal form. Each
 * good case is parsed, then its result is formatted, so the expected text may differ from the
 * input. Malformed text must be refused as a whole, even when it starts well.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

namespace evenko {
namespace {

using namespace std::chrono;

TEST(Time, Rfc3339RoundTripsWithUpToNineDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Output is in UTC without trailing zeros in the fraction: 17:45:25+03:00 loses three hours and
  // becomes 14:45:25Z, and .500 becomes .5.
  Case cases[] = {
      {"2026-06-07T14:45:25Z", "2026-06-07T14:45:25Z"},
      {"2026-06-07T14:45:25.500Z", "2026-06-07T14:45:25.5Z"},
      {"2026-06-07T14:45:25.123456789Z", "2026-06-07T14:45:25.123456789Z"},
      {"2026-06-07T17:45:25+03:00", "2026-06-07T14:45:25Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(c.out, formatRFC3339(*t)) << c.in;
  }
  EXPECT_TRUE(isZero(*parseRFC3339("0001-01-01T00:00:00Z")));
  for (const char* bad : {"", "2026-06-07", "2026-06-07 14:45", "2026-13-07T14:45:25Z",
                          "2026-06-07T14:45:25", "2026-06-07T14:45:25Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Duration, ParsesAndFormatsDurationText) {
  struct Case {
    const char* in;
    nanoseconds want;
    const char* text;
  };
  // Smaller units are written out even when zero, so 1.5h gives 1h30m0s. A bare "0" needs no unit,
  // though "30" is refused.
  Case cases[] = {
      {"30s", 30s, "30s"},       {"1h30m", 90min, "1h30m0s"}, {"500ms", 500ms, "500ms"},
      {"1.5h", 90min, "1h30m0s"}, {"0", 0s, "0s"},            {"-2m", -2min, "-2m0s"},
      {"1m0.5s", 60500ms, "1m0.5s"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(c.want, *d) << c.in;
    EXPECT_EQ(c.text, formatDuration(*d)) << c.in;
  }
  for (const char* bad : {"30", "", "s", "1x", "1.5", "h1"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace evenko
