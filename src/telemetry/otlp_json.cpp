#include "telemetry/otlp_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "core/json.hpp"

namespace evenko::telemetry::otlp::json {

namespace {

namespace bj = boost::json;
namespace cj = ::evenko::json;
using cj::ObjectWriter;

// A 64-bit integer as OTLP/JSON wants it: decimal digits in quotes.
template <class T>
void appendQuoted(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out += '"';
  out.append(buf, end);
  out += '"';
}

template <class T>
void quotedOpt(ObjectWriter& o, const char* key, T v) {
  if (v != 0) appendQuoted(o.member(key), v);
}

void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);  // shortest text that reads back as d
  }
}

template <std::size_t N>
bool idIsZero(const std::array<unsigned char, N>& id) {
  return std::all_of(id.begin(), id.end(), [](unsigned char b) { return b == 0; });
}

template <std::size_t N>
void idHex(ObjectWriter& o, const char* key, const std::array<unsigned char, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string& out = o.member(key);
  out += '"';
  for (unsigned char b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  out += '"';
}

template <class Range, class Put>
void appendArray(std::string& out, const Range& items, Put&& put) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    put(out, item);
  }
  out += ']';
}

void appendKeyValue(std::string& out, std::string_view key, const bj::value& value);

// AnyValue: one member named after the value's type, or none for null.
void appendAnyValue(std::string& out, const bj::value& v) {
  ObjectWriter o(out);
  switch (v.kind()) {
    case bj::kind::string:
      o.text("stringValue", v.get_string());
      break;
    case bj::kind::bool_:
      o.flag("boolValue", v.get_bool());
      break;
    case bj::kind::int64:
      appendQuoted(o.member("intValue"), v.get_int64());
      break;
    case bj::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        appendQuoted(o.member("intValue"), v.get_uint64());
      } else {
        o.text("stringValue", std::to_string(v.get_uint64()));
      }
      break;
    case bj::kind::double_:
      appendDouble(o.member("doubleValue"), v.get_double());
      break;
    case bj::kind::array: {
      ObjectWriter a(o.member("arrayValue"));
      appendArray(a.member("values"), v.get_array(), appendAnyValue);
      a.done();
      break;
    }
    case bj::kind::object: {
      ObjectWriter l(o.member("kvlistValue"));
      appendArray(l.member("values"), v.get_object(),
                  [](std::string& s, const bj::key_value_pair& kv) {
                    appendKeyValue(s, kv.key(), kv.value());
                  });
      l.done();
      break;
    }
    case bj::kind::null:
      break;
  }
  o.done();
}

void appendKeyValue(std::string& out, std::string_view key, const bj::value& value) {
  ObjectWriter o(out);
  o.text("key", key);
  appendAnyValue(o.member("value"), value);
  o.done();
}

void attributesOpt(ObjectWriter& o, const Attrs& attrs) {
  if (attrs.empty()) return;
  appendArray(o.member("attributes"), attrs,
              [](std::string& s, const Attr& a) { appendKeyValue(s, a.first, a.second); });
}

void appendResource(std::string& out, const Resource& r) {
  ObjectWriter o(out);
  attributesOpt(o, r.attributes);
  if (r.droppedAttributesCount) o.num("droppedAttributesCount", r.droppedAttributesCount);
  o.done();
}

void appendScope(std::string& out, const InstrumentationScope& s) {
  ObjectWriter o(out);
  o.textOmit("name", s.name).textOmit("version", s.version);
  attributesOpt(o, s.attributes);
  o.done();
}

void appendSpan(std::string& out, const SpanData& s) {
  ObjectWriter o(out);
  idHex(o, "traceId", s.traceId);
  idHex(o, "spanId", s.spanId);
  o.textOmit("traceState", s.traceState);
  if (!idIsZero(s.parentSpanId)) idHex(o, "parentSpanId", s.parentSpanId);
  if (s.flags) o.num("flags", s.flags);
  o.textOmit("name", s.name);
  if (s.kind != SpanKind::Unspecified) o.num("kind", static_cast<int>(s.kind));
  quotedOpt(o, "startTimeUnixNano", s.startTime);
  quotedOpt(o, "endTimeUnixNano", s.endTime);
  attributesOpt(o, s.attributes);
  if (s.droppedAttributesCount) o.num("droppedAttributesCount", s.droppedAttributesCount);
  if (!s.events.empty()) {
    appendArray(o.member("events"), s.events, [](std::string& out2, const SpanEvent& e) {
      ObjectWriter eo(out2);
      quotedOpt(eo, "timeUnixNano", e.time);
      eo.textOmit("name", e.name);
      attributesOpt(eo, e.attributes);
      if (e.droppedAttributesCount) eo.num("droppedAttributesCount", e.droppedAttributesCount);
      eo.done();
    });
  }
  if (s.droppedEventsCount) o.num("droppedEventsCount", s.droppedEventsCount);
  if (s.status.code != StatusCode::Unset || !s.status.message.empty()) {
    ObjectWriter st(o.member("status"));
    st.textOmit("message", s.status.message);
    if (s.status.code != StatusCode::Unset) st.num("code", static_cast<int>(s.status.code));
    st.done();
  }
  o.done();
}

// NumberDataPoint; the value is always written.
void appendNumberPoint(std::string& out, const NumberPoint& p) {
  ObjectWriter o(out);
  attributesOpt(o, p.attributes);
  quotedOpt(o, "startTimeUnixNano", p.startTime);
  quotedOpt(o, "timeUnixNano", p.time);
  appendQuoted(o.member("asInt"), p.value);
  o.done();
}

