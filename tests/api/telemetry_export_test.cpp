// The server as an operator runs it, with OTEL_EXPORTER_OTLP_ENDPOINT pointing at a real
// receiver: what arrives is read back by decoders that are not ours (protoc --decode_raw
// for the protobuf encoding, Boost.JSON for OTLP/JSON).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/evenko_process.hpp"
#include "support/otlp_receiver.hpp"
#include "support/protobuf_raw.hpp"
#include "support/test_databases.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;
using otlptest::OtlpReceiver;
using otlptest::RawField;


// One span as either decoder gives it, ids in a comparable form: hex for JSON, protoc's
// rendering for protobuf (random ids may read as messages to protoc; equal bytes always
// render equally).
struct SeenSpan {
  std::string scope, name, traceId, spanId, parentSpanId;
  int kind = 0;
  std::map<std::string, std::string> attrs;  // values rendered
  // A missing key comes back as "<no key>", for example "<no sql>", so a comparison fails with a
  // readable message and a substring search simply finds nothing, without an exception.
  std::string attr(const std::string& key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? "<no " + key + ">" : it->second;
  }
};

// One metric point: the metric's name, meter, attributes and value (sum, gauge or
// histogram count).
struct SeenPoint {
  std::string meter, metric;
  std::map<std::string, std::string> attrs;
  // One number stands for all three kinds of metric. For a histogram it is how many measurements
  // were taken, so a duration metric can be checked without knowing any duration.
  std::int64_t value = 0;
};

