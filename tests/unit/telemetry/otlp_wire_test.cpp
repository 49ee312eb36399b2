// The OTLP request bodies, read back by decoders that are not ours: protoc --decode_raw
// (Debian's protobuf-compiler) for the protobuf encoding, Boost.JSON for the JSON one.
// --decode_raw knows no schema, so the checks name OTLP's field numbers. It also prints
// any bytes that happen to parse as a message as one: the texts below are picked so that
// they do not ("ERROR" would: 'E' reads as field 8, fixed32, followed by exactly four
// bytes; so would "event").

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/otlp_json.hpp"
#include "telemetry/otlp_model.hpp"
#include "telemetry/otlp_proto.hpp"
#include "support/protobuf_raw.hpp"

namespace evenko::telemetry::otlp {
namespace {

namespace bj = boost::json;

using namespace ::evenko::otlptest;

// ---- reading the JSON ----

const bj::value& jsonAt(const bj::value& doc, std::string_view pointer) {
  // Callers get a reference, so the fallback has to be static to outlive the call. It is a JSON
  // null, which lets the test go on to its comparison after the failure has been recorded.
  static const bj::value kMissing;
  // Passing an error code selects the overload that reports a bad path by returning null instead
  // of throwing.
  boost::system::error_code ec;
  const bj::value* v = doc.find_pointer(pointer, ec);
  if (!v) {
    ADD_FAILURE() << "no " << pointer << " in " << bj::serialize(doc);
    return kMissing;
  }
  return *v;
}

// The silent counterpart of jsonAt, for members that must be absent. A pointer whose parent is
// missing also counts as absent, so an absence check says nothing about the parent.
bool jsonHas(const bj::value& doc, std::string_view pointer) {
  boost::system::error_code ec;
  return doc.find_pointer(pointer, ec) != nullptr;
}

// The value object of the attribute `key` in a JSON attributes array.
bj::value jsonAttr(const bj::value& attributes, std::string_view key) {
  // The first matching entry wins, and its value is returned as a copy, so the result does not
  // depend on the document staying alive.
  for (const auto& kv : attributes.as_array()) {
    if (kv.at("key").as_string() == key) return kv.at("value");
  }
  // A missing key yields a string naming it, so a failed comparison shows which attribute was
  // looked for. Calling at() on that string throws, because it is not an object.
  return bj::string("<no attribute " + std::string(key) + ">");
}

// ---- sample data ----

template <std::size_t N>
std::array<unsigned char, N> idFromHex(std::string_view hex) {
  // Two hex digits make one byte: "4bf9" starts the array with 0x4b, 0xf9. The text needs at least
  // 2 * N digits; a shorter one makes substr or stoi throw, and digits past that length are
  // ignored.
  std::array<unsigned char, N> id{};
  for (std::size_t i = 0; i < N; ++i) {
    id[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

// The length is given explicitly because ids may hold zero bytes. kSpanHex starts with 00, so
// reading it as a C string would give an empty text.
template <std::size_t N>
std::string rawBytes(const std::array<unsigned char, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

constexpr std::string_view kTraceHex = "4bf92f3577b34da6a3ce929d0e0e4736";
// Both span ids start with a zero byte. A protobuf tag cannot be zero, so protoc cannot take the
// id for a nested message and prints it as bytes, which lets text() be compared. The leading zeros
// also show whether the JSON encoder pads each byte to two digits.
constexpr std::string_view kSpanHex = "00f067aa0ba902b7";
constexpr std::string_view kChildHex = "00a1b2c3d4e5f607";
constexpr std::uint32_t kSampled = 0x01;  // W3C trace flags
// The value is far above 2^53, so a JSON reader that keeps numbers as doubles would lose its last
// digits. That is why the JSON tests expect times as strings, and the distinct trailing digits
// make any rounding visible.
constexpr UnixNanos kStart = 1700000000123456789ULL;

Resource sampleResource() {
  return {{{"service.name", "evenko"}, {"service.version", "0.1.0"}}, 0};
}

InstrumentationScope sampleScope() { return {"evenko", "0.1.0", {}}; }

// Both encodings are tested on this one batch: a server span with nearly everything filled in,
// then a child that leaves much at its defaults. The order matters, because the tests address the
// spans by index and oneSpan keeps the first.
std::vector<ScopeSpans> sampleSpans() {
  SpanData server;
  server.traceId = idFromHex<16>(kTraceHex);
  server.spanId = idFromHex<8>(kSpanHex);
  // The three bits are 0x01, 0x100 and 0x200, together the 0x301 that both encodings are checked
  // for. parentSpanId stays unset all the same, so its absence can be tested on this span.
  server.flags = kSampled | kSpanFlagsHasIsRemote | kSpanFlagsIsRemote;  // remote parent
  server.name = "GET /api/events/{id}";
  server.kind = SpanKind::Server;
  server.startTime = kStart;
  // 1.5 ms after the start, so the JSON end time must read 1700000000124956789. The event below,
  // at 1 ms, reads 1700000000124456789.
  server.endTime = kStart + 1'500'000;
  server.attributes = {{"http.request.method", "GET"}, {"http.response.status_code", 500}};
  server.events.push_back(exceptionEvent(kStart + 1'000'000, "get event 42: not found"));
  server.status = {StatusCode::Error, "get event 42: not found"};

  // Kind, flags and status are not set here. The tests expect the default kind to be sent as
  // internal (1) and the unset status to be left out.
  SpanData query;
  query.traceId = server.traceId;
  query.spanId = idFromHex<8>(kChildHex);
  query.parentSpanId = server.spanId;
  query.name = "SELECT events";
  query.startTime = kStart + 10'000;
  query.endTime = kStart + 900'000;
  query.attributes = {{"db.system", "postgresql"}};

  return {{sampleScope(), {server, query}}};
}

// One metric of each data kind, in the order the tests index them: a sum, a gauge and a histogram.
std::vector<ScopeMetrics> sampleMetrics() {
  // The second point is zero on purpose: a counter that has not moved must still be sent with its
  // value. Nine seconds after kStart, the point time reads 1700000009123456789.
  MetricData runs{"jobs.runs", "Job runs", "1",
                  Sum{{{{{"job.name", "mail"}}, kStart, kStart + 9'000'000'000, 42},
                       {{{"job.name", "sync"}}, kStart, kStart + 9'000'000'000, 0}},
                      Temporality::Cumulative,
                      true}};
  // The empty unit and the zero start time must both vanish from the output, while the description
  // and the value stay.
  MetricData participants{"events.participants", "Participants of an event", "",
                          Gauge{{{{{"event.id", 7}}, 0, kStart, 120}}}};
  // The numbers fit together as if 6, 9 and 42 had been recorded: they add up to 57, none is at
  // most 5, two fall in (5, 10] and one lies above 10. Two bounds always need three bucket counts,
  // the last one for values above the highest bound.
  HistogramPoint hp;
  hp.attributes = {{"http.route", "/api/events"}};
  hp.startTime = kStart;
  hp.time = kStart + 9'000'000'000;
  hp.count = 3;
  hp.sum = 57;
  hp.bucketCounts = {0, 2, 1};
  hp.explicitBounds = {5, 10};
  hp.min = 6;
  hp.max = 42;
  MetricData duration{"http.server.duration", "", "ms", Histogram{{hp}, Temporality::Cumulative}};
  return {{sampleScope(), {runs, participants, duration}}};
}

std::vector<ScopeLogs> sampleLogs() {
  // This record fills every field the log tests read, with an observed time distinct from its own
  // time so that swapped fields would show.
  LogRecordData failed;
  failed.time = kStart;
  failed.observedTime = kStart + 5;
  failed.severityNumber = SeverityNumber::Warn;
  failed.severityText = "WARN";
  failed.body = "mail delivery failed";
  failed.attributes = {{"attempt", 3}};
  failed.traceId = idFromHex<16>(kTraceHex);
  failed.spanId = idFromHex<8>(kSpanHex);
  failed.flags = kSampled;

  // Observed time, attributes, flags and ids are left at their defaults, so this record shows what
  // the encoders leave out for a log written outside a span.
  LogRecordData started;
  started.time = kStart + 1;
  started.severityNumber = SeverityNumber::Info;
  started.severityText = "INFO";
  started.body = "job started";
  return {{sampleScope(), {failed, started}}};
}

// ---- protobuf ----

class OtlpProtoTest : public ::testing::Test {
 protected:
  // With protoc present the test runs. Without it, a CI run fails, so that a missing package
  // cannot pass unnoticed, and any other run skips. Both a fatal failure and a skip in SetUp keep
  // the test body from running. CI only has to be set; its value is not looked at.
  void SetUp() override {
    if (protocAvailable()) return;
    if (std::getenv("CI"))
      FAIL() << "protoc is not installed (required in CI): install protobuf-compiler";
    GTEST_SKIP() << "\n*** OTLP protobuf checks SKIPPED: protoc is not installed.\n"
                    "*** Install protobuf-compiler (scripts/install-deps) to run them.\n";
  }
};

TEST_F(OtlpProtoTest, TracesCarrySpansAtTheirFieldNumbers) {
  RawField req = decodeRaw(proto::encodeTraces(sampleResource(), sampleSpans()));

  // The number of top-level entries is asserted first because everything below descends into the
  // first one. On failure the whole decoded request is printed.
  ASSERT_EQ(1u, req.all(1).size()) << req.render();  // resource_spans
  const RawField& rs = req.get(1);
  // rawAttr finds a key in the repeated attribute field given by number and returns its value as
  // rendered text. The number inside the braces is the type: 1 for a string, 3 for an integer.
  EXPECT_EQ(R"({1:"evenko"})", rawAttr(rs.get(1), 1, "service.name"));
  EXPECT_EQ(R"({1:"0.1.0"})", rawAttr(rs.get(1), 1, "service.version"));
  const RawField& ss = rs.get(2);
  EXPECT_EQ(R"({1:"evenko",2:"0.1.0"})", ss.get(1).render());  // scope name, version

  // all() gives pointers into the decoded tree, so req has to stay alive while they are used.
  auto spans = ss.all(2);
  ASSERT_EQ(2u, spans.size());
  const RawField& server = *spans[0];
  EXPECT_EQ(rawBytes(idFromHex<16>(kTraceHex)), server.get(1).text());
  EXPECT_EQ(rawBytes(idFromHex<8>(kSpanHex)), server.get(2).text());
  EXPECT_FALSE(server.has(4)) << "a root span has no parent_span_id";
  EXPECT_EQ("GET /api/events/{id}", server.get(5).text());
  EXPECT_EQ(2u, server.get(6).num());  // SPAN_KIND_SERVER
  // protoc prints fixed-width fields such as this time as hex and varints such as the kind as
  // decimal. num() is used for both; value is the printed text itself.
  EXPECT_EQ(kStart, server.get(7).num());
  EXPECT_EQ(kStart + 1'500'000, server.get(8).num());
  EXPECT_EQ(R"({1:"GET"})", rawAttr(server, 9, "http.request.method"));
  EXPECT_EQ(R"({3:500})", rawAttr(server, 9, "http.response.status_code"));
  const RawField& event = server.get(11);
  EXPECT_EQ(kStart + 1'000'000, event.get(1).num());
  EXPECT_EQ("exception", event.get(2).text());
  EXPECT_EQ(R"({1:"get event 42: not found"})", rawAttr(event, 3, "exception.message"));
  // In OTLP's Status the message is field 2 and the code field 3, hence the order of the
  // rendering.
  EXPECT_EQ(R"({2:"get event 42: not found",3:2})", server.get(15).render());  // ERROR
  // Comparing the printed text checks the width as well: eight hex digits mean a fixed32, where a
  // varint would have been printed as 769.
  EXPECT_EQ("0x00000301", server.get(16).value);  // flags, fixed32: sampled, remote parent

  // The child names the server span as its parent in field 4, the field that had to be missing
  // from the server span.
  const RawField& query = *spans[1];
  EXPECT_EQ(rawBytes(idFromHex<8>(kSpanHex)), query.get(4).text());
  EXPECT_EQ(1u, query.get(6).num());  // SPAN_KIND_INTERNAL
  EXPECT_FALSE(query.has(15)) << "an unset status is left out";
  EXPECT_FALSE(query.has(16));
}

// The field that holds the points tells the kind of metric: 7 is a sum, 5 a gauge and 9 a
// histogram. Within a number point, field 6 is the integer value.
TEST_F(OtlpProtoTest, MetricsCarrySumGaugeAndHistogram) {
  RawField req = decodeRaw(proto::encodeMetrics(sampleResource(), sampleMetrics()));
  const RawField& sm = req.get(1).get(2);  // resource_metrics → scope_metrics
  EXPECT_EQ(R"({1:"evenko",2:"0.1.0"})", sm.get(1).render());
  auto metrics = sm.all(2);
  ASSERT_EQ(3u, metrics.size());

  const RawField& runs = *metrics[0];
  EXPECT_EQ("jobs.runs", runs.get(1).text());
  EXPECT_EQ("Job runs", runs.get(2).text());
  EXPECT_EQ("1", runs.get(3).text());
  const RawField& sum = runs.get(7);
  EXPECT_EQ(2u, sum.get(2).num());  // AGGREGATION_TEMPORALITY_CUMULATIVE
  EXPECT_EQ(1u, sum.get(3).num());  // is_monotonic
  auto points = sum.all(1);
  ASSERT_EQ(2u, points.size());
  EXPECT_EQ(kStart, points[0]->get(2).num());
  EXPECT_EQ(kStart + 9'000'000'000, points[0]->get(3).num());
  EXPECT_EQ(42u, points[0]->get(6).num());  // as_int
  EXPECT_EQ(R"({1:"mail"})", rawAttr(*points[0], 7, "job.name"));
  // The printed text is compared because a plain proto3 field would be dropped at zero. This value
  // belongs to a oneof, where zero has to be written to differ from no value at all.
  EXPECT_EQ("0x0000000000000000", points[1]->get(6).value) << "a zero value is still sent";

  const RawField& gauge = metrics[1]->get(5);
  EXPECT_EQ("events.participants", metrics[1]->get(1).text());
  EXPECT_FALSE(metrics[1]->has(3)) << "an empty unit is left out";
  const RawField& gp = gauge.get(1);
  EXPECT_FALSE(gp.has(2)) << "a gauge point has no start time";
  EXPECT_EQ(kStart, gp.get(3).num());
  EXPECT_EQ(120u, gp.get(6).num());
  EXPECT_EQ(R"({3:7})", rawAttr(gp, 7, "event.id"));

  const RawField& hist = metrics[2]->get(9);
  EXPECT_EQ("ms", metrics[2]->get(3).text());
  EXPECT_EQ(2u, hist.get(2).num());
  const RawField& hp = hist.get(1);
  EXPECT_EQ(kStart, hp.get(2).num());
  EXPECT_EQ(3u, hp.get(4).num());    // count
  EXPECT_EQ(57.0, hp.get(5).dbl());  // sum
  // Bucket counts are packed: one length-delimited field holding eight bytes per count, 24 bytes
  // for these three. packedWords splits it into 64-bit words.
  EXPECT_EQ((std::vector<std::uint64_t>{0, 2, 1}), packedWords(hp.get(6)));
  std::vector<double> bounds;
  // The bounds are packed the same way, but each word holds the bits of a double:
  // 0x4014000000000000 is 5.0. A numeric cast would give a huge integer value instead.
  for (auto w : packedWords(hp.get(7))) bounds.push_back(std::bit_cast<double>(w));
  EXPECT_EQ((std::vector<double>{5, 10}), bounds);
  EXPECT_EQ(R"({1:"/api/events"})", rawAttr(hp, 9, "http.route"));
  EXPECT_EQ(6.0, hp.get(11).dbl());   // min
  EXPECT_EQ(42.0, hp.get(12).dbl());  // max
}

// Reads back one record with everything set and one with the bare minimum, so that presence and
// omission are both covered for the same fields.
TEST_F(OtlpProtoTest, LogsCarrySeverityBodyAndSpanIdentity) {
  RawField req = decodeRaw(proto::encodeLogs(sampleResource(), sampleLogs()));
  const RawField& sl = req.get(1).get(2);  // resource_logs → scope_logs
  EXPECT_EQ(R"({1:"evenko"})", rawAttr(req.get(1).get(1), 1, "service.name"));
  EXPECT_EQ(R"({1:"evenko",2:"0.1.0"})", sl.get(1).render());
  auto records = sl.all(2);
  ASSERT_EQ(2u, records.size());

  const RawField& failed = *records[0];
  EXPECT_EQ(kStart, failed.get(1).num());
  EXPECT_EQ(13u, failed.get(2).num());  // SEVERITY_NUMBER_WARN
  EXPECT_EQ("WARN", failed.get(3).text());
  EXPECT_EQ(R"({1:"mail delivery failed"})", failed.get(5).render());  // body.string_value
  EXPECT_EQ(R"({3:3})", rawAttr(failed, 6, "attempt"));
  // The trace flags, 1 for sampled. Unlike span flags they carry no bits about a remote parent
  // here.
  EXPECT_EQ(1u, failed.get(8).num());
  EXPECT_EQ(rawBytes(idFromHex<16>(kTraceHex)), failed.get(9).text());
  EXPECT_EQ(rawBytes(idFromHex<8>(kSpanHex)), failed.get(10).text());
  EXPECT_EQ(kStart + 5, failed.get(11).num());

  const RawField& started = *records[1];
  EXPECT_EQ(9u, started.get(2).num());  // SEVERITY_NUMBER_INFO
  // Trace id, span id and flags are checked together, since a partial identity would be of no use
  // to a reader.
  EXPECT_FALSE(started.has(9) || started.has(10) || started.has(8))
      << "a record outside a span carries no trace identity: " << started.render();
  EXPECT_FALSE(started.has(11)) << "an unknown observed time is left out";
}

// ---- JSON ----

TEST(OtlpJsonTest, TracesUseHexIdsStringTimesAndIntegerEnums) {
  // The encoder's text is parsed before any comparison, so spacing and member order do not matter:
  // Boost.JSON compares objects regardless of order. An extra or missing member still makes whole
  // objects unequal.
  bj::value doc = bj::parse(json::encodeTraces(sampleResource(), sampleSpans()));
  EXPECT_EQ(bj::value("evenko"),
            jsonAttr(jsonAt(doc, "/resourceSpans/0/resource/attributes"), "service.name")
                .at("stringValue"));
  EXPECT_EQ(bj::parse(R"({"name":"evenko","version":"0.1.0"})"),
            jsonAt(doc, "/resourceSpans/0/scopeSpans/0/scope"));
  const bj::value& spans = jsonAt(doc, "/resourceSpans/0/scopeSpans/0/spans");
  ASSERT_EQ(2u, spans.as_array().size());

  const bj::value& server = spans.at(0);
  EXPECT_EQ(bj::value(kTraceHex), server.at("traceId"));
  EXPECT_EQ(bj::value(kSpanHex), server.at("spanId"));
  EXPECT_FALSE(server.as_object().contains("parentSpanId"));
  EXPECT_EQ(bj::value("GET /api/events/{id}"), server.at("name"));
  EXPECT_EQ(bj::value(2), server.at("kind"));
  EXPECT_EQ(bj::value("1700000000123456789"), server.at("startTimeUnixNano"));
  EXPECT_EQ(bj::value("1700000000124956789"), server.at("endTimeUnixNano"));
  // Flags are a 32-bit field and stay a JSON number, while 64-bit integers such as the status code
  // attribute below become strings.
  EXPECT_EQ(bj::value(0x301), server.at("flags"));
  EXPECT_EQ(bj::parse(R"({"intValue":"500"})"),
            jsonAttr(server.at("attributes"), "http.response.status_code"));
  EXPECT_EQ(bj::parse(R"({"timeUnixNano":"1700000000124456789","name":"exception",
                          "attributes":[{"key":"exception.message",
                                         "value":{"stringValue":"get event 42: not found"}}]})"),
            server.at("events").at(0));
  EXPECT_EQ(bj::parse(R"({"message":"get event 42: not found","code":2})"), server.at("status"));

  const bj::value& query = spans.at(1);
  EXPECT_EQ(bj::value(kSpanHex), query.at("parentSpanId"));
  EXPECT_EQ(bj::value(kChildHex), query.at("spanId"));
  EXPECT_EQ(bj::value(1), query.at("kind"));
  EXPECT_FALSE(query.as_object().contains("status"));
}

TEST(OtlpJsonTest, MetricsUseStringIntegersAndIntegerEnums) {
  bj::value doc = bj::parse(json::encodeMetrics(sampleResource(), sampleMetrics()));
  const bj::value& metrics = jsonAt(doc, "/resourceMetrics/0/scopeMetrics/0/metrics");
  ASSERT_EQ(3u, metrics.as_array().size());

  // The whole metric is compared at once, so the zero point must carry "asInt":"0" and no
  // unexpected member can slip in.
  EXPECT_EQ(bj::parse(R"({"name":"jobs.runs","description":"Job runs","unit":"1","sum":{
                "dataPoints":[
                  {"attributes":[{"key":"job.name","value":{"stringValue":"mail"}}],
                   "startTimeUnixNano":"1700000000123456789",
                   "timeUnixNano":"1700000009123456789","asInt":"42"},
                  {"attributes":[{"key":"job.name","value":{"stringValue":"sync"}}],
                   "startTimeUnixNano":"1700000000123456789",
                   "timeUnixNano":"1700000009123456789","asInt":"0"}],
                "aggregationTemporality":2,"isMonotonic":true}})"),
            metrics.at(0));
  // Equality with this object also proves that the gauge point has no startTimeUnixNano.
  EXPECT_EQ(bj::parse(R"({"dataPoints":[
                {"attributes":[{"key":"event.id","value":{"intValue":"7"}}],
                 "timeUnixNano":"1700000000123456789","asInt":"120"}]})"),
            metrics.at(1).at("gauge"));
  // The count and bucket counts are 64-bit integers and so strings, while sum, bounds, min and max
  // are doubles and so numbers. Whole doubles must be written without a fraction: 57.0 would parse
  // as a double and compare unequal to the integer 57.
  EXPECT_EQ(bj::parse(R"({"dataPoints":[
                {"attributes":[{"key":"http.route","value":{"stringValue":"/api/events"}}],
                 "startTimeUnixNano":"1700000000123456789","timeUnixNano":"1700000009123456789",
                 "count":"3","sum":57,"bucketCounts":["0","2","1"],"explicitBounds":[5,10],
                 "min":6,"max":42}],
                "aggregationTemporality":2})"),
            metrics.at(2).at("histogram"));
}

TEST(OtlpJsonTest, LogsCarrySeverityBodyAndSpanIdentity) {
  bj::value doc = bj::parse(json::encodeLogs(sampleResource(), sampleLogs()));
  const bj::value& records = jsonAt(doc, "/resourceLogs/0/scopeLogs/0/logRecords");
  ASSERT_EQ(2u, records.as_array().size());
  EXPECT_EQ(bj::parse(R"({"timeUnixNano":"1700000000123456789",
                          "observedTimeUnixNano":"1700000000123456794",
                          "severityNumber":13,"severityText":"WARN",
                          "body":{"stringValue":"mail delivery failed"},
                          "attributes":[{"key":"attempt","value":{"intValue":"3"}}],
                          "flags":1,
                          "traceId":"4bf92f3577b34da6a3ce929d0e0e4736",
                          "spanId":"00f067aa0ba902b7"})"),
            records.at(0));
  // The exact match shows that observed time, attributes, flags and both ids are absent, not sent
  // as zeros or empty strings.
  EXPECT_EQ(bj::parse(R"({"timeUnixNano":"1700000000123456790","severityNumber":9,
                          "severityText":"INFO","body":{"stringValue":"job started"}})"),
            records.at(1));
}

// ---- edge cases, both encodings ----

class OtlpWireTest : public OtlpProtoTest {};

// One span in one scope, changed by edit.
std::vector<ScopeSpans> oneSpan(const std::function<void(SpanData&)>& edit) {
  // The remaining span is the filled-in server span, so edit changes just what its case is about.
  // Its place is fixed: 1.2.2 in the protobuf paths and spans/0 in the JSON pointers.
  auto batch = sampleSpans();
  batch[0].spans.resize(1);
  edit(batch[0].spans[0]);
  return batch;
}

// The attribute list is replaced by this single entry, which puts the value at 1.2.2.9.2 in
// protobuf and at attributes/0/value in JSON. Moving out of the captured v works because oneSpan
// calls the lambda once, before withAttr returns.
std::vector<ScopeSpans> withAttr(bj::value v) {
  return oneSpan([&](SpanData& s) { s.attributes = {{"x", std::move(v)}}; });
}

TEST_F(OtlpWireTest, EdgeCasesReadBackFromBothEncodings) {
  // A negative integer is sent as the varint of its 64-bit two's complement, and protoc prints
  // that unsigned: -1 becomes 18446744073709551615 and the smallest int64 becomes 2^63,
  // 9223372036854775808. JSON keeps the sign.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // As an attribute this does not fit OTLP's signed integer, so it is expected as a decimal
  // string; as a timestamp it fits, since times are unsigned.
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<ScopeSpans> batch;
    // Dotted field numbers (first occurrence at each step) → the field as rendered, or
    // nothing when the field must be absent. "" is the whole request.
    std::vector<std::pair<std::string, std::optional<std::string>>> proto;
    // JSON pointer → the value, or nothing when the member must be absent.
    std::vector<std::pair<std::string, std::optional<bj::value>>> json;
  };
  const std::string span = "/resourceSpans/0/scopeSpans/0/spans/0";
  // In the protobuf renderings below, the field number of a value gives its type: 1 string, 2
  // bool, 3 integer, 4 double, 5 array, 6 group of keys. Arrays and groups repeat field 1 inside.
  const std::string attrValue = span + "/attributes/0/value";
  // A batch with no spans at all gives an empty protobuf message, but JSON still writes an empty
  // resourceSpans array.
  const Case cases[] = {
      {"no scopes", {}, {{"", "{}"}}, {{"", bj::parse(R"({"resourceSpans":[]})")}}},
      {"a scope without spans",
       {{sampleScope(), {}}},
       {{"", "{}"}},
       {{"", bj::parse(R"({"resourceSpans":[]})")}}},
      {"an empty scope among full ones",
       [] {
         auto b = sampleSpans();
         // The idle scope goes in front, so finding "evenko" at the first place proves that it was
         // dropped, and no second scope may follow.
         b.insert(b.begin(), ScopeSpans{{"idle", "", {}}, {}});
         return b;
       }(),
       {{"1.2.1.1", R"("evenko")"}},
       {{"/resourceSpans/0/scopeSpans/0/scope/name", bj::value("evenko")},
        {"/resourceSpans/0/scopeSpans/1", std::nullopt}}},
      {"zero timestamps",
       oneSpan([](SpanData& s) {
         // Zero means an unknown time, so each of the three fields must be left out.
         s.startTime = 0;
         s.endTime = 0;
         s.events[0].time = 0;
       }),
       {{"1.2.2.7", std::nullopt}, {"1.2.2.8", std::nullopt}, {"1.2.2.11.1", std::nullopt}},
       {{span + "/startTimeUnixNano", std::nullopt},
        {span + "/endTimeUnixNano", std::nullopt},
        {span + "/events/0/timeUnixNano", std::nullopt}}},
      {"the largest timestamp",
       oneSpan([&](SpanData& s) { s.endTime = kU64Max; }),
       {{"1.2.2.8", "0xffffffffffffffff"}},
       {{span + "/endTimeUnixNano", bj::value("18446744073709551615")}}},
      {"Cyrillic texts",
       oneSpan([](SpanData& s) {
         // Non-ASCII text is tried in each place that takes free text here: span name, attribute
         // key, attribute value and status message.
         s.name = "Регистрация участника";
         s.attributes = {{"участник", "Иванова Мария"}};
         s.status = {StatusCode::Error, "событие не найдено"};
       }),
       {{"1.2.2.5", R"("Регистрация участника")"},
        {"1.2.2.9", R"({1:"участник",2:{1:"Иванова Мария"}})"},
        {"1.2.2.15.2", R"("событие не найдено")"}},
       {{span + "/name", bj::value("Регистрация участника")},
        {span + "/attributes/0", bj::parse(R"({"key":"участник",
                                                "value":{"stringValue":"Иванова Мария"}})")},
        {span + "/status/message", bj::value("событие не найдено")}}},
      {"invalid UTF-8 is repaired",
       oneSpan([](SpanData& s) { s.name = "bad \xff byte"; }),
       {{"1.2.2.5", "\"bad \xEF\xBF\xBD byte\""}},
       {{span + "/name", bj::value("bad \xEF\xBF\xBD byte")}}},
      {"the smallest int64",
       withAttr(kMin),
       {{"1.2.2.9.2", "{3:9223372036854775808}"}},  // printed as the unsigned varint
       {{attrValue, bj::parse(R"({"intValue":"-9223372036854775808"})")}}},
      {"the largest int64",
       withAttr(kMax),
       {{"1.2.2.9.2", "{3:9223372036854775807}"}},
       {{attrValue, bj::parse(R"({"intValue":"9223372036854775807"})")}}},
      {"minus one",
       withAttr(-1),
       {{"1.2.2.9.2", "{3:18446744073709551615}"}},
       {{attrValue, bj::parse(R"({"intValue":"-1"})")}}},
      {"an unsigned value above int64",
       withAttr(kU64Max),
       {{"1.2.2.9.2", R"({1:"18446744073709551615"})"}},
       {{attrValue, bj::parse(R"({"stringValue":"18446744073709551615"})")}}},
      {"false",
       withAttr(false),
       {{"1.2.2.9.2", "{2:0}"}},
       {{attrValue, bj::parse(R"({"boolValue":false})")}}},
      {"a double",
       withAttr(0.25),
       {{"1.2.2.9.2", "{4:0x3fd0000000000000}"}},
       {{attrValue, bj::parse(R"({"doubleValue":0.25})")}}},
      {"an attribute array",
       withAttr(bj::array{"a", 2, true, 0.5}),
       {{"1.2.2.9.2", R"({5:{1:{1:"a"},1:{3:2},1:{2:1},1:{4:0x3fe0000000000000}}})"}},
       {{attrValue, bj::parse(R"({"arrayValue":{"values":[{"stringValue":"a"},
                                   {"intValue":"2"},{"boolValue":true},{"doubleValue":0.5}]}})")}}},
      {"a group of attributes",
       withAttr(bj::object{{"name", "Forum"}}),
       {{"1.2.2.9.2", R"({6:{1:{1:"name",2:{1:"Forum"}}}})"}},
       {{attrValue, bj::parse(R"({"kvlistValue":{"values":[{"key":"name",
                                   "value":{"stringValue":"Forum"}}]}})")}}},
  };

  auto resolve = [](const RawField& root, const std::string& path) -> const RawField* {
    const RawField* f = &root;
    std::istringstream steps(path);
    std::string step;
    while (std::getline(steps, step, '.')) {
      auto next = f->all(std::stoi(step));
      if (next.empty()) return nullptr;
      f = next.front();
    }
    return f;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawField req = decodeRaw(proto::encodeTraces(sampleResource(), c.batch));
    for (const auto& [path, want] : c.proto) {
      const RawField* got = resolve(req, path);
      if (!want) {
        // The message dereferences got, which is fine because it is evaluated only when the check
        // fails, and then got is not null.
        EXPECT_EQ(nullptr, got) << path << " is " << got->render();
      } else if (!got) {
        ADD_FAILURE() << "no " << path << " in " << req.render();
      } else {
        EXPECT_EQ(*want, got->render()) << path;
      }
    }
    bj::value doc = bj::parse(json::encodeTraces(sampleResource(), c.batch));
    for (const auto& [pointer, want] : c.json) {
      if (!want) {
        EXPECT_FALSE(jsonHas(doc, pointer)) << pointer << " in " << bj::serialize(doc);
      } else {
        // A missing member is reported twice: jsonAt records the failure, then its null differs
        // from the wanted value.
        EXPECT_EQ(*want, jsonAt(doc, pointer)) << pointer;
      }
    }
  }
}

}  // namespace
}  // namespace evenko::telemetry::otlp
