/*
 * Runs the telemetry module from setup to shutdown and checks what a local receiver was sent,
 * reading protobuf bodies through protoc and JSON ones with Boost.JSON. A typical test passes its
 * settings to SetupOTelSDK, records spans, metrics or logs, calls the returned shutdown to flush,
 * and only then looks at the captured requests. Setup switches state shared by the whole process,
 * which enabled() and the free function startSpan depend on, so a test that sets up export also
 * shuts it down. The last two tests need no setup: they call the metric aggregation and the
 * container id search directly.
 */
#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "log/log.hpp"
#include "support/otlp_receiver.hpp"
#include "support/protobuf_raw.hpp"
#include "telemetry/process_metrics.hpp"
#include "telemetry/providers.hpp"
#include "telemetry/resource.hpp"

namespace evenko::telemetry {
namespace {

namespace bj = boost::json;
using namespace ::evenko::otlptest;

// Collects log records while it lives; restores the endpoint variable afterwards.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv(kVar)) saved_ = v;
    // The sink captures this, so TearDown must remove it before the fixture is destroyed. The lock
    // lets log lines arrive from other threads. Each line has to be a JSON object, or parsing
    // throws.
    log::setTestSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      records_.push_back(bj::parse(line).as_object());
    });
  }
  void TearDown() override {
    log::setTestSink({});
    if (saved_) {
      ::setenv(kVar, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }

  // Returns a copy made under the lock, so a test can index it while more lines arrive. Each call
  // sees the state at that moment.
  std::vector<bj::object> records() {
    std::lock_guard l(mu_);
    return records_;
  }

  static constexpr const char* kVar = "OTEL_EXPORTER_OTLP_ENDPOINT";
  // Empty means the variable was unset, which TearDown must tell apart from a variable set to an
  // empty string.
  std::optional<std::string> saved_;
  std::mutex mu_;
  std::vector<bj::object> records_;
};

EnvGetter envOf(std::map<std::string, std::string> vars) {
  // The closure owns the map, so it can outlive the call that built it. A name that is not listed
  // reads as an empty string, the same as one listed with an empty value.
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Builds the deadline for a shutdown. Zero seconds leaves it no time to deliver, which suits a
// test that does not care about the export.
Context within(std::chrono::seconds s) { return Context::background().with_timeout(s).first; }

std::string hex(const auto& bytes) {
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up from becoming negative, so each one gives
  // exactly two digits.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A bytes field as protoc printed it. Random ids may happen to parse as a message, in
// which case protoc prints them as one: compare renderings, never guess the bytes.
std::string idOf(const RawField& f) { return f.render(); }
// Gives the id the same treatment as in a real request by wrapping it as field 1 of a small
// message: tag 0x0a is (1 << 3) | 2, then the length, 16 or 8, then the bytes. A single length
// byte is enough below 128.
std::string rawId(const auto& bytes) {
  std::string field = "\x0a";
  field += static_cast<char>(bytes.size());
  field.append(bytes.begin(), bytes.end());
  return decodeRaw(field).get(1).render();
}

TEST_F(TelemetryTest, SetupWithoutExportLogsOnceAndShutsDownTwiceHarmlessly) {
  struct Case {
    const char* name;
    const char* endpoint;  // null: unset
  };
  const Case cases[] = {{"unset", nullptr}, {"empty", ""}};
  for (const auto& c : cases) {
    if (c.endpoint) {
      ::setenv(kVar, c.endpoint, 1);
    } else {
      ::unsetenv(kVar);
    }
    // Records pile up over both cases, so the count is taken right before setup to show that setup
    // adds exactly one line.
    std::size_t before = records().size();
    // No settings are passed, so the endpoint comes from the process environment changed above. An
    // absent endpoint is not an error: the status has a value and the shutdown function can be
    // called.
    auto [shutdown, status] = SetupOTelSDK(Context::background());
    ASSERT_TRUE(status.has_value()) << c.name;
    auto all = records();
    ASSERT_EQ(before + 1, all.size()) << c.name;
    EXPECT_EQ("INFO", all.back()["level"].as_string()) << c.name;
    EXPECT_EQ("OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup",
              all.back()["msg"].as_string())
        << c.name;
    EXPECT_FALSE(enabled()) << c.name;
    EXPECT_TRUE(shutdown(Context::background()).has_value()) << c.name;
    EXPECT_TRUE(shutdown(Context::background()).has_value()) << c.name;
  }
}

TEST_F(TelemetryTest, WithoutExportSpansCarryNoIdentityAndHeadersAreIgnored) {
  // No setup has run in this test, so starting a span must still work but give one without ids.
  Span span = startSpan(Context::background(), "job execution", {{"job.name", "x"}});
  EXPECT_FALSE(span.recording());
  EXPECT_FALSE(span.context().span().valid());
  log::info(span.context(), "inside");
  EXPECT_FALSE(records().back().contains("trace_id"));
  // The header is well formed and marked as sampled, so its being ignored is due to export being
  // off and not to its content.
  Context in = extractHeaders(Context::background(), [](std::string_view name) {
    return name == "traceparent" ? "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
                                 : "";
  });
  EXPECT_FALSE(in.span().valid());
}

// Everything recorded reaches the collector by the shutdown's flush, read back by protoc.
TEST_F(TelemetryTest, ExportsSpansMetricsAndLogRecordsAndFlushesOnShutdown) {
  // Only a skip, even in CI. The other tests here do not need protoc, since the JSON export is
  // read with Boost.JSON.
  if (!protocAvailable()) GTEST_SKIP() << "protoc is not installed";
  OtlpReceiver receiver;
  // The version given here comes back as telemetry.sdk.version, and the receiver's base URL gets a
  // path per signal, such as /v1/traces.
  auto [shutdown, status] = SetupOTelSDK(
      Context::background(),
      {"9.9.9", envOf({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.url("")},
                       {"OTEL_SERVICE_NAME", "evenko-unit"},
                       {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"}})});
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(enabled());

  // The tracer's name becomes the scope name in the export. The child below is started without
  // this tracer and so must land in another scope.
  const Tracer tracer("unit/tracer");
  Span parent = tracer.start(Context::background(), "parent", {{"http.method", "GET"}},
                             SpanKind::Server);
  ASSERT_TRUE(parent.recording());
  Span child = startSpan(parent.context(), "child");
  // The identities are kept now to compare the exported spans with them after shutdown.
  const auto parentIds = parent.context().span();
  const auto childIds = child.context().span();
  EXPECT_EQ(parentIds.traceId, childIds.traceId);
  EXPECT_NE(parentIds.spanId, childIds.spanId);
  log::info(child.context(), "inside");
  EXPECT_EQ(hex(parentIds.traceId), records().back()["trace_id"].as_string());
  EXPECT_EQ(hex(childIds.spanId), records().back()["span_id"].as_string());
  // The record's ids are left unset: emitLogRecord has to take them from the context it is given,
  // here the child's.
  otlp::LogRecordData logRecord;
  logRecord.severityNumber = otlp::SeverityNumber::Warn;
  logRecord.severityText = "WARN";
  logRecord.body = "disk almost full";
  emitLogRecord(child.context(), "unit/logs", std::move(logRecord));
  // The error becomes an exception event on the span, while setErrorStatus fills the status. The
  // two texts differ so that the checks can tell them apart.
  child.recordError(Error::msg("connection refused"));
  child.setErrorStatus("query failed");
  child.end();
  // Set after the child has ended but before the parent ends, so it must still be exported.
  parent.setAttribute("http.status_code", 200);
  parent.end();

  const InstrumentInfo counterInfo{"test.meter", "emails.sent", "1", "Total number of emails sent"};
  const Int64Counter counter(counterInfo);
  // Both calls carry the same attributes and so must add up to one point of 5. The failure below
  // gets a point of its own.
  counter.add(2, {{"status", "success"}});
  counter.add(3, {{"status", "success"}});
  // ("error" itself would read as a message to protoc: 'e' is field 12, fixed32, + 4 bytes.)
  counter.add(1, {{"status", "failure"}});
  // 7 and 30 are chosen to fall into different buckets and add up to 37, so count, sum, min, max
  // and placement can each be checked.
  const Int64Histogram histogram({"test.meter", "job_duration", "ms", ""});
  histogram.record(7);
  histogram.record(30);
  const Int64Gauge gauge({"test.meter", "job_running", "", ""});
  gauge.record(1, {{"name", "tickets"}});
  // Ending on zero tests two things: the last value replaces the earlier 1, and a zero is still
  // exported.
  gauge.record(0, {{"name", "tickets"}});
  // The callback supplies its values when metrics are collected, not here. The registration is
  // kept in reg until after shutdown, so the final collection still finds it.
  auto reg = registerObservableGauge(
      {"evenko-metrics", "event.participants.count", "{participants}", "per event"},
      [](const Context&, const std::function<void(std::int64_t, Attrs)>& record) {
        record(11, {{"event.id", 4}, {"event.name", "Autumn fair"}});
      });
  ASSERT_TRUE(reg.has_value());

  ASSERT_TRUE(shutdown(within(std::chrono::seconds(10))).has_value());
  EXPECT_TRUE(shutdown(within(std::chrono::seconds(10))).has_value()) << "second call harmless";
  EXPECT_FALSE(enabled());
  // After shutdown the process is back to the state without export, in which spans record nothing.
  EXPECT_FALSE(startSpan(Context::background(), "after").recording());
  // Releasing the registration after shutdown must do no harm, since owners may outlive the
  // telemetry.
  reg->reset();

  // ---- traces ----
  auto traces = receiver.requestsTo("/v1/traces");
  // Both spans must arrive in one request, so they were batched and sent by the flush, not one by
  // one as they ended.
  ASSERT_EQ(1u, traces.size());
  EXPECT_EQ("application/x-protobuf", traces[0].header("content-type"));
  RawField t = decodeRaw(traces[0].body);
  const RawField& rs = t.get(1);
  EXPECT_EQ("{1:\"evenko-unit\"}", rawAttr(rs.get(1), 1, "service.name"));
  EXPECT_EQ("{1:\"test\"}", rawAttr(rs.get(1), 1, "deployment.environment"));
  EXPECT_EQ("{1:\"9.9.9\"}", rawAttr(rs.get(1), 1, "telemetry.sdk.version"));
  // Scopes and spans may come in any order, so they are looked up by name. The pointers refer into
  // t, which has to stay alive.
  std::map<std::string, const RawField*> spans;  // by name
  for (const RawField* ss : rs.all(2)) {
    for (const RawField* s : ss->all(2)) spans[s->get(5).text()] = s;
    if (ss->get(1).get(1).text() == "unit/tracer") {
      EXPECT_EQ(1u, ss->all(2).size());
    }
  }
  ASSERT_EQ(2u, spans.size());
  const RawField& p = *spans["parent"];
  const RawField& c = *spans["child"];
  // Both sides are renderings of the same bytes by protoc, so they match whether or not the id
  // happened to parse as a message.
  EXPECT_EQ(rawId(parentIds.traceId), idOf(p.get(1)));
  EXPECT_EQ(idOf(p.get(1)), idOf(c.get(1)));
  EXPECT_EQ(rawId(parentIds.spanId), idOf(p.get(2)));
  EXPECT_EQ(idOf(p.get(2)), idOf(c.get(4))) << "the child names its parent";
  EXPECT_FALSE(p.has(4)) << "a root span has no parent";
  EXPECT_EQ(2u, p.get(6).num()) << "server kind";
  EXPECT_EQ("{3:200}", rawAttr(p, 9, "http.status_code"));
  EXPECT_LE(p.get(7).num(), p.get(8).num());
  EXPECT_EQ("query failed", c.get(15).get(2).text());
  EXPECT_EQ(2u, c.get(15).get(3).num()) << "error status";
  EXPECT_EQ("exception", c.get(11).get(2).text());
  EXPECT_EQ("{1:\"connection refused\"}", rawAttr(c.get(11), 3, "exception.message"));

  // ---- metrics ----
  auto metricBodies = receiver.requestsTo("/v1/metrics");
  ASSERT_FALSE(metricBodies.empty());
  // There may have been more than one export. Values are cumulative, so the last body holds the
  // totals.
  RawField m = decodeRaw(metricBodies.back().body);
  std::map<std::string, const RawField*> metrics;
  std::map<std::string, std::string> meterOf;
  for (const RawField* sm : m.get(1).all(2)) {
    for (const RawField* metric : sm->all(2)) {
      metrics[metric->get(1).text()] = metric;
      meterOf[metric->get(1).text()] = sm->get(1).get(1).text();
    }
  }
  ASSERT_TRUE(metrics.count("emails.sent"));
  EXPECT_EQ("test.meter", meterOf["emails.sent"]);
  const RawField& sum = metrics["emails.sent"]->get(7);
  EXPECT_EQ(2u, sum.get(2).num()) << "cumulative";
  EXPECT_EQ(1u, sum.get(3).num()) << "monotonic";
  // Keyed by the rendered attribute value, so the order of the points does not matter. operator[]
  // gives 0 for a missing key, which fails the comparison instead of crashing.
  std::map<std::string, std::uint64_t> byStatus;
  for (const RawField* point : sum.all(1)) byStatus[rawAttr(*point, 7, "status")] = point->get(6).num();
  EXPECT_EQ(5u, byStatus["{1:\"success\"}"]);
  EXPECT_EQ(1u, byStatus["{1:\"failure\"}"]);

  ASSERT_TRUE(metrics.count("job_duration"));
  const RawField& hp = metrics["job_duration"]->get(9).get(1);
  EXPECT_EQ(2u, hp.get(4).num()) << "count";
  EXPECT_EQ(37.0, hp.get(5).dbl()) << "sum";
  auto buckets = packedWords(hp.get(6));
  // Sixteen counts mean fifteen bounds, and the last count is for values above the highest one.
  // The first buckets end at 0, 5, 10, 25 and 50, which puts 7 at index 2 and 30 at index 4.
  ASSERT_EQ(16u, buckets.size());
  EXPECT_EQ(1u, buckets[2]) << "7 is in (5, 10]";
  EXPECT_EQ(1u, buckets[4]) << "30 is in (25, 50]";
  EXPECT_EQ(7.0, hp.get(11).dbl());
  EXPECT_EQ(30.0, hp.get(12).dbl());

  ASSERT_TRUE(metrics.count("job_running"));
  EXPECT_EQ(0u, metrics["job_running"]->get(5).get(1).get(6).num()) << "the last value";

  ASSERT_TRUE(metrics.count("event.participants.count"));
  EXPECT_EQ("evenko-metrics", meterOf["event.participants.count"]);
  EXPECT_EQ("{participants}", metrics["event.participants.count"]->get(3).text());
  const RawField& op = metrics["event.participants.count"]->get(5).get(1);
  EXPECT_EQ(11u, op.get(6).num());
  EXPECT_EQ("{3:4}", rawAttr(op, 7, "event.id"));

  // These were not recorded by the test; setup provides them. Only their presence is checked,
  // because the values change from run to run.
  EXPECT_TRUE(metrics.count("process.runtime.uptime"));
  EXPECT_TRUE(metrics.count("process.runtime.cpp.mem.rss"));
  EXPECT_EQ(std::string(kRuntimeMeter), meterOf["process.runtime.cpp.mem.rss"]);

  // ---- log records ----
  auto logBodies = receiver.requestsTo("/v1/logs");
  ASSERT_EQ(1u, logBodies.size());
  RawField l = decodeRaw(logBodies[0].body);
  const RawField& sl = l.get(1).get(2);
  EXPECT_EQ("unit/logs", sl.get(1).get(1).text());
  const RawField& rec = sl.get(2);
  EXPECT_EQ(13u, rec.get(2).num());
  EXPECT_EQ("WARN", rec.get(3).text());
  EXPECT_EQ("{1:\"disk almost full\"}", rec.get(5).render());
  // Compared with the spans exported under /v1/traces, which shows that a log record and its span
  // can be joined across the two signals.
  EXPECT_EQ(idOf(p.get(1)), idOf(rec.get(9))) << "the record carries its span's trace";
  EXPECT_EQ(idOf(c.get(2)), idOf(rec.get(10)));
}

TEST_F(TelemetryTest, JsonProtocolAndACallersTraceparentAreHonoured) {
  OtlpReceiver receiver;
  auto [shutdown, status] = SetupOTelSDK(
      Context::background(), {"1", envOf({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.url("")},
                                          {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}})});
  ASSERT_TRUE(status.has_value());
  const std::string traceId = "0af7651916cd43dd8448eb211c80319c";
  // Builds a header getter for a caller with the given sampling flag. The inner lambda copies both
  // strings, since flags is gone once the outer one returns.
  auto headers = [&](std::string flags) {
    return [traceId, flags](std::string_view name) -> std::string {
      if (name == "traceparent") return "00-" + traceId + "-b7ad6b7169203331-" + flags;
      if (name == "tracestate") return "congo=t61rcWkgMzE";
      if (name == "baggage") return "user=alice";
      return "";
    };
  };
  Context in = extractHeaders(Context::background(), headers("01"));
  Span sampled = startSpan(in, "continued");
  // No sampler is set, and the default follows the caller: flag 01 records, flag 00 further down
  // does not.
  EXPECT_TRUE(sampled.recording());
  EXPECT_EQ(traceId, sampled.context().span().traceIdHex());
  std::map<std::string, std::string> out;
  injectHeaders(sampled.context(), [&](std::string_view k, std::string_view v) {
    out[std::string(k)] = std::string(v);
  });
  // The outgoing header keeps the caller's trace id but names this span, so the next service
  // becomes a child of this span and not of the original caller.
  EXPECT_EQ("00-" + traceId + "-" + sampled.context().span().spanIdHex() + "-01", out["traceparent"]);
  EXPECT_EQ("congo=t61rcWkgMzE", out["tracestate"]);
  EXPECT_EQ("user=alice", out["baggage"]);
  sampled.end();

  // A caller that does not sample: the trace id goes on, nothing is recorded.
  Span unsampled = startSpan(extractHeaders(Context::background(), headers("00")), "quiet");
  EXPECT_FALSE(unsampled.recording());
  EXPECT_EQ(traceId, unsampled.context().span().traceIdHex());
  // Even an unrecorded span gets a span id of its own instead of passing on the caller's.
  EXPECT_NE("b7ad6b7169203331", unsampled.context().span().spanIdHex());
  unsampled.end();

  ASSERT_TRUE(shutdown(within(std::chrono::seconds(10))).has_value());
  auto traces = receiver.requestsTo("/v1/traces");
  ASSERT_EQ(1u, traces.size());
  EXPECT_EQ("application/json", traces[0].header("content-type"));
  bj::value doc = bj::parse(traces[0].body);
  const auto& spans = doc.at_pointer("/resourceSpans/0/scopeSpans/0/spans").as_array();
  // Of the two spans started, only the sampled one may arrive.
  ASSERT_EQ(1u, spans.size());
  EXPECT_EQ(traceId, spans[0].at("traceId").as_string());
  EXPECT_EQ("b7ad6b7169203331", spans[0].at("parentSpanId").as_string());
  EXPECT_EQ("congo=t61rcWkgMzE", spans[0].at("traceState").as_string());
  // 0x301 is 0x01 for sampled, 0x100 for a known parent origin and 0x200 for a remote one.
  EXPECT_EQ(0x301, spans[0].at("flags").to_number<int>()) << "sampled, parent remote";
  EXPECT_TRUE(receiver.requestsTo("/v1/metrics").size() >= 1);
}

// A collector that takes its time: recording never waits for it, the queue keeps at most
// its capacity and counts the rest as dropped, and shutdown gives up at its deadline.
TEST_F(TelemetryTest, ASlowCollectorNeverBlocksRecordingAndTheQueueStaysBounded) {
  OtlpReceiver receiver;
  // Longer than the shutdown deadline below, so the first request cannot be answered before
  // shutdown gives up.
  receiver.setDelay(std::chrono::seconds(30));
  auto [shutdown, status] = SetupOTelSDK(
      Context::background(), {"1", envOf({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.url("")},
                                          {"OTEL_BSP_SCHEDULE_DELAY", "10"},
                                          {"OTEL_BSP_MAX_QUEUE_SIZE", "16"},
                                          {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "4"}})});
  ASSERT_TRUE(status.has_value());
  constexpr int kSpans = 5000;
  // Spans end far faster than batches of four can leave. If ending a span waited for the receiver,
  // this loop would take 30 seconds or more.
  for (int i = 0; i < kSpans; ++i) startSpan(Context::background(), "request").end();
  // Read before shutdown, so that spans given up there do not count. The least allowed is 5000 -
  // 16 - 4 = 4980.
  auto drops = dropCounts();
  // At most one batch in flight and a full queue were kept; everything else was dropped.
  EXPECT_GE(drops.spans, static_cast<std::uint64_t>(kSpans - 16 - 4));
  EXPECT_LE(drops.spans, static_cast<std::uint64_t>(kSpans));
  auto st = shutdown(within(std::chrono::seconds(1)));
  EXPECT_FALSE(st.has_value()) << "what was still queued could not be delivered in time";
}

// The sampler decides which traces are recorded; ids travel either way.
TEST_F(TelemetryTest, TheSamplerSettingsChooseWhichTracesAreRecorded) {
  // Nothing listens on this port, so no export succeeds; the test looks only at the sampling
  // decisions.
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  const std::string sampledParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  struct Case {
    const char* sampler;
    const char* arg;
    // For a ratio of 0.25 the limits lie 200 away from the expected 1000, more than seven standard
    // deviations, so chance will practically not fail the test.
    int minRoots, maxRoots;  // of 4000 root spans recorded
    // This tells parent-based samplers from plain ones. The plain ratio sampler ignores the
    // parent's flag and goes by the trace id, and this fixed id falls outside the quarter.
    bool childOfSampled;     // a child of a sampled remote parent is recorded
  };
  const Case cases[] = {
      {"", "", 4000, 4000, true},
      {"always_off", "", 0, 0, false},
      {"parentbased_always_off", "", 0, 0, true},
      {"traceidratio", "0.25", 800, 1200, false},  // about 1000; sd about 27
      {"parentbased_traceidratio", "0.25", 800, 1200, true},
      {"traceidratio", "2", 4000, 4000, true},  // not a ratio: always on, with a warning
      {"jaeger_remote", "", 4000, 4000, true},  // not supported: the default
  };
  // The sampler is chosen at setup, so each case sets up and shuts down its own instance.
  for (const auto& c : cases) {
    auto [shutdown, status] = SetupOTelSDK(
        Context::background(), {"1", envOf({{"OTEL_EXPORTER_OTLP_ENDPOINT", dead},
                                            {"OTEL_TRACES_SAMPLER", c.sampler},
                                            {"OTEL_TRACES_SAMPLER_ARG", c.arg}})});
    ASSERT_TRUE(status.has_value());
    int recorded = 0;
    for (int i = 0; i < 4000; ++i) {
      Span s = startSpan(Context::background(), "root");
      EXPECT_TRUE(s.context().span().valid()) << "ids even when not recorded";
      EXPECT_EQ(s.recording(), s.context().span().sampled());
      Span child = startSpan(s.context(), "child");
      EXPECT_EQ(s.recording(), child.recording()) << c.sampler << ": a trace is whole or absent";
      // A child must follow its root's decision under each sampler, or traces would arrive with
      // holes in them.
      recorded += s.recording() ? 1 : 0;
    }
    EXPECT_GE(recorded, c.minRoots) << c.sampler;
    EXPECT_LE(recorded, c.maxRoots) << c.sampler;
    Context remote = extractHeaders(Context::background(), [&](std::string_view name) {
      return name == "traceparent" ? sampledParent : std::string();
    });
    EXPECT_EQ(c.childOfSampled, startSpan(remote, "continued").recording()) << c.sampler;
    (void)shutdown(within(std::chrono::seconds(0)));  // nothing to deliver
  }
}

TEST(TelemetryMetrics, AttributeSetsAreOrderFreeAndBoundedInNumber) {
  OtlpSignalConfig nowhere;
  nowhere.endpoint = "http://127.0.0.1:9/v1/metrics";
  // The long interval keeps a periodic export from running during the test, which calls collect
  // itself.
  MeterProvider provider({}, nowhere, std::chrono::hours(1), std::chrono::seconds(1));
  Aggregator* counter = provider.aggregator(InstrumentKind::Counter, {"m", "c", "1", ""});
  // The first two calls list the same attributes in a different order and must share one point, 1
  // + 2 = 3. The negative amount must leave it at 3.
  counter->record(1, {{"a", 1}, {"b", "x"}});
  counter->record(2, {{"b", "x"}, {"a", 1}});
  counter->record(-5, {{"a", 1}, {"b", "x"}});  // a counter never goes down
  auto one = counter->collect(1, 2);
  ASSERT_TRUE(one);
  const auto& points = std::get<otlp::Sum>(one->data).points;
  ASSERT_EQ(1u, points.size());
  EXPECT_EQ(3, points[0].value);

  // Each route is a new attribute set, and 2500 of them go past the limit on purpose. What no
  // longer fits is added up in one extra point marked as overflow, hence the limit plus one.
  for (int i = 0; i < 2500; ++i) counter->record(1, {{"http.route", "/nope/" + std::to_string(i)}});
  auto many = counter->collect(1, 2);
  const auto& bounded = std::get<otlp::Sum>(many->data).points;
  EXPECT_EQ(Aggregator::kMaxPoints + 1, bounded.size());
  std::int64_t overflow = 0;
  for (const auto& p : bounded) {
    if (!p.attributes.empty() && p.attributes[0].first == "otel.metric.overflow") overflow = p.value;
  }
  // The earlier point already takes one place, so the limit less one routes get their own. With a
  // limit of 2000, for example, 1999 routes would fit and 501 would be counted as overflow.
  EXPECT_EQ(2500 - static_cast<std::int64_t>(Aggregator::kMaxPoints) + 1, overflow);
}

TEST(TelemetryResource, ContainerIdIsFoundInCgroupOrMountinfo) {
  // A container id is 64 hex digits. The second one mixes digits and letters and ends in a long
  // run of zeros.
  const std::string id(64, 'a');
  const std::string id2 = "3f4e" + std::string(60, '0');
  struct Case {
    std::string cgroup, mountinfo;
    std::optional<std::string> want;
  };
  // The cases cover an id at the end of a cgroup path, one between "docker-" and ".scope", and a
  // nested pod path. A bare "0::/" says nothing, so the mountinfo text has to supply the id. One
  // digit too few, letters outside a to f, and empty input give no id.
  const Case cases[] = {
      {"12:cpu:/docker/" + id + "\n", "", id},
      {"0::/system.slice/docker-" + id + ".scope\n", "", id},
      {"1:name=systemd:/kubepods/besteffort/pod1/" + id2 + "\n", "", id2},
      {"0::/\n", "512 498 0:1 /var/lib/docker/containers/" + id + "/hostname /etc/hostname rw\n", id},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "25 1 0:22 / /proc rw\n", std::nullopt},
      {"12:cpu:/docker/" + id.substr(1) + "\n", "", std::nullopt},  // 63 digits
      {"12:cpu:/docker/" + std::string(64, 'G') + "\n", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, containerIdFrom(c.cgroup, c.mountinfo)) << c.cgroup;
}

}  // namespace
}  // namespace evenko::telemetry