// Texts as rendered by each decoder, so one table of expectations serves both.
struct Protocol {
  const char* name;  // OTEL_EXPORTER_OTLP_PROTOCOL
  bool json;
  // A string AnyValue as the decoder shows it. protoc is asked, since some texts read as
  // messages to it ("POST": 'P' is field 10 with a varint, 'S' opens a group, 'T' ends it).
  std::string text(const std::string& s) const {
    if (json) return s;
    // 0x0a is the protobuf tag for field 1, length-delimited: (1 << 3) | 2 = 10. In an AnyValue
    // that field is the string, so "POST" becomes the six bytes 0a 04 'P' 'O' 'S' 'T'. The length
    // byte holds only for texts under 128 bytes, because a longer one needs a multi-byte varint.
    std::string any = "\x0a";
    any += static_cast<char>(s.size());  // short texts only: a one-byte length
    any += s;
    return otlptest::decodeRaw(any).render();
  }
  // Field 3 of an AnyValue is its integer, so 201 is expected as "{3:201}" from protobuf and as
  // plain "201" from JSON.
  std::string integer(std::int64_t v) const { return json ? std::to_string(v) : "{3:" + std::to_string(v) + "}"; }
  // An id as protoc shows it: random bytes may read as a message to it, so it is asked.
  std::string id(const std::string& hex) const {
    if (json) return hex;
    // The bytes are wrapped as field 1 of a throwaway message so that protoc sees them
    // length-delimited, as it does inside a real span. A 32-digit trace id gives a length byte of
    // 16, a 16-digit span id one of 8. Only the rendering of the field's content is returned,
    // which is what readSpans stores.
    std::string field = "\x0a";
    field += static_cast<char>(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      field += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return otlptest::decodeRaw(field).get(1).render();
  }
};

// Must give the same text as Protocol::text and Protocol::integer do for JSON, since the tests
// compare the two directly. Kinds of value without a branch here, such as doubles and arrays, fall
// through to their serialized JSON.
std::string renderJsonAny(const bj::value& any) {
  const auto& o = any.as_object();
  if (auto* s = o.if_contains("stringValue")) return std::string(s->as_string());
  if (auto* i = o.if_contains("intValue")) {
    // The protobuf JSON mapping writes 64-bit integers as strings, so "201" and 201 are both
    // accepted and yield the same text.
    return i->is_string() ? std::string(i->as_string()) : std::to_string(i->to_number<std::int64_t>());
  }
  if (auto* b = o.if_contains("boolValue")) return b->as_bool() ? "true" : "false";
  return bj::serialize(any);
}

// Takes both forms of a JSON number: 64-bit fields usually arrive quoted, while small ones such as
// a span's kind are plain.
std::int64_t jsonInt(const bj::value& v) {
  return v.is_string() ? std::stoll(std::string(v.as_string())) : v.to_number<std::int64_t>();
}

// Flattens resource, scope and span nesting into one list, in order of arrival. A JSON body that
// lacks a required key throws from at() and fails the test, whereas the parent id and the
// attributes are optional and stay empty.
std::vector<SeenSpan> readSpans(const Protocol& p, const std::vector<otlptest::SeenRequest>& bodies) {
  std::vector<SeenSpan> out;
  for (const auto& req : bodies) {
    if (p.json) {
      bj::value doc = bj::parse(req.plainBody());
      for (const auto& rs : doc.at("resourceSpans").as_array()) {
        for (const auto& ss : rs.at("scopeSpans").as_array()) {
          for (const auto& s : ss.at("spans").as_array()) {
            SeenSpan span;
            span.scope = std::string(ss.at("scope").at("name").as_string());
            span.name = std::string(s.at("name").as_string());
            span.traceId = std::string(s.at("traceId").as_string());
            span.spanId = std::string(s.at("spanId").as_string());
            if (auto* ps = s.as_object().if_contains("parentSpanId")) span.parentSpanId = std::string(ps->as_string());
            span.kind = static_cast<int>(jsonInt(s.at("kind")));
            if (auto* a = s.as_object().if_contains("attributes")) {
              for (const auto& kv : a->as_array()) {
                span.attrs[std::string(kv.at("key").as_string())] = renderJsonAny(kv.at("value"));
              }
            }
            out.push_back(std::move(span));
          }
        }
      }
      continue;
    }
    // From here on fields are known only by number, as in the OTLP schema: request 1 holds the
    // resource spans, 2 inside them the scope spans, and 2 inside those the spans, with the scope
    // itself in field 1.
    RawField doc = otlptest::decodeRaw(req.plainBody());
    for (const RawField* rs : doc.all(1)) {
      for (const RawField* ss : rs->all(2)) {
        for (const RawField* s : ss->all(2)) {
          SeenSpan span;
          span.scope = ss->get(1).get(1).render();
          // In a span, 1 is the trace id, 2 the span id, 4 the parent, 5 the name, 6 the kind and
          // 9 the attributes. Names and keys are read with text() as plain strings, but ids and
          // values with render(), because the expectations from Protocol are in rendered form.
          span.name = s->get(5).text();
          span.traceId = s->get(1).render();
          span.spanId = s->get(2).render();
          if (s->has(4)) span.parentSpanId = s->get(4).render();
          span.kind = static_cast<int>(s->get(6).num());
          for (const RawField* kv : s->all(9)) span.attrs[kv->get(1).text()] = kv->get(2).render();
          out.push_back(std::move(span));
        }
      }
    }
  }
  return out;
}

// Gives one entry per data point, so a metric with three attribute combinations yields three.
// Points from several exports are not merged; a caller that wants totals passes a single body.
std::vector<SeenPoint> readPoints(const Protocol& p, const std::vector<otlptest::SeenRequest>& bodies) {
  std::vector<SeenPoint> out;
  for (const auto& req : bodies) {
    if (p.json) {
      bj::value doc = bj::parse(req.plainBody());
      for (const auto& rm : doc.at("resourceMetrics").as_array()) {
        for (const auto& sm : rm.at("scopeMetrics").as_array()) {
          for (const auto& m : sm.at("metrics").as_array()) {
            const auto& mo = m.as_object();
            const bj::value* points = nullptr;
            bool histogram = false;
            // A metric carries its points under a key named after its kind. One of another kind
            // leaves the pointer null and is skipped.
            for (const char* kind : {"sum", "gauge", "histogram"}) {
              if (auto* d = mo.if_contains(kind)) {
                points = &d->at("dataPoints");
                histogram = std::string_view(kind) == "histogram";
              }
            }
            if (!points) continue;
            for (const auto& dp : points->as_array()) {
              SeenPoint sp{std::string(sm.at("scope").at("name").as_string()),
                           std::string(m.at("name").as_string()), {}, 0};
              if (auto* a = dp.as_object().if_contains("attributes")) {
                for (const auto& kv : a->as_array()) {
                  sp.attrs[std::string(kv.at("key").as_string())] = renderJsonAny(kv.at("value"));
                }
              }
              // A histogram point has no asInt, and its count is the figure wanted. For the other
              // two kinds at() throws if the point holds a double, so this reader expects integer
              // sums and gauges.
              sp.value = jsonInt(dp.at(histogram ? "count" : "asInt"));
              out.push_back(std::move(sp));
            }
          }
        }
      }
      continue;
    }
    RawField doc = otlptest::decodeRaw(req.plainBody());
    for (const RawField* rm : doc.all(1)) {
      for (const RawField* sm : rm->all(2)) {
        for (const RawField* m : sm->all(2)) {
          // The kinds differ in layout below this level: number points keep attributes in field 7
          // and the integer in field 6, histogram points keep attributes in 9 and the count in 4.
          // The 9 that selects the histogram and the 9 for its attributes are separate field
          // numbers that happen to match.
          for (int kind : {5, 7, 9}) {  // gauge, sum, histogram
            if (!m->has(kind)) continue;
            for (const RawField* dp : m->get(kind).all(1)) {
              SeenPoint sp{sm->get(1).get(1).render(), m->get(1).text(), {}, 0};
              for (const RawField* kv : dp->all(kind == 9 ? 9 : 7)) {
                sp.attrs[kv->get(1).text()] = kv->get(2).render();
              }
              sp.value = static_cast<std::int64_t>(dp->get(kind == 9 ? 4 : 6).num());
              out.push_back(std::move(sp));
            }
          }
        }
      }
    }
  }
  return out;
}

// An evenko process on its own database: online on PostgreSQL when the test server is
// there, else offline on SQLite.
class OtelServer {
 public:
  // Prepares the database, writes the configuration, starts the process and returns after the
  // health check has been polled. Failures are recorded with EXPECT because gtest's ASSERT macros
  // return from the function and can't be used in a constructor. The environment decides whether
  // telemetry is on; nothing in the configuration file does.
  OtelServer(std::map<std::string, std::string> env, int smtpPort, const std::string& tag) {
    if (testdb::pgTestDsn()) {
      // The tag separates the servers of one test run and the process id separates runs sharing a
      // PostgreSQL server, giving names such as evenko_otel_json_4711.
      dbName_ = fmt::format("evenko_otel_{}_{}", tag, ::getpid());
      auto dsn = testdb::createPgDatabase(dbName_, true);
      EXPECT_TRUE(dsn.has_value());
      dsn_ = dsn.value_or("");
    } else {
      EXPECT_TRUE(testdb::copyMigratedSqlite(dir_ / "venue.db"));
      // A relative path works here because the child is started with the temporary directory as
      // its working directory.
      dsn_ = "venue.db";
    }
    port_ = unusedPort();
    // The 300 ms job intervals let a job run several times within a test, and a bcrypt cost of 4,
    // the lowest the algorithm allows, keeps sign-in quick. Doubled braces are fmt's escape for a
    // literal brace in the YAML.
    clitest::writeFile(
        dir_ / "config.yml",
        fmt::format("instance_id: \"T1\"\ninstance_type: {}\ndsn: \"{}\"\nlog_level: info\n"
                    "http_port: {}\nsync: {{sync_token: \"t0ken-t0ken\"}}\n"
                    "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n"
                    "email:\n  host: 127.0.0.1\n  port: {}\n  from_email: tickets@example.org\n"
                    "  sender_name: Org\n  emails_per_minute: -1\n  retry_delay: 50ms\n"
                    "jobs:\n  send_barcode_emails: {{enabled: true, name: tickets, interval: 300ms, "
                    "timeout: 10s}}\n  send_verification_emails: {{enabled: true, name: codes, "
                    "interval: 300ms, timeout: 10s}}\n",
                    online() ? "online" : "offline", dsn_, port_, smtpPort));
    child_ = std::make_unique<clitest::Child>(
        clitest::Launch{.args = {"-config", "config.yml"}, .cwd = dir_.path(), .env = std::move(env)});
    EXPECT_TRUE(child_->waitForOutput("http server listening")) << child_->out() << child_->err();
    EXPECT_TRUE(waitHealthy(port_));
  }
  ~OtelServer() {
    // The process has to go before its database, which it may still have open. The temporary
    // directory is a member declared ahead of the child, so it is removed last.
    child_.reset();
    if (!dbName_.empty()) testdb::dropPgDatabase(dbName_);
  }

