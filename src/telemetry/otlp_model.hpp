#pragma once
// What the exporters send: spans, metric points and log records, grouped the way an OTLP
// export request groups them (resource → instrumentation scope → items). Plain values
// with no behaviour; otlp_proto.hpp and otlp_json.hpp turn them into request bodies.
//
// Attribute values are the JSON values of core's Attrs and map to OTLP's AnyValue:
// string, bool, int64 and double as themselves, an array as an array value (of any of
// these), an object as a key/value list, null as an empty value. An unsigned integer
// above the int64 range travels as its decimal text.
//
// Times are nanoseconds since the Unix epoch; zero means "not known" and is left out of
// the encoded request, as is every other field holding its default value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"

namespace evenko::telemetry::otlp {

// Ids as raw bytes, the layout of the span contexts' ids (their bytes()). All zeros
// means "none".
using TraceIdBytes = std::array<unsigned char, 16>;
using SpanIdBytes = std::array<unsigned char, 8>;
using UnixNanos = std::uint64_t;

// A span's flags: the W3C trace flags (bit 0: sampled) in the low 8 bits, and above them
// whether the parent is known to be local or remote (set HasIsRemote, and IsRemote as
// well for a parent that came from another process).
inline constexpr std::uint32_t kSpanFlagsHasIsRemote = 0x100;
inline constexpr std::uint32_t kSpanFlagsIsRemote = 0x200;

struct Resource {
  Attrs attributes;
  std::uint32_t droppedAttributesCount = 0;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  Attrs attributes;
};

// ---- traces ----

enum class SpanKind : int {
  Unspecified = 0,
  Internal = 1,
  Server = 2,
  Client = 3,
  Producer = 4,
  Consumer = 5,
};

enum class StatusCode : int { Unset = 0, Ok = 1, Error = 2 };

struct SpanStatus {
  StatusCode code = StatusCode::Unset;
  std::string message;  // meaningful with Error only
};

struct SpanEvent {
  std::string name;
  UnixNanos time = 0;
  Attrs attributes;
  std::uint32_t droppedAttributesCount = 0;
};

// The event a span carries for a recorded error: named "exception", with the error's
// text as exception.message (and its type, when given, as exception.type).
inline SpanEvent exceptionEvent(UnixNanos time, std::string_view message,
                                std::string_view type = {}) {
  SpanEvent e{"exception", time, {{"exception.message", message}}, 0};
  if (!type.empty()) e.attributes.emplace_back("exception.type", type);
  return e;
}

struct SpanData {
  TraceIdBytes traceId{};
  SpanIdBytes spanId{};
  SpanIdBytes parentSpanId{};  // all zeros for a root span
  std::string traceState;      // W3C tracestate text, usually empty
  std::uint32_t flags = 0;     // trace flags and the kSpanFlags* bits
  std::string name;
  SpanKind kind = SpanKind::Internal;
  UnixNanos startTime = 0;
  UnixNanos endTime = 0;
  Attrs attributes;
  std::vector<SpanEvent> events;
  SpanStatus status;
  std::uint32_t droppedAttributesCount = 0;
  std::uint32_t droppedEventsCount = 0;
};

struct ScopeSpans {
  InstrumentationScope scope;
  std::vector<SpanData> spans;
};

// ---- metrics ----

enum class Temporality : int { Unspecified = 0, Delta = 1, Cumulative = 2 };

// One integer point of a sum or a gauge. A gauge's start time is ignored by receivers
// and is normally zero.
struct NumberPoint {
  Attrs attributes;
  UnixNanos startTime = 0;
  UnixNanos time = 0;
  std::int64_t value = 0;
};

struct Sum {
  std::vector<NumberPoint> points;
  Temporality temporality = Temporality::Cumulative;
  bool monotonic = true;
};

struct Gauge {
  std::vector<NumberPoint> points;
};

// Explicit-bucket histogram point: bucketCounts has one entry more than explicitBounds
// (the last bucket is everything above the last bound). min and max are absent when
// nothing was recorded.
struct HistogramPoint {
  Attrs attributes;
  UnixNanos startTime = 0;
  UnixNanos time = 0;
  std::uint64_t count = 0;
  double sum = 0;
  std::vector<std::uint64_t> bucketCounts;
  std::vector<double> explicitBounds;
  std::optional<double> min;
  std::optional<double> max;
};

struct Histogram {
  std::vector<HistogramPoint> points;
  Temporality temporality = Temporality::Cumulative;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  std::variant<Sum, Gauge, Histogram> data;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<MetricData> metrics;
};

// ---- logs ----

// The first of each group of four; the ones between (Info2 = 10, ...) are valid too.
enum class SeverityNumber : int {
  Unspecified = 0,
  Trace = 1,
  Debug = 5,
  Info = 9,
  Warn = 13,
  Error = 17,
  Fatal = 21,
};

struct LogRecordData {
  UnixNanos time = 0;
  UnixNanos observedTime = 0;
  SeverityNumber severityNumber = SeverityNumber::Unspecified;
  std::string severityText;  // "INFO", "WARN", ...
  std::string body;
  Attrs attributes;
  TraceIdBytes traceId{};  // all zeros outside a span
  SpanIdBytes spanId{};
  std::uint32_t flags = 0;  // W3C trace flags of the span
  std::uint32_t droppedAttributesCount = 0;
};

struct ScopeLogs {
  InstrumentationScope scope;
  std::vector<LogRecordData> records;
};

}  // namespace evenko::telemetry::otlp
