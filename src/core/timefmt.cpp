/*
 * Converts points in time and durations to text and back, and supplies the corrected current time.
 * Times are kept as whole seconds since 1970 plus a nanosecond part that is never negative, so
 * times before 1970 need rounding down wherever seconds or days are split; the same pattern recurs
 * in the conversions below. The RFC 3339 formatters share one routine that takes an offset in
 * seconds, and the parsers check lengths and ranges before they build a time. The clock correction
 * is the one piece of shared mutable state, and only nowUtc applies it.
 */
#include "core/timefmt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>

namespace evenko {

using namespace std::chrono;

// Integer division rounds towards zero, so a negative remainder borrows one second: -1 ns becomes
// second -1 with 999999999 nanoseconds. Comparison relies on this single form, as it looks at the
// seconds first and then at the nanoseconds.
SysTime SysTime::fromSystem(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return SysTime(sec, static_cast<std::int32_t>(rem));
}

system_clock::time_point SysTime::toSystem() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

// The duration is split into seconds and a remainder before adding, so total stays between
// -999999999 and 1999999998. A carry goes into the seconds by the division, a borrow by the step
// below. Adding -1 ns to second 5 exactly gives second 4 and 999999999.
SysTime SysTime::operator+(nanoseconds d) const {
  std::int64_t total = nsec_ + d.count() % 1000000000;
  std::int64_t sec = sec_ + d.count() / 1000000000 + total / 1000000000;
  total %= 1000000000;
  if (total < 0) {
    total += 1000000000;
    --sec;
  }
  return SysTime(sec, static_cast<std::int32_t>(total));
}

// The result is a 64-bit nanosecond count, so the two times must lie within about 292 years of
// each other.
nanoseconds SysTime::operator-(const SysTime& o) const {
  return seconds(sec_ - o.sec_) + nanoseconds(nsec_ - o.nsec_);
}

SysTime zeroTime() {
  // The day count is negative here, 719162 days before 1970, which gives second -62135596800.
  return SysTime(sys_days(year(1) / January / 1).time_since_epoch().count() * 86400LL, 0);
}

bool isZero(SysTime t) { return t == zeroTime(); }

namespace {
// Atomic because the correction may be set on one thread while others read the time.
std::atomic<std::int64_t> correctionNanos{0};
}  // namespace

void setClockCorrection(std::chrono::nanoseconds d) { correctionNanos = d.count(); }

std::chrono::nanoseconds clockCorrection() { return std::chrono::nanoseconds(correctionNanos); }

SysTime nowUtc() { return SysTime::fromSystem(system_clock::now()) + clockCorrection(); }

// Writes n as exactly `width` digits (n is never negative here, and fits).
static char* putDigits(char* p, std::int64_t n, int width) {
  // Fills from the right, so short numbers get leading zeros: 7 at width 4 becomes "0007". No
  // terminator is written; the returned pointer is where the next character goes.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return p + width;
}

// "YYYY-MM-DDTHH:MM:SS" with the fraction of a second without trailing zeros ("" when
// whole), then "Z" or the offset "+HH:MM".
static void appendWithOffset(std::string& out, SysTime t, int offsetSeconds) {
  // The offset goes in before the split into days, so the date moves with the zone too. Before
  // 1970 the remainder is negative and a day is borrowed: second -1 becomes day -1, second 86399,
  // which is 23:59:59 on 31 December 1969.
  std::int64_t local = t.unixSeconds() + offsetSeconds;
  std::int64_t dayNum = local / 86400, secOfDay = local % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --dayNum;
  }
  year_month_day ymd{sys_days(days(dayNum))};
  char buf[48];
  char* p = buf;
  int y = int(ymd.year());
  // putDigits handles neither a sign nor a fifth digit, so years outside 0 to 9999 take the
  // general formatter.
  if (y < 0 || y > 9999) {
    p = fmt::format_to(p, "{:04d}", y);
  } else {
    p = putDigits(p, y, 4);
  }
  *p++ = '-';
  p = putDigits(p, unsigned(ymd.month()), 2);
  *p++ = '-';
  p = putDigits(p, unsigned(ymd.day()), 2);
  *p++ = 'T';
  p = putDigits(p, secOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, (secOfDay / 60) % 60, 2);
  *p++ = ':';
  p = putDigits(p, secOfDay % 60, 2);
  if (std::int64_t ns = t.nanos(); ns != 0) {
    *p++ = '.';
    // Writes all nine digits and then drops trailing zeros: 500000000 leaves ".5". As ns is not
    // zero here, at least one digit stays after the point.
    char* digits = p;
    p = putDigits(p, ns, 9);
    while (p > digits && p[-1] == '0') --p;
  }
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetSeconds < 0 ? '-' : '+';
    // The sign is already written, so the rest works on the absolute value in whole minutes: 19800
    // seconds are 330 minutes, "05:30".
    int off = std::abs(offsetSeconds) / 60;
    p = putDigits(p, off / 60, 2);
    *p++ = ':';
    p = putDigits(p, off % 60, 2);
  }
  out.append(buf, p);
}