  bool online() const { return testdb::pgTestDsn() != nullptr; }
  int port() const { return port_; }
  clitest::Child& child() { return *child_; }
  // Stops it as a service stop would; the cleanups flush telemetry.
  int stop() {
    // The child object is kept after the process ends, so its captured output can still be read.
    // The tests rely on this to check the log after the final flush.
    child_->signal(SIGTERM);
    return child_->wait();
  }

  Headers signIn() { return evenko::testing::signIn(port_); }

  // Creates an event, registers a visitor and checks the ticket in; the replies in order.
  std::vector<Reply> visitorRoad(const Headers& session, const std::string& email) {
    std::vector<Reply> out;
    out.push_back(request(port_, "POST", "/api/events",
                          R"({"name":"Telemetry fair","description":"d","series":"S",)"
                          R"("starts_at":"2026-06-01T10:00:00Z","is_active":true})",
                          session));
    auto eventId = bj::parse(out.back().body).at("id").as_int64();
    out.push_back(request(
        port_, "POST", "/api/register-participant-manual",
        bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"}, {"last_name", "Lee"},
                                 {"sur_name", ""}, {"email", email}, {"phone", "+7 900"},
                                 {"age", 30}, {"sex", "female"}, {"children_count", 1}}),
        session));
    auto code = bj::parse(out.back().body).at("code");
    for (int i = 0; i < 2; ++i) {  // the second scan finds the ticket used
      out.push_back(request(port_, "POST", "/api/scan-barcode",
                            bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}),
                            session));
    }
    out.push_back(request(port_, "GET", "/api/events", {}, session));
    return out;
  }

 private:
  clitest::TempDir dir_;
  std::string dbName_, dsn_;
  int port_ = 0;
  std::unique_ptr<clitest::Child> child_;
};

