#pragma once
// Build-time settings, fixed when the executable is built.

namespace evenko::version {

extern const char* const Version;    // release version, "0.1.0"
extern const char* const CommitSHA;  // abbreviated source revision
extern const char* const BuildTime;  // RFC 3339 in UTC

}  // namespace evenko::version