static std::string formatWithOffset(SysTime t, int offsetSeconds) {
  std::string s;
  appendWithOffset(s, t, offsetSeconds);
  return s;
}

std::string formatRFC3339(SysTime t) { return formatWithOffset(t, 0); }

void appendRFC3339(std::string& out, SysTime t) { appendWithOffset(out, t, 0); }

// The offset is looked up for t itself and not for the present moment, so a summer date gets the
// summer offset even when formatted in winter.
std::string formatRFC3339Local(SysTime t) {
  std::time_t tt = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return formatWithOffset(t, static_cast<int>(tm.tm_gmtoff));
}

// Reads exactly n digits from pos. The bounds check comes first, so callers may ask for a position
// past the end and simply get false. out may hold a partial number after a failure.
static bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Result<SysTime> parseRFC3339(std::string_view s) {
  auto bad = [&] {
    return failMsg(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s));
  };
  int y, mo, d, h, mi, se;
  // 20 is the length of the shortest accepted form, "2006-01-02T15:04:05Z". The size is tested
  // before any character is indexed directly, so the order of these conditions matters.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return bad();
  }
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are cut off, not rounded, but still counted in n. Shorter fractions
      // are scaled up below: ".5" gives ns = 5 and n = 1, then eight multiplications by ten make
      // 500000000.
      if (n < 9) ns = ns * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (int i = n; i < 9; ++i) ns *= 10;
  }
  int offset = 0;
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The size test must stand before s[pos + 3], because the first digits call vouches only for
    // the two hour digits.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+03:00" gives 10800. It is subtracted below, since local time runs ahead of UTC by that
    // much: 12:00+03:00 is 09:00Z.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return bad();
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() knows the month lengths, so 30 February is refused. A leap second written as 60 is
  // refused as well, unlike in parseHttpDate.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) {
    return failMsg(fmt::format("parsing time \"{}\": value out of range", s));
  }
  std::int64_t sec = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 +
                    se - offset;
  return SysTime(sec, static_cast<std::int32_t>(ns));
}

