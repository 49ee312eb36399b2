#pragma once
// The service host: how the process learns that a service manager started it, serves as
// that service, and installs or removes itself. One backend per platform: the Windows
// service control manager (service_windows.cpp) and systemd (service_systemd.cpp).
// Only the standard library is used here so that the Windows backend compiles without
// the core headers. Texts are UTF-8.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

namespace evenko::platform {

// The service's identity (one per machine).
inline constexpr const char* kServiceName = "Evenko";
inline constexpr const char* kServiceDisplayName = "Evenko";
inline constexpr const char* kServiceDescription =
    "Evenko - event management, registration, QR tickets and winner draws";

// The process arguments without the program name.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Whether a service manager started this process; an error text when that cannot be told.
std::expected<bool, std::string> isService();

// Moves to the executable's directory, then serves as the service until it stops. The
// value is the process exit code (Windows: 0, the service's own exit code goes to the
// service manager; systemd: the service's exit code). Errors: "chdir to exe dir: ...",
// "svc.Run: ...".
std::expected<int, std::string> runService(const std::string& configFile);

// The two commands. Both end the process: exit code 0 after success, 1 after failure
// (with "Error creating service: ..." or "Error deleting service: ..." on stderr).
[[noreturn]] void installService(const std::string& configFile);
[[noreturn]] void uninstallService();

// Writes the printf-style text and a line break to standard error, then exits with 1.
[[noreturn]] void dief(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void dief(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(1);
}

}  // namespace evenko::platform
