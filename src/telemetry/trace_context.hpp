#pragma once
// Trace identity and its propagation between processes: trace and span ids, the span
// context a request carries, the W3C `traceparent` / `tracestate` headers and the W3C
// `baggage` header.
//
// Everything here is a value or a pure function and safe to use from any thread. Parsers
// never throw and never abort on outside input: a header that cannot be used comes back
// as "nothing" (an invalid SpanContext, an empty trace state, a Baggage without the bad
// members), as the standards ask, so a caller simply starts a new trace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace evenko::telemetry {

// A fixed-size identifier written as lower-case hexadecimal. All zeros is the invalid
// id ("no trace", "no span"); a generated id is never all zeros.
template <std::size_t N>
class HexId {
 public:
  using Bytes = std::array<unsigned char, N>;
  static constexpr std::size_t kSize = N;
  static constexpr std::size_t kHexSize = 2 * N;

  constexpr HexId() = default;
  constexpr explicit HexId(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 2N lower-case hexadecimal digits; anything else gives nothing. All zeros
  // parses (to an invalid id): validity is the caller's question.
  static std::optional<HexId> fromHex(std::string_view hex);

  const Bytes& bytes() const { return bytes_; }
  bool valid() const;
  std::string hex() const;

  friend bool operator==(const HexId&, const HexId&) = default;

 private:
  Bytes bytes_{};
};

// Defined once, in trace_context.cpp.
extern template class HexId<16>;
extern template class HexId<8>;

using TraceId = HexId<16>;
using SpanId = HexId<8>;

// Fresh ids from a per-thread pseudo-random generator seeded once per thread from the
// secure random source: no lock and no system call per id. Never all zeros. Ids are
// unique, not secret: never use them as tokens.
TraceId newTraceId();
SpanId newSpanId();

// The `sampled` bit of the trace flags.
inline constexpr std::uint8_t kTraceFlagSampled = 0x01;

// The identity of a span as it travels with a request or a job.
struct SpanContext {
  TraceId traceId;
  SpanId spanId;
  std::uint8_t traceFlags = 0;
  // The `tracestate` list as it goes out again: members joined by ",", no blanks;
  // empty when there is none.
  std::string traceState;
  // True when the identity came from another process (extracted from headers).
  bool remote = false;

  // Both ids non-zero.
  bool valid() const { return traceId.valid() && spanId.valid(); }
  bool sampled() const { return (traceFlags & kTraceFlagSampled) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// ---- W3C Trace Context ----

// Parses a `traceparent` value ("00-<32 hex trace id>-<16 hex span id>-<2 hex flags>").
// Version 00 must be exactly that; a higher version may carry more fields after a "-",
// of which only the first four are read (and of its flags only the sampled bit). Version
// ff, upper-case hex, all-zero ids and wrong lengths or separators give nothing. The
// result is marked remote and has no trace state.
std::optional<SpanContext> parseTraceparent(std::string_view value);

// The version 00 `traceparent` of a context; meaningful only for a valid one.
std::string formatTraceparent(const SpanContext& span);

// Checks a `tracestate` value and returns it normalised (members joined by "," without
// blanks or empty members), or "" when it must be dropped: a malformed member, a key
// given twice or more than 32 members drops the whole value. Over 512 characters, whole
// members are removed, those longer than 128 characters first, then from the end.
std::string normalizeTraceState(std::string_view value);

// ---- W3C Baggage ----

// One baggage member. The value is decoded (percent-decoding, invalid UTF-8 replaced by
// U+FFFD); the properties are kept as received between ";" but without blanks
// ("ttl=60;private"), and are not interpreted here.
struct BaggageEntry {
  std::string key;
  std::string value;
  std::string properties;

  friend bool operator==(const BaggageEntry&, const BaggageEntry&) = default;
};

// Name/value pairs that travel with a request, in the order received. A key appears at
// most once; setting it again replaces the value in place.
class Baggage {
 public:
  // At most this many members and this many bytes of header are read or written.
  static constexpr std::size_t kMaxMembers = 180;
  static constexpr std::size_t kMaxBytes = 8192;

  const std::vector<BaggageEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::optional<std::string_view> get(std::string_view key) const;
  // Adds or replaces a member. False (and nothing changes) when the key is not an HTTP
  // token or the properties are malformed.
  bool set(std::string key, std::string value, std::string properties = {});

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  std::vector<BaggageEntry> entries_;
};

// Parses a `baggage` value. Malformed members are skipped; members past the 180th or
// ending past the first 8192 bytes are dropped whole.
Baggage parseBaggage(std::string_view value);

// The `baggage` value: values percent-encoded where the header's character set requires
// it. Members that would pass 180 or 8192 bytes are left out whole. "" when empty.
std::string formatBaggage(const Baggage& baggage);

// ---- Propagation through request headers ----

// Reads one header by its lower-case name; "" when absent. Case-insensitive matching of
// names and joining repeated headers with "," are the carrier's job. A copy rather than a
// view, so that a carrier building the text on the fly cannot hand out a dangling one.
using HeaderGetter = std::function<std::string(std::string_view name)>;
// Sets (replaces) one header.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";
inline constexpr std::string_view kBaggageHeader = "baggage";

// Trace context alone: the remote span from `traceparent` and `tracestate` (invalid when
// there is no usable `traceparent`; `tracestate` is then not read) / writes both headers
// for a valid context (`tracestate` only when there is one) and nothing otherwise.
SpanContext extractTraceContext(const HeaderGetter& get);
void injectTraceContext(const SpanContext& span, const HeaderSetter& set);

// Baggage alone: reads / writes the `baggage` header (nothing written when empty).
Baggage extractBaggage(const HeaderGetter& get);
void injectBaggage(const Baggage& baggage, const HeaderSetter& set);

// What crosses a process boundary with a request: the process-wide propagator is trace
// context and baggage composed, each read and written independently of the other.
struct Propagated {
  SpanContext span;
  Baggage baggage;
};
Propagated extract(const HeaderGetter& get);
void inject(const Propagated& what, const HeaderSetter& set);

}  // namespace evenko::telemetry
