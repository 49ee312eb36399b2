#pragma once
// The process-wide structured logger: one JSON object per line,
//   {"time":..., "level":..., "msg":..., <bound attrs>, <call attrs>, <context attrs>,
//    "trace_id":..., "span_id":...}
// Installed twice at start (bootstrap log, then the configured log); each installation
// replaces the default. The level is shared by every logger and may change at any time.
// All functions are thread-safe; writes are serialised so lines never interleave. A
// failure to write a record is not reported.

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::log {

// Numeric levels: DEBUG -4, INFO 0, WARN 4, ERROR 8; values between are written as the
// lower name with a signed offset ("INFO+2").
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// "debug", "Info", "warn+2", "ERROR-1" → level. Failure: "unmarshal log level %q: %w".
Result<int> parseLevel(std::string_view text);
std::string levelName(int level);

// Builds and installs the process-wide logger at `level`. With a log file, records go
// to standard output first, then to the file (rotated at 100 MB, 3 backups, 28 days,
// gzip). Directory part created (0755) when not ".". On failure nothing is installed.
Status NewStructuredLog(std::string_view level, const std::string& logFile = "");

// A logger with attributes bound to it. Cheap to copy.
class Logger {
 public:
  Logger() = default;
  explicit Logger(Attrs bound) : bound_(std::move(bound)) {}
  // A derived logger whose bound attributes are these followed by `attrs`.
  Logger with(Attrs attrs) const;
  // A derived logger whose later attributes (call's and the context's... ) are nested
  // under an object named `name` is not needed here: bind a group as an object value.

  bool enabled(int level) const;
  void log(int level, const Context& ctx, std::string_view msg, Attrs attrs = {}) const;
  void debug(const Context& ctx, std::string_view msg, Attrs attrs = {}) const;
  void info(const Context& ctx, std::string_view msg, Attrs attrs = {}) const;
  void warn(const Context& ctx, std::string_view msg, Attrs attrs = {}) const;
  void error(const Context& ctx, std::string_view msg, Attrs attrs = {}) const;

  const Attrs& bound() const { return bound_; }

 private:
  Attrs bound_;
};

// The default logger (with the attributes bound by setDefaultAttrs).
Logger defaultLogger();
// Replaces the default logger by one that binds `attrs` (the instance and build
// attributes added after the configuration is read).
void setDefaultAttrs(Attrs attrs);

// Shorthands on the default logger.
void debug(const Context& ctx, std::string_view msg, Attrs attrs = {});
void info(const Context& ctx, std::string_view msg, Attrs attrs = {});
void warn(const Context& ctx, std::string_view msg, Attrs attrs = {});
void error(const Context& ctx, std::string_view msg, Attrs attrs = {});

// The plain logger: before a structured log is installed it writes
// "2006/01/02 15:04:05 line" (local time) to standard error; afterwards the line becomes
// an INFO record of the structured log.
void plain(std::string_view line);
// A plain line, then exit code 1.
[[noreturn]] void fatal(std::string_view line);

// The attribute value of an error: its text.
inline boost::json::value errValue(const Error& e) { return boost::json::value(e.text()); }

// Tests: send every record (after the level check) also to this sink; empty to stop.
void setTestSink(std::function<void(std::string_view line)> sink);

}  // namespace evenko::log
