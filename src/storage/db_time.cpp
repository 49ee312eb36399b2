#include "storage/db_time.hpp"

#include <algorithm>

namespace evenko::storage {

std::string sqliteTimeText(SysTime t) {
  std::string s = formatRFC3339(t);  // "YYYY-MM-DDTHH:MM:SS[.f]Z"
  s[10] = ' ';
  s.pop_back();
  s += "+00:00";
  return s;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The engines' texts ("2026-06-07 14:45:00.5+00", "...+00:00", "...Z", or no zone for
// UTC) brought into RFC 3339 in a small buffer: rows are read by the hundred thousand.
Result<SysTime> parseDbTime(std::string_view text) {
  auto bad = [&] { return failMsg(fmt::format("parse time \"{}\": unknown layout", text)); };
  constexpr std::size_t kMax = 48;
  if (text.size() < 19 || text.size() > kMax - 8) return bad();
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
  }
  char buf[kMax];
  std::copy(text.begin(), text.begin() + static_cast<long>(pos), buf);
  if (buf[10] == ' ') buf[10] = 'T';
  std::size_t n = pos;
  std::string_view zone = text.substr(pos);
  if (zone.empty() || zone == "Z" || zone == "z") {
    buf[n++] = 'Z';
  } else {
    if (zone[0] != '+' && zone[0] != '-') return bad();
    char digits[4];
    std::size_t count = 0;
    for (char c : zone.substr(1)) {
      if (isDigit(c)) {
        if (count == 4) return bad();
        digits[count++] = c;
      } else if (c != ':') {
        return bad();
      }
    }
    if (count == 2) {
      digits[2] = digits[3] = '0';
      count = 4;
    }
    if (count != 4) return bad();  // seconds in an offset never come from UTC
    buf[n++] = zone[0];
    buf[n++] = digits[0];
    buf[n++] = digits[1];
    buf[n++] = ':';
    buf[n++] = digits[2];
    buf[n++] = digits[3];
  }
  auto t = parseRFC3339(std::string_view(buf, n));
  if (!t) return bad();
  return *t;
}

}  // namespace evenko::storage
