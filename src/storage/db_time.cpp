#include "storage/db_time.hpp"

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

// Brings a zone suffix into the "+hh:mm" form parseRFC3339 reads; false when the text
// after the clock is not a zone this layer knows.
bool normaliseZone(std::string& s, size_t zonePos) {
  if (zonePos == s.size()) {
    s += 'Z';
    return true;
  }
  std::string_view zone = std::string_view(s).substr(zonePos);
  if (zone == "Z" || zone == "z") return true;
  if (zone[0] != '+' && zone[0] != '-') return false;
  std::string digits;
  for (char c : zone.substr(1)) {
    if (isDigit(c)) {
      digits += c;
    } else if (c != ':') {
      return false;
    }
  }
  if (digits.size() == 2) digits += "00";
  if (digits.size() != 4) return false;  // seconds in an offset never come from UTC
  s.resize(zonePos + 1);
  s += digits.substr(0, 2) + ":" + digits.substr(2);
  return true;
}

}  // namespace

Result<SysTime> parseDbTime(std::string_view text) {
  auto bad = [&] { return failMsg(fmt::format("parse time \"{}\": unknown layout", text)); };
  if (text.size() < 19) return bad();
  std::string s(text);
  if (s[10] == ' ') s[10] = 'T';
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  if (!normaliseZone(s, pos)) return bad();
  auto t = parseRFC3339(s);
  if (!t) return bad();
  return *t;
}

}  // namespace evenko::storage