void appendHistogramPoint(std::string& out, const HistogramPoint& p) {
  ObjectWriter o(out);
  attributesOpt(o, p.attributes);
  quotedOpt(o, "startTimeUnixNano", p.startTime);
  quotedOpt(o, "timeUnixNano", p.time);
  quotedOpt(o, "count", p.count);
  appendDouble(o.member("sum"), p.sum);
  if (!p.bucketCounts.empty()) {
    appendArray(o.member("bucketCounts"), p.bucketCounts,
                [](std::string& s, std::uint64_t c) { appendQuoted(s, c); });
  }
  if (!p.explicitBounds.empty()) {
    appendArray(o.member("explicitBounds"), p.explicitBounds,
                [](std::string& s, double b) { appendDouble(s, b); });
  }
  if (p.min) appendDouble(o.member("min"), *p.min);
  if (p.max) appendDouble(o.member("max"), *p.max);
  o.done();
}

void temporalityOpt(ObjectWriter& o, Temporality t) {
  if (t != Temporality::Unspecified) o.num("aggregationTemporality", static_cast<int>(t));
}

void appendMetric(std::string& out, const MetricData& m) {
  ObjectWriter o(out);
  o.textOmit("name", m.name).textOmit("description", m.description).textOmit("unit", m.unit);
  if (const auto* sum = std::get_if<Sum>(&m.data)) {
    ObjectWriter d(o.member("sum"));
    appendArray(d.member("dataPoints"), sum->points, appendNumberPoint);
    temporalityOpt(d, sum->temporality);
    if (sum->monotonic) d.flag("isMonotonic", true);
    d.done();
  } else if (const auto* gauge = std::get_if<Gauge>(&m.data)) {
    ObjectWriter d(o.member("gauge"));
    appendArray(d.member("dataPoints"), gauge->points, appendNumberPoint);
    d.done();
  } else if (const auto* hist = std::get_if<Histogram>(&m.data)) {
    ObjectWriter d(o.member("histogram"));
    appendArray(d.member("dataPoints"), hist->points, appendHistogramPoint);
    temporalityOpt(d, hist->temporality);
    d.done();
  }
  o.done();
}

void appendLogRecord(std::string& out, const LogRecordData& r) {
  ObjectWriter o(out);
  quotedOpt(o, "timeUnixNano", r.time);
  quotedOpt(o, "observedTimeUnixNano", r.observedTime);
  if (r.severityNumber != SeverityNumber::Unspecified) {
    o.num("severityNumber", static_cast<int>(r.severityNumber));
  }
  o.textOmit("severityText", r.severityText);
  if (!r.body.empty()) {
    ObjectWriter b(o.member("body"));
    b.text("stringValue", r.body);
    b.done();
  }
  attributesOpt(o, r.attributes);
  if (r.droppedAttributesCount) o.num("droppedAttributesCount", r.droppedAttributesCount);
  if (r.flags) o.num("flags", r.flags);
  if (!idIsZero(r.traceId)) idHex(o, "traceId", r.traceId);
  if (!idIsZero(r.spanId)) idHex(o, "spanId", r.spanId);
  o.done();
}

// The shape the three requests share (names differ per signal):
//   {"resourceSpans":[{"resource":{...},"scopeSpans":[{"scope":{...},"spans":[...]}]}]}
struct RequestNames {
  const char* resources;
  const char* scopes;
  const char* items;
};

template <class Scope, class Item>
std::string encodeRequest(const RequestNames& names, const Resource& resource,
                          const std::vector<Scope>& scopes, std::vector<Item> Scope::*items,
                          void (*appendItem)(std::string&, const Item&)) {
  std::string out;
  ObjectWriter request(out);
  std::string& list = request.member(names.resources);
  bool any = std::any_of(scopes.begin(), scopes.end(),
                         [&](const Scope& s) { return !(s.*items).empty(); });
  if (!any) {
    list += "[]";
  } else {
    list += '[';
    ObjectWriter rs(list);
    appendResource(rs.member("resource"), resource);
    std::string& scopeList = rs.member(names.scopes);
    scopeList += '[';
    bool first = true;
    for (const Scope& s : scopes) {
      if ((s.*items).empty()) continue;
      if (!first) scopeList += ',';
      first = false;
      ObjectWriter so(scopeList);
      appendScope(so.member("scope"), s.scope);
      appendArray(so.member(names.items), s.*items, appendItem);
      so.done();
    }
    scopeList += ']';
    rs.done();
    list += ']';
  }
  request.done();
  return out;
}

}  // namespace

std::string encodeTraces(const Resource& resource, const std::vector<ScopeSpans>& scopes) {
  return encodeRequest({"resourceSpans", "scopeSpans", "spans"}, resource, scopes,
                       &ScopeSpans::spans, appendSpan);
}

std::string encodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& scopes) {
  return encodeRequest({"resourceMetrics", "scopeMetrics", "metrics"}, resource, scopes,
                       &ScopeMetrics::metrics, appendMetric);
}

std::string encodeLogs(const Resource& resource, const std::vector<ScopeLogs>& scopes) {
  return encodeRequest({"resourceLogs", "scopeLogs", "logRecords"}, resource, scopes,
                       &ScopeLogs::records, appendLogRecord);
}

}  // namespace evenko::telemetry::otlp::json
