#include "telemetry/otlp_proto.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/strings.hpp"

namespace evenko::telemetry::otlp::proto {

namespace {

namespace bj = boost::json;

// Protobuf wire types.
enum class Wire : std::uint32_t { Varint = 0, I64 = 1, Len = 2, I32 = 5 };

constexpr std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

constexpr std::size_t keySize(std::uint32_t field) { return varintSize(field << 3); }

// The text as it goes on the wire: s itself when it is valid UTF-8, otherwise a repaired
// copy kept in `repaired`.
std::string_view wireText(std::string_view s, std::string& repaired) {
  if (str::validUtf8(s)) return s;
  repaired = str::toValidUtf8(s);
  return repaired;
}

template <std::size_t N>
std::string_view idBytes(const std::array<unsigned char, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

template <std::size_t N>
bool isZero(const std::array<unsigned char, N>& id) {
  return std::all_of(id.begin(), id.end(), [](unsigned char b) { return b == 0; });
}

std::uint64_t bits64(std::uint64_t v) { return v; }
std::uint64_t bits64(double v) { return std::bit_cast<std::uint64_t>(v); }

// First pass: the size of the whole request, and the length of every nested message in
// the order the messages open (which is the order the second pass writes them in).
class WireMeasure {
 public:
  void varint(std::uint32_t field, std::uint64_t v) { n_ += keySize(field) + varintSize(v); }
  void fixed64(std::uint32_t field, std::uint64_t) { n_ += keySize(field) + 8; }
  void fixed32(std::uint32_t field, std::uint32_t) { n_ += keySize(field) + 4; }
  void bytes(std::uint32_t field, std::string_view b) {
    n_ += keySize(field) + varintSize(b.size()) + b.size();
  }
  template <class T>
  void packed64(std::uint32_t field, const std::vector<T>& values) {
    if (values.empty()) return;
    std::size_t len = 8 * values.size();
    n_ += keySize(field) + varintSize(len) + len;
  }
  template <class Body>
  void message(std::uint32_t field, Body&& body) {
    std::size_t slot = lengths_.size();
    lengths_.push_back(0);
    std::size_t start = n_;
    body();
    std::size_t len = n_ - start;
    lengths_[slot] = len;
    n_ += keySize(field) + varintSize(len);
  }

  std::size_t size() const { return n_; }
  const std::vector<std::size_t>& lengths() const { return lengths_; }

 private:
  std::size_t n_ = 0;
  std::vector<std::size_t> lengths_;
};

// Second pass: writes into a buffer of exactly the measured size.
class WireWrite {
 public:
  WireWrite(char* out, const std::vector<std::size_t>& lengths) : p_(out), lengths_(lengths) {}

  void varint(std::uint32_t field, std::uint64_t v) {
    key(field, Wire::Varint);
    raw(v);
  }
  void fixed64(std::uint32_t field, std::uint64_t v) {
    key(field, Wire::I64);
    little(v, 8);
  }
  void fixed32(std::uint32_t field, std::uint32_t v) {
    key(field, Wire::I32);
    little(v, 4);
  }
  void bytes(std::uint32_t field, std::string_view b) {
    key(field, Wire::Len);
    raw(b.size());
    std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  template <class T>
  void packed64(std::uint32_t field, const std::vector<T>& values) {
    if (values.empty()) return;
    key(field, Wire::Len);
    raw(8 * values.size());
    for (T v : values) little(bits64(v), 8);
  }
  template <class Body>
  void message(std::uint32_t field, Body&& body) {
    key(field, Wire::Len);
    raw(lengths_[next_++]);
    body();
  }

  const char* end() const { return p_; }

 private:
  void key(std::uint32_t field, Wire w) { raw((field << 3) | static_cast<std::uint32_t>(w)); }
  void raw(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) *p_++ = static_cast<char>((v & 0x7F) | 0x80);
    *p_++ = static_cast<char>(v);
  }
  void little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) *p_++ = static_cast<char>(v & 0xFF);
  }

