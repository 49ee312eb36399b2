#pragma once
// The process-wide structured logger: one JSON object per line, members in this order:
//   {"time":..., "level":..., "msg":..., <bound attrs>, <call attrs>, <context attrs>,
//    "trace_id":..., "span_id":...}
// time is the local time (RFC 3339, up to nine fractional digits); trace_id/span_id are
// written only when the context carries a valid span.
//
// Installed twice at start (bootstrap log, then the configured log); each installation
// replaces the default output and the default logger. A replaced output stays open until
// the process ends. Before the first installation records go to standard error as text
// lines. The level is shared by every logger and may change at any time; each record is
// judged by the level in force when it is written.
//
// All functions are thread-safe; lines never interleave. A failure to write a record is
// not reported. Once a structured log is installed, a record is formatted on the calling
// thread and written by a background writer, in batches (at the latest after 20 ms), in
// the order the records were made; flush() waits for it, and the process's normal exit
// flushes too. Past 16 MB waiting, records are dropped and the writer says how many.

#include <cstdint>
#include <functional>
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

// "debug", "Info", "warn+2", "ERROR-1" → level (names in any letter case, an optional
// signed whole-number offset). Failure: "unmarshal log level %q: %w", e.g.
//   unmarshal log level "verbose": slog: level string "verbose": unknown name
Result<int> parseLevel(std::string_view text);
std::string levelName(int level);

// The shared level; NewStructuredLog sets it too. Records below it are dropped before
// anything of them is built.
void setLevel(int level);
int currentLevel();
// Whether a record at this level would be written now.
bool enabled(int level);

// Builds and installs the process-wide logger at `level` and resets the default
// logger's bound attributes. With a log file, records go to standard output first, then
// to the file (rotated at 100 MB, 3 backups, 28 days, gzip). The directory part is created
// (0755, with parents) when not ".". Failures: the level error, "create log directory
// %q: %w", "open log file %q: %w"; on failure nothing is installed and the previous
// logger and level stay in force.
Status NewStructuredLog(std::string_view level, const std::string& logFile = "");

// A logger with attributes bound to it. Cheap to copy; writes through the current
// process-wide output. A group is bound as an attribute whose value is an object.
class Logger {
 public:
  Logger() = default;
  explicit Logger(Attrs bound) : bound_(std::move(bound)) {}
  // A derived logger whose bound attributes are these followed by `attrs`.
  Logger with(Attrs attrs) const;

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
// an INFO record of the default logger.
void plain(std::string_view line);
// A plain line, then the outputs are flushed and the process ends with exit code 1
// (without running static destructors: other threads may still be running).
[[noreturn]] void fatal(std::string_view line);

// Waits until every record made before the call has been written.
void flush();

// The attribute value of an error: its text.
inline boost::json::value errValue(const Error& e) { return boost::json::value(e.text()); }

// Tests: every record that passes the level check is also given, as its JSON line
// (without the line break), to this sink; an empty function stops it. The sink is called
// under the output lock, in output order, and must not log.
void setTestSink(std::function<void(std::string_view line)> sink);
// Tests: how many records have been formatted since the start.
std::uint64_t formattedRecords();

}  // namespace evenko::log
