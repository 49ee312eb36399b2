#pragma once
// Points in time as RFC 3339 text and durations as duration text ("1h30m", "500ms").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace evenko {

// A point in time with nanosecond precision over the whole range of years 1 to 9999
// (a 64-bit nanosecond count since 1970 cannot reach year 1, the zero time of records).
class SysTime {
 public:
  constexpr SysTime() = default;
  constexpr SysTime(std::int64_t unixSeconds, std::int32_t nanos) : sec_(unixSeconds), nsec_(nanos) {}
  static SysTime fromSystem(std::chrono::system_clock::time_point t);

  std::int64_t unixSeconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  std::int64_t unixNanos() const { return sec_ * 1000000000 + nsec_; }  // 1678..2262 only
  std::chrono::system_clock::time_point toSystem() const;

  SysTime operator+(std::chrono::nanoseconds d) const;
  SysTime operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  std::chrono::nanoseconds operator-(const SysTime& o) const;
  auto operator<=>(const SysTime&) const = default;
  bool operator==(const SysTime&) const = default;

 private:
  std::int64_t sec_ = 0;
  std::int32_t nsec_ = 0;  // 0..999999999
};

// 0001-01-01T00:00:00Z, the zero time of records.
SysTime zeroTime();
bool isZero(SysTime t);
// The system clock in UTC, corrected by the clock correction below.
SysTime nowUtc();
// The local calendar day (the machine's time zone) that `now` falls in: [midnight,
// midnight + 24h).
std::pair<SysTime, SysTime> localDayBounds(SysTime now);
// What nowUtc() adds to the system clock: zero unless this instance learned that its clock
// is off (a venue box without a network clock learns the online server's at every sync
// exchange), so that what it stamps compares with what the online server stamps.
// Process-wide, like the clock it corrects; thread-safe.
void setClockCorrection(std::chrono::nanoseconds d);
std::chrono::nanoseconds clockCorrection();

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped ("Z" suffix).
std::string formatRFC3339(SysTime t);
// The same, appended to out.
void appendRFC3339(std::string& out, SysTime t);
// The same in the machine's local time zone with its offset (or "Z" when UTC).
std::string formatRFC3339Local(SysTime t);
// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT" and back (IMF-fixdate only).
std::string formatHttpDate(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);
// "07.06.2026 14:45" and "2026-06-07 14:45", in UTC: the dates of tickets and letters.
std::string formatDayFirst(SysTime t);
std::string formatYearFirst(SysTime t);
// Accepts "2006-01-02T15:04:05Z", fractional seconds and "+hh:mm" offsets.
Result<SysTime> parseRFC3339(std::string_view s);

// Duration text: a sequence of decimal numbers (fractions allowed), each with a unit
// (ns, us, µs, ms, s, m, h), optionally signed; "0" alone is zero. A bare number fails.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// "1h30m0s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace evenko
