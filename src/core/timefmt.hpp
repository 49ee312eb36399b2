#pragma once
// Points in time as RFC 3339 text and durations as duration text ("1h30m", "500ms").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace evenko {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// 0001-01-01T00:00:00Z, the zero time of records.
SysTime zeroTime();
bool isZero(SysTime t);
SysTime nowUtc();

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped ("Z" suffix).
std::string formatRFC3339(SysTime t);
// The same in the machine's local time zone with its offset (or "Z" when UTC).
std::string formatRFC3339Local(SysTime t);
// Accepts "2006-01-02T15:04:05Z", fractional seconds and "+hh:mm" offsets.
Result<SysTime> parseRFC3339(std::string_view s);

// Duration text: a sequence of decimal numbers (fractions allowed), each with a unit
// (ns, us, µs, ms, s, m, h), optionally signed; "0" alone is zero. A bare number fails.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// "1h30m0s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace evenko
