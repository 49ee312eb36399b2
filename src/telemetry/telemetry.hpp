#pragma once
// Telemetry: spans, metric instruments, log records and their export over OTLP/HTTP.
// Export is switched on only by the environment variable OTEL_EXPORTER_OTLP_ENDPOINT;
// without it every span carries its parent's ids (zeros outside a trace) and every
// instrument is a no-op that costs an atomic load and a branch. Thread-safe.
//
// The providers are process-wide. SetupOTelSDK installs them; the shutdown function it
// returns flushes them and puts the no-op ones back. A span or a recording that reaches
// a provider after its shutdown is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "telemetry/otlp_env.hpp"
#include "telemetry/otlp_model.hpp"

namespace evenko::telemetry {

// Flushes and stops what SetupOTelSDK started, within ctx's deadline; joins the errors of
// the providers' shutdowns. A second call does nothing.
using ShutdownFn = std::function<Status(const Context&)>;

struct SetupOptions {
  // The program's version, written as telemetry.sdk.version.
  std::string version;
  // Where the OTEL_* variables come from (tests pass their own).
  EnvGetter env = processEnvironment();
};

// Sets up the process-wide providers. Without the endpoint it logs
// "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup" (INFO) and returns
// a shutdown function that does nothing. The function is returned even on failure.
std::pair<ShutdownFn, Status> SetupOTelSDK(const Context& ctx, SetupOptions options = {});

// Whether export is on (the providers are real).
bool enabled();

// ---- traces ----

using otlp::SpanKind;

class SpanRecord;

// One span. Ends when end() is called or the object is destroyed. A span that is not
// recording (export off, or a caller that asked not to sample) costs no allocation.
class Span {
 public:
  Span();
  // A span that records nothing and passes ctx on unchanged.
  explicit Span(Context ctx);
  Span(Context ctx, std::unique_ptr<SpanRecord> record);
  Span(Span&&) noexcept;
  Span& operator=(Span&&) noexcept;
  ~Span();

  // The context to pass on: carries this span's identity (the parent's when not
  // recording, zeros outside a trace).
  const Context& context() const { return ctx_; }
  bool recording() const { return record_ != nullptr; }
  void setAttribute(std::string_view key, boost::json::value v);
  void setName(std::string name);
  void addEvent(std::string name, Attrs attrs = {});
  // Adds an "exception" event with the error's text.
  void recordError(const Error& e);
  void setErrorStatus(std::string_view description);
  void end();

 private:
  Context ctx_;
  std::unique_ptr<SpanRecord> record_;
};

// Starts spans under one instrumentation scope (the tracer's name).
class Tracer {
 public:
  explicit Tracer(std::string_view name);
  // A child of ctx's span, or the root of a new trace. A parent that is not sampled
  // gives a span that is not recorded but still carries the trace id.
  Span start(const Context& ctx, std::string name, Attrs attrs = {},
             SpanKind kind = SpanKind::Internal) const;

 private:
  const std::string* scope_;  // interned, lives as long as the process
};

// Starts a span under the tracer "evenko".
Span startSpan(const Context& ctx, std::string name, Attrs attrs = {});

// The W3C headers of a request: the caller's span (continued by the next span started
// under the returned context) and its baggage. Only while export is on; otherwise ctx
// is returned unchanged.
Context extractHeaders(const Context& ctx,
                       const std::function<std::string(std::string_view)>& header);
// Writes traceparent / tracestate / baggage for ctx's span, when export is on.
void injectHeaders(const Context& ctx,
                   const std::function<void(std::string_view, std::string_view)>& set);

// ---- metrics ----

// Instruments are cheap to construct, may be built before SetupOTelSDK and live
// anywhere. Each belongs to a meter (the instrumentation scope) by name.
struct InstrumentInfo {
  std::string meter;
  std::string name;
  std::string unit;
  std::string description;
};

class Aggregator;

class Int64Counter {
 public:
  explicit Int64Counter(InstrumentInfo info);
  void add(std::int64_t v, const Attrs& attrs = {}) const;

 private:
  InstrumentInfo info_;
  mutable std::atomic<Aggregator*> agg_{nullptr};
};

class Int64Histogram {
 public:
  explicit Int64Histogram(InstrumentInfo info);
  void record(std::int64_t v, const Attrs& attrs = {}) const;

 private:
  InstrumentInfo info_;
  mutable std::atomic<Aggregator*> agg_{nullptr};
};

class Int64Gauge {
 public:
  explicit Int64Gauge(InstrumentInfo info);
  void record(std::int64_t v, const Attrs& attrs = {}) const;

 private:
  InstrumentInfo info_;
  mutable std::atomic<Aggregator*> agg_{nullptr};
};

// An observable gauge: the callback reports (value, attributes) pairs when the reader
// collects, with a context that ends when the collection must be over; a callback that
// fails reports nothing.
using GaugeObserver = std::function<void(const Context&,
                                         const std::function<void(std::int64_t, Attrs)>&)>;

// Keeps an observable gauge registered; unregistering (destruction or reset()) waits
// for a collection that is calling it, so what the callback uses may go right after.
class ObservableRegistration {
 public:
  ObservableRegistration() = default;
  explicit ObservableRegistration(std::uint64_t id) : id_(id) {}
  ObservableRegistration(ObservableRegistration&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  ObservableRegistration& operator=(ObservableRegistration&& o) noexcept;
  ~ObservableRegistration() { reset(); }
  void reset();

 private:
  std::uint64_t id_ = 0;
};

Result<ObservableRegistration> registerObservableGauge(InstrumentInfo info,
                                                       GaugeObserver observer);

// ---- log records ----

// Emits one log record to the logger provider under the named scope, with ctx's span
// identity. Nothing happens while export is off. The structured log is not fed here.
void emitLogRecord(const Context& ctx, std::string_view scope, otlp::LogRecordData record);

// ---- tests ----

// Every recording of an instrument (counter add, histogram or gauge record), made
// whether or not export is on, is also given to this sink; an empty function stops it.
// Called on the recording thread; the sink must be thread-safe.
using MetricSink =
    std::function<void(std::string_view instrument, std::int64_t value, const Attrs& attrs)>;
void setTestMetricSink(MetricSink sink);

// What the exporters could not take since the start: items dropped by full queues.
struct DropCounts {
  std::uint64_t spans = 0;
  std::uint64_t logRecords = 0;
};
DropCounts dropCounts();

}  // namespace evenko::telemetry