// Sums number-and-unit pairs in nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5.4e12. Units may
// come in any order and may repeat. One sign at the front covers the whole sum.
Result<nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return failMsg(fmt::format("time: invalid duration \"{}\"", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is taken off, so "-0" and "+0" pass too; any other number without a unit
  // fails in the loop.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    long double v = 0;
    size_t i = 0;
    // Set by a digit on either side of the point, so "1.s" and ".5s" are accepted while ".s" is
    // not.
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return invalid();
    s.remove_prefix(i);
    // The unit runs to the next digit or point, so "ms" is read whole and never as "m" followed by
    // "s".
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) {
      return failMsg(fmt::format("time: missing unit in duration \"{}\"", orig));
    }
    long double mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mul = 1e3L;
    else if (unit == "ms") mul = 1e6L;
    else if (unit == "s") mul = 1e9L;
    else if (unit == "m") mul = 60e9L;
    else if (unit == "h") mul = 3600e9L;
    else return failMsg(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    total += v * mul;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  // Adding a half before the cast rounds to the nearest nanosecond: "1.5ns" gives 2. The sign is
  // applied afterwards, so "-1.5ns" gives -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return nanoseconds(neg ? -ns : ns);
}

std::string formatDuration(nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  std::string sign = v < 0 ? "-" : "";
  // The smallest 64-bit value has no positive counterpart, so one is added before negating and
  // given back in unsigned arithmetic.
  uint64_t u = v < 0 ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
  if (u < 1000000000ULL) {
    // Sub-second: the largest unit that keeps a whole part.
    const char* unit;
    uint64_t div;
    if (u < 1000) {
      return sign + fmt::format("{}ns", u);
    } else if (u < 1000000) {
      unit = "µs";
      div = 1000;
    } else {
      unit = "ms";
      div = 1000000;
    }
    // The remainder needs its leading zeros back, as many digits as div has zeros. For 1050000 ns
    // the remainder is 50000, padded to "050000" and trimmed to "05", which gives "1.05ms".
    std::string frac = fmt::format("{}", u % div);
    frac = std::string(std::to_string(div).size() - 1 - frac.size(), '0') + frac;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return sign + fmt::format("{}{}{}{}", u / div, frac.empty() ? "" : ".", frac, unit);
  }
  uint64_t secs = u / 1000000000ULL, nanos = u % 1000000000ULL;
  std::string out;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  // Once hours are shown, minutes are too, even when zero, and seconds always are: 3600 s gives
  // "1h0m0s", 90 s gives "1m30s".
  if (h) out += fmt::format("{}h", h);
  if (h || m) out += fmt::format("{}m", m);
  std::string frac = nanos ? fmt::format("{:09d}", nanos) : "";
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += fmt::format("{}{}{}s", s, frac.empty() ? "" : ".", frac);
  return sign + out;
}

namespace {

struct Minute {
  int year;
  unsigned month, day;
  long hours, minutes;
};

Minute minuteOf(SysTime t) {
  using namespace std::chrono;
  // floor rounds down for times before 1970 too, so the time of day is never negative. Seconds are
  // dropped, not rounded: 14:45:59 shows as 14:45.
  const sys_seconds at{seconds{t.unixSeconds()}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count())};
}

}  // namespace

std::string formatDayFirst(SysTime t) {
  const Minute m = minuteOf(t);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", m.day, m.month, m.year, m.hours,
                     m.minutes);
}

std::string formatYearFirst(SysTime t) {
  const Minute m = minuteOf(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", m.year, m.month, m.day, m.hours,
                     m.minutes);
}

namespace {
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A decimal number of exactly the given digits.
std::optional<unsigned> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Callers pass at most four digits, so the sum cannot overflow.
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}
}  // namespace

std::string formatHttpDate(std::chrono::sys_seconds t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(t - days);
  std::chrono::weekday wd(days);
  // c_encoding counts from Sunday as 0, matching kDays; months count from 1, hence the minus one.
  // English names come from the tables, whatever the process locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || !text.ends_with(" GMT")) {
    return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) { return digits(text.substr(pos, len)); };
  auto day = num(5, 2), year = num(12, 4), h = num(17, 2), mi = num(20, 2), s = num(23, 2);
  auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  // Second 60 is let through for leap seconds and carries over in the sum: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!day || !year || !h || !mi || !s || month == std::end(kMonths) || *h > 23 || *mi > 59 ||
      *s > 60) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)),
                                  std::chrono::month(static_cast<unsigned>(month - kMonths) + 1),
                                  std::chrono::day(*day)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*s);
}

std::pair<SysTime, SysTime> localDayBounds(SysTime now) {
  std::time_t t = static_cast<std::time_t>(now.unixSeconds());
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime work out whether summer time holds at midnight, which may differ from the state
  // at `now`.
  tm.tm_isdst = -1;
  SysTime midnight(static_cast<std::int64_t>(std::mktime(&tm)), 0);
  return {midnight, midnight + std::chrono::hours(24)};
}

}  // namespace evenko