  char* p_;
  const std::vector<std::size_t>& lengths_;
  std::size_t next_ = 0;
};

// Field writers shared by both passes; the *Opt ones leave a default value out.

template <class W>
void text(W& w, std::uint32_t field, std::string_view s) {
  std::string repaired;
  w.bytes(field, wireText(s, repaired));
}

template <class W>
void textOpt(W& w, std::uint32_t field, std::string_view s) {
  if (!s.empty()) text(w, field, s);
}

template <class W>
void varintOpt(W& w, std::uint32_t field, std::uint64_t v) {
  if (v != 0) w.varint(field, v);
}

template <class W>
void fixed64Opt(W& w, std::uint32_t field, std::uint64_t v) {
  if (v != 0) w.fixed64(field, v);
}

template <class W>
void putKeyValue(W& w, std::uint32_t field, std::string_view key, const bj::value& value);

// AnyValue: exactly one member of its oneof, or none for null.
template <class W>
void putAnyValue(W& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      text(w, 1, v.get_string());
      break;
    case bj::kind::bool_:
      w.varint(2, v.get_bool() ? 1 : 0);
      break;
    case bj::kind::int64:
      w.varint(3, static_cast<std::uint64_t>(v.get_int64()));
      break;
    case bj::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        w.varint(3, v.get_uint64());
      } else {
        text(w, 1, std::to_string(v.get_uint64()));
      }
      break;
    case bj::kind::double_:
      w.fixed64(4, bits64(v.get_double()));
      break;
    case bj::kind::array:
      w.message(5, [&] {
        for (const auto& item : v.get_array()) w.message(1, [&] { putAnyValue(w, item); });
      });
      break;
    case bj::kind::object:
      w.message(6, [&] {
        for (const auto& kv : v.get_object()) putKeyValue(w, 1, kv.key(), kv.value());
      });
      break;
    case bj::kind::null:
      break;
  }
}

template <class W>
void putKeyValue(W& w, std::uint32_t field, std::string_view key, const bj::value& value) {
  w.message(field, [&] {
    text(w, 1, key);
    w.message(2, [&] { putAnyValue(w, value); });
  });
}

template <class W>
void putAttributes(W& w, std::uint32_t field, const Attrs& attrs) {
  for (const auto& a : attrs) putKeyValue(w, field, a.first, a.second);
}

template <class W>
void putResource(W& w, const Resource& r) {
  putAttributes(w, 1, r.attributes);
  varintOpt(w, 2, r.droppedAttributesCount);
}

template <class W>
void putScope(W& w, const InstrumentationScope& s) {
  textOpt(w, 1, s.name);
  textOpt(w, 2, s.version);
  putAttributes(w, 3, s.attributes);
}

template <class W>
void putSpan(W& w, const SpanData& s) {
  w.bytes(1, idBytes(s.traceId));
  w.bytes(2, idBytes(s.spanId));
  textOpt(w, 3, s.traceState);
  if (!isZero(s.parentSpanId)) w.bytes(4, idBytes(s.parentSpanId));
  textOpt(w, 5, s.name);
  varintOpt(w, 6, static_cast<std::uint64_t>(s.kind));
  fixed64Opt(w, 7, s.startTime);
  fixed64Opt(w, 8, s.endTime);
  putAttributes(w, 9, s.attributes);
  varintOpt(w, 10, s.droppedAttributesCount);
  for (const SpanEvent& e : s.events) {
    w.message(11, [&] {
      fixed64Opt(w, 1, e.time);
      textOpt(w, 2, e.name);
      putAttributes(w, 3, e.attributes);
      varintOpt(w, 4, e.droppedAttributesCount);
    });
  }
  varintOpt(w, 12, s.droppedEventsCount);
  if (s.status.code != StatusCode::Unset || !s.status.message.empty()) {
    w.message(15, [&] {
      textOpt(w, 2, s.status.message);
      varintOpt(w, 3, static_cast<std::uint64_t>(s.status.code));
    });
  }
  if (s.flags != 0) w.fixed32(16, s.flags);
}

// NumberDataPoint; the value (as_int, sfixed64) is a oneof member and always written.
template <class W>
void putNumberPoint(W& w, const NumberPoint& p) {
  fixed64Opt(w, 2, p.startTime);
  fixed64Opt(w, 3, p.time);
  w.fixed64(6, static_cast<std::uint64_t>(p.value));
  putAttributes(w, 7, p.attributes);
}