// Lines of the process's JSON log.
std::vector<bj::object> logLines(const std::string& out) {
  std::vector<bj::object> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (!ec && v.is_object()) lines.push_back(v.as_object());
  }
  return lines;
}

class TelemetryExport : public ::testing::TestWithParam<Protocol> {};

TEST_P(TelemetryExport, RequestsQueriesAndJobsArriveAsTracesAndMetrics) {
  const Protocol& p = GetParam();
  if (!p.json && !otlptest::protocAvailable()) GTEST_SKIP() << "protoc is not installed";
  // Declared before the server so that it is destroyed after it and is still listening when the
  // server flushes on its way out.
  OtlpReceiver receiver;
  // Metrics go out every 300 ms, so the wait below needs no full default interval. SMTP points at
  // a port where nobody answers: letters can't be delivered, yet the attempts are still counted.
  OtelServer server({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.url("")},
                     {"OTEL_EXPORTER_OTLP_PROTOCOL", p.name},
                     {"OTEL_SERVICE_NAME", "evenko-e2e"},
                     {"OTEL_METRIC_EXPORT_INTERVAL", "300"}},
                    otlptest::deadPort(), p.json ? "json" : "pb");
  Headers session = server.signIn();
  auto road = server.visitorRoad(session, "ann@example.org");
  ASSERT_EQ(201, road[0].status) << road[0].body;
  ASSERT_EQ(201, road[1].status) << road[1].body;
  const std::string eventTrace = road[0].header("X-Trace-Id");
  const std::string eventSpan = road[0].header("X-Span-Id");
  EXPECT_EQ(32u, eventTrace.size());
  EXPECT_NE(kZeroTrace, eventTrace);
  // This covers the refused second scan too: a reply carries its trace id whatever its status.
  for (const auto& r : road) EXPECT_NE(kZeroTrace, r.header("X-Trace-Id"));

  // A code letter for the verification job to try (the SMTP server is down).
  ASSERT_EQ(201, request(server.port(), "POST", "/api/request-email-verification",
                         R"({"email":"dora@example.org"})")
                     .status);

  // A caller's trace goes on.
  const std::string callerTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string callerSpan = "00f067aa0ba902b7";
  // The header follows W3C Trace Context: version 00, trace id, parent span id, and flags 01 for
  // sampled. The first session header is the cookie, so the request is signed in as well.
  Reply traced = request(server.port(), "GET", "/api/events", {},
                         {session[0], {"traceparent", "00-" + callerTrace + "-" + callerSpan + "-01"}});
  EXPECT_EQ(200, traced.status);
  EXPECT_EQ(callerTrace, traced.header("X-Trace-Id"));

  // The periodic reader sends the gauge while the server runs, and the mail job's next
  // run tries the ticket letter. Each body is decoded once.
  bool gaugeSeen = false, mailSeen = false;
  // Kept outside the polling callback so that each poll resumes after the bodies already read; for
  // protobuf this spares another protoc run per body.
  std::size_t decoded = 0;
  eventually([&] {
    auto bodies = receiver.requestsTo("/v1/metrics");
    for (; decoded < bodies.size(); ++decoded) {
      for (const auto& pt : readPoints(p, {bodies[decoded]})) {
        if (pt.metric == "event.participants.count" && pt.value == 1) gaugeSeen = true;
        if (pt.metric == "emails.sent" && pt.value >= 1) mailSeen = true;
      }
    }
    // Both have to be seen before the server is stopped, as this part is about exports from a
    // running process. The result of the wait is dropped and the flags are checked one by one, so
    // a failure names the metric that was missing.
    return gaugeSeen && mailSeen;
  });
  EXPECT_TRUE(gaugeSeen) << "event.participants.count with the one visitor";
  EXPECT_TRUE(mailSeen) << "emails.sent counted the code letter";
  // Stopping comes before the log and the spans are read: spans still queued are exported during
  // shutdown, and the captured log is then complete.
  EXPECT_EQ(0, server.stop()) << server.child().err();

  // ---- the request log carries the trace of its request ----
  auto lines = logLines(server.child().out());
  int withCallerTrace = 0, withEventTrace = 0;
  for (const auto& l : lines) {
    auto* t = l.if_contains("trace_id");
    if (!t) continue;
    if (t->as_string() == callerTrace) ++withCallerTrace;
    if (t->as_string() == eventTrace) {
      ++withEventTrace;
      // The span id in the log must be the one the client got in X-Span-Id, so a log line, a reply
      // and an exported span can be matched to each other.
      EXPECT_EQ(eventSpan, l.at("span_id").as_string());
    }
  }
  EXPECT_GE(withCallerTrace, 2) << "incoming request and outgoing response";
  EXPECT_GE(withEventTrace, 2);

  // ---- traces ----
  auto spans = readSpans(p, receiver.requestsTo("/v1/traces"));
  const SeenSpan* create = nullptr;
  const SeenSpan* continued = nullptr;
  const SeenSpan* job = nullptr;
  // Headers carry hex, while the protobuf reader stores ids as protoc shows them, so the wanted
  // ids are converted once into the form found in the spans. For JSON they stay as they are.
  const std::string eventTraceId = p.id(eventTrace), eventSpanId = p.id(eventSpan),
                    callerTraceId = p.id(callerTrace);
  // The pointers refer to elements of the span list, which must not change from here on. The
  // caller's span is matched by name as well, because child spans share its trace id. For the job
  // the first run found is kept.
  for (const auto& s : spans) {
    if (s.traceId == eventTraceId && s.spanId == eventSpanId) create = &s;
    if (s.traceId == callerTraceId && s.name == "/api/events") continued = &s;
    if (s.name == "job execution" && s.attr("job.name") == p.text("tickets") && !job) job = &s;
  }
  ASSERT_NE(nullptr, create) << "the span of POST /api/events";
  EXPECT_EQ("/api/events", create->name);
  // Span kinds are the OTLP numbers, 2 for server and 3 for client; the query spans further down
  // are checked for 3.
  EXPECT_EQ(2, create->kind) << "server";
  EXPECT_EQ(p.text("POST"), create->attr("http.method"));
  EXPECT_EQ(p.text("/api/events"), create->attr("http.route"));
  EXPECT_EQ(p.integer(201), create->attr("http.status_code"));
  // The request that created the event sent no traceparent, so its span has to be the root of a
  // new trace.
  EXPECT_TRUE(create->parentSpanId.empty());

  ASSERT_NE(nullptr, continued) << "the span of the request with a traceparent";
  EXPECT_EQ(p.id(callerSpan), continued->parentSpanId);

  ASSERT_NE(nullptr, job) << "a run of the ticket job";

  // Query spans are asserted only when the server runs on PostgreSQL; on SQLite this block is
  // skipped and the rest of the test still applies.
  if (server.online()) {
    int queries = 0;
    bool insert = false;
    for (const auto& s : spans) {
      // Only direct children of the request's span count. Queries of the jobs, which run at the
      // same time, have other parents and are left out.
      if (s.name != "query" || s.parentSpanId != create->spanId) continue;
      ++queries;
      EXPECT_EQ(create->traceId, s.traceId);
      EXPECT_EQ(3, s.kind) << "client";
      insert |= s.attr("sql").find("INSERT INTO events") != std::string::npos;
    }
    EXPECT_GE(queries, 2) << "the session lookup and the event's INSERT";
    EXPECT_TRUE(insert) << "the event's INSERT inside its request";
    bool jobQuery = false;
    for (const auto& s : spans) jobQuery |= s.name == "query" && s.parentSpanId == job->spanId;
    EXPECT_TRUE(jobQuery) << "the job's queries inside the job's span";
  }

  // ---- metrics: the last export (the flush at shutdown) holds every total ----
  auto bodies = receiver.requestsTo("/v1/metrics");
  ASSERT_FALSE(bodies.empty());
  auto points = readPoints(p, {bodies.back()});
  // Adds up the points of a metric that have at least the given attributes; others on the point
  // are ignored, and an empty map matches every point. If two scans ended in different statuses,
  // their points of 1 and 1 give 2. No match gives an empty optional, which is not equal to 0.
  auto last = [&](const std::string& metric, const std::map<std::string, std::string>& attrs) {
    std::optional<std::int64_t> v;
    for (const auto& pt : points) {
      if (pt.metric != metric) continue;
      bool match = true;
      for (const auto& [k, want] : attrs) {
        auto it = pt.attrs.find(k);
        match &= it != pt.attrs.end() && it->second == want;
      }
      if (match) v = v.value_or(0) + pt.value;
    }
    return v;
  };
  // The method is part of the filter because GET requests to the same route are measured too and
  // would raise the count.
  EXPECT_EQ(1, last("http.server.duration", {{"http.route", p.text("/api/events")},
                                             {"http.method", p.text("POST")},
                                             {"http.status_code", p.integer(201)}}))
      << "one POST /api/events measured";
  EXPECT_EQ(2, last("http.server.duration", {{"http.route", p.text("/api/scan-barcode")}}));
  EXPECT_LE(1, last("job_runs", {{"name", p.text("tickets")}}).value_or(0));
  EXPECT_LE(1, last("job_duration", {{"name", p.text("tickets")}}).value_or(0));
  // Compared without value_or, so the metric has to be present and back at zero after the stop; a
  // missing one fails.
  EXPECT_EQ(0, last("job_running", {{"name", p.text("tickets")}}));
  EXPECT_LE(1, last("emails.sent", {}).value_or(0)) << "the code letter was tried";
  EXPECT_LT(0, last("process.runtime.cpp.mem.rss", {}).value_or(0));
}

