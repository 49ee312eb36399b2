#pragma once
// Points in time as stored text. SQLite keeps times as text, so the program writes them
// in a form that orders like time: UTC, beginning with the layout of SQLite's own
// CURRENT_TIMESTAMP. PostgreSQL takes and returns TIMESTAMPTZ as text in the session
// time zone (UTC).

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace evenko::storage {

// "YYYY-MM-DD HH:MM:SS[.fraction]+00:00": UTC, fraction without trailing zeros and left
// out when zero. Same-second values sort after CURRENT_TIMESTAMP's "YYYY-MM-DD HH:MM:SS".
std::string sqliteTimeText(SysTime t);

// Reads stored time text: "YYYY-MM-DD HH:MM:SS" (taken as UTC), 'T' in place of the
// blank, an optional fraction of up to nine digits, an optional zone "Z", "+hh:mm",
// "+hhmm" or "+hh" (PostgreSQL's output). Fails with a message naming the text.
Result<SysTime> parseDbTime(std::string_view text);

}  // namespace evenko::storage