template <class W>
void putHistogramPoint(W& w, const HistogramPoint& p) {
  fixed64Opt(w, 2, p.startTime);
  fixed64Opt(w, 3, p.time);
  fixed64Opt(w, 4, p.count);
  w.fixed64(5, bits64(p.sum));  // optional double: present
  w.packed64(6, p.bucketCounts);
  w.packed64(7, p.explicitBounds);
  putAttributes(w, 9, p.attributes);
  if (p.min) w.fixed64(11, bits64(*p.min));
  if (p.max) w.fixed64(12, bits64(*p.max));
}

template <class W>
void putMetric(W& w, const MetricData& m) {
  textOpt(w, 1, m.name);
  textOpt(w, 2, m.description);
  textOpt(w, 3, m.unit);
  if (const auto* sum = std::get_if<Sum>(&m.data)) {
    w.message(7, [&] {
      for (const auto& p : sum->points) w.message(1, [&] { putNumberPoint(w, p); });
      varintOpt(w, 2, static_cast<std::uint64_t>(sum->temporality));
      if (sum->monotonic) w.varint(3, 1);
    });
  } else if (const auto* gauge = std::get_if<Gauge>(&m.data)) {
    w.message(5, [&] {
      for (const auto& p : gauge->points) w.message(1, [&] { putNumberPoint(w, p); });
    });
  } else if (const auto* hist = std::get_if<Histogram>(&m.data)) {
    w.message(9, [&] {
      for (const auto& p : hist->points) w.message(1, [&] { putHistogramPoint(w, p); });
      varintOpt(w, 2, static_cast<std::uint64_t>(hist->temporality));
    });
  }
}

template <class W>
void putLogRecord(W& w, const LogRecordData& r) {
  fixed64Opt(w, 1, r.time);
  varintOpt(w, 2, static_cast<std::uint64_t>(r.severityNumber));
  textOpt(w, 3, r.severityText);
  if (!r.body.empty()) w.message(5, [&] { text(w, 1, r.body); });
  putAttributes(w, 6, r.attributes);
  varintOpt(w, 7, r.droppedAttributesCount);
  if (r.flags != 0) w.fixed32(8, r.flags);
  if (!isZero(r.traceId)) w.bytes(9, idBytes(r.traceId));
  if (!isZero(r.spanId)) w.bytes(10, idBytes(r.spanId));
  fixed64Opt(w, 11, r.observedTime);
}

// The three requests share one shape:
//   Export*ServiceRequest { repeated Resource* resource_* = 1; }
//   Resource* { Resource resource = 1; repeated Scope* scope_* = 2; }
//   Scope*    { InstrumentationScope scope = 1; repeated <item> items = 2; }
template <class Scope, class Item, class PutItem>
std::string encodeRequest(const Resource& resource, const std::vector<Scope>& scopes,
                          std::vector<Item> Scope::*items, PutItem putItem) {
  auto body = [&](auto& w) {
    bool any = std::any_of(scopes.begin(), scopes.end(),
                           [&](const Scope& s) { return !(s.*items).empty(); });
    if (!any) return;
    w.message(1, [&] {
      w.message(1, [&] { putResource(w, resource); });
      for (const Scope& s : scopes) {
        if ((s.*items).empty()) continue;
        w.message(2, [&] {
          w.message(1, [&] { putScope(w, s.scope); });
          for (const Item& item : s.*items) w.message(2, [&] { putItem(w, item); });
        });
      }
    });
  };
  WireMeasure measure;
  body(measure);
  std::string out(measure.size(), '\0');
  WireWrite write(out.data(), measure.lengths());
  body(write);
  assert(write.end() == out.data() + out.size());
  return out;
}

}  // namespace

std::string encodeTraces(const Resource& resource, const std::vector<ScopeSpans>& scopes) {
  return encodeRequest(resource, scopes, &ScopeSpans::spans,
                       [](auto& w, const SpanData& s) { putSpan(w, s); });
}

std::string encodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& scopes) {
  return encodeRequest(resource, scopes, &ScopeMetrics::metrics,
                       [](auto& w, const MetricData& m) { putMetric(w, m); });
}

std::string encodeLogs(const Resource& resource, const std::vector<ScopeLogs>& scopes) {
  return encodeRequest(resource, scopes, &ScopeLogs::records,
                       [](auto& w, const LogRecordData& r) { putLogRecord(w, r); });
}

}  // namespace evenko::telemetry::otlp::proto