INSTANTIATE_TEST_SUITE_P(Protocols, TelemetryExport,
                         ::testing::Values(Protocol{"http/protobuf", false},
                                           Protocol{"http/json", true}),
                         [](const auto& info) { return info.param.json ? "Json" : "Protobuf"; });

// Without the variable nothing is traced: the ids are zeros and the log has none.
TEST(TelemetryOff, StartupSaysSoOnceAndNothingCarriesATraceId) {
  // An empty environment map leaves the endpoint unset, which is what turns export off.
  OtelServer server({}, otlptest::deadPort(), "off");
  Headers session = server.signIn();
  auto road = server.visitorRoad(session, "bob@example.org");
  // With export off even a valid incoming trace must not be echoed, so this sixth reply is held to
  // the same zeros as the others.
  road.push_back(request(server.port(), "GET", "/api/health", {},
                         {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  for (const auto& r : road) {
    EXPECT_EQ(kZeroTrace, r.header("X-Trace-Id"));
    EXPECT_EQ(std::string(16, '0'), r.header("X-Span-Id"));
  }
  EXPECT_EQ(0, server.stop());
  int skipping = 0;
  for (const auto& l : logLines(server.child().out())) {
    // The key itself must be absent; a line with a trace id of zeros would fail as well.
    EXPECT_FALSE(l.contains("trace_id")) << bj::serialize(l);
    if (l.at("msg").as_string() == "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup") {
      ++skipping;
      EXPECT_EQ("INFO", l.at("level").as_string());
    }
  }
  EXPECT_EQ(1, skipping);
}

// A collector that is down, or that takes its time, changes no answer: the same requests
// get the same answers as with export off, while the span queue stays within its bound
// and says what it dropped. (Latency is a benchmark's matter, not asserted here.)
TEST(TelemetryTrouble, ACollectorDownOrSlowChangesNoAnswer) {
  OtlpReceiver slow;
  // A reply held for 60 seconds is far beyond the 500 ms exporter timeout set below, so exports to
  // this receiver end as timeouts.
  slow.setDelay(std::chrono::seconds(60));
  // The limits are small so that trouble shows quickly: the queue holds 32 spans and a batch takes
  // 8, against 400 requests in the loop below. The times are in milliseconds.
  const std::map<std::string, std::string> bounded{{"OTEL_BSP_MAX_QUEUE_SIZE", "32"},
                                                   {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "8"},
                                                   {"OTEL_BSP_SCHEDULE_DELAY", "50"},
                                                   {"OTEL_BSP_EXPORT_TIMEOUT", "1000"},
                                                   {"OTEL_EXPORTER_OTLP_TIMEOUT", "500"}};
  struct Mode {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // The order matters: the endpoints are filled in by index, and the answers are compared by the
  // same index, with "off" at 0 as the reference.
  std::vector<Mode> modes{{"off", {}}, {"down", bounded}, {"slow", bounded}};
  modes[1].env["OTEL_EXPORTER_OTLP_ENDPOINT"] =
      "http://127.0.0.1:" + std::to_string(otlptest::deadPort());
  modes[2].env["OTEL_EXPORTER_OTLP_ENDPOINT"] = slow.url("");

  std::vector<std::vector<std::pair<int, std::string>>> answers;
  for (const auto& mode : modes) {
    // Each mode gets its own process and database, both gone at the end of the iteration, so a
    // mode starts from the same state as the one before it.
    OtelServer server(mode.env, otlptest::deadPort(), mode.name);
    Headers session = server.signIn();
    std::vector<std::pair<int, std::string>> seen;
    auto road = server.visitorRoad(session, "cy@example.org");
    for (const auto& r : road) seen.emplace_back(r.status, "");  // codes differ per database
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) {
      Reply r = request(server.port(), "GET", "/api/health");
      // Bodies are kept for requests 0, 100, 200 and 300, so a mode contributes nine entries: five
      // statuses from the visitor's road and these four.
      if (i % 100 == 0) seen.emplace_back(r.status, r.body);
      ASSERT_EQ(200, r.status) << mode.name << " request " << i;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[          ] 400 health requests with export " << mode.name << ": " << ms.count()
              << " ms\n";
    if (std::string(mode.name) != "off") {
      // The drop and the failed export have to appear in the log, which shows that the answers
      // were compared while export really was in trouble.
      EXPECT_TRUE(server.child().waitForOutput("telemetry queue full, items dropped",
                                               std::chrono::seconds(30)))
          << mode.name << ": " << server.child().out();
      EXPECT_TRUE(server.child().waitForOutput("telemetry export failed", std::chrono::seconds(30)))
          << mode.name;
    }
    EXPECT_EQ(0, server.stop()) << mode.name << " stops within its flush deadline";
    answers.push_back(std::move(seen));
  }
  EXPECT_EQ(answers[0], answers[1]) << "collector down";
  EXPECT_EQ(answers[0], answers[2]) << "collector slow";
}

}  // namespace
}  // namespace evenko::testing
