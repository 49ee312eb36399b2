#pragma once
// Telemetry: spans, metric instruments and their export. Export is switched on only by
// the environment variable OTEL_EXPORTER_OTLP_ENDPOINT; without it every span carries
// zero ids and every instrument is a no-op that costs a branch. Thread-safe.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::telemetry {

// Flushes and stops what SetupOTelSDK started; a second call does nothing.
using ShutdownFn = std::function<Status(const Context&)>;

// Sets up the process-wide providers. Without the endpoint it logs
// "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup" (INFO) and returns
// a shutdown function that does nothing. Export is not built yet: with the endpoint set
// it logs "OpenTelemetry export is not available in this build, continuing without it"
// (WARN) and returns the same. The function is returned even on failure.
std::pair<ShutdownFn, Status> SetupOTelSDK(const Context& ctx);

// Whether export is on (the providers are real).
bool enabled();

// One span. Ends when end() is called or the object is destroyed.
class Span {
 public:
  Span() = default;
  Span(Context ctx, std::string name, bool recording);
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept = default;
  ~Span();

  // The context to pass on: carries this span's identity (zeros when not recording).
  const Context& context() const { return ctx_; }
  void setAttribute(std::string_view key, boost::json::value v);
  void setName(std::string name);
  void recordError(const Error& e);
  void setErrorStatus(std::string_view description);
  void end();

 private:
  Context ctx_ = Context::background();
  std::string name_;
  bool recording_ = false;
  bool ended_ = false;
};

// Starts a span as a child of ctx's span (or a new trace).
Span startSpan(const Context& ctx, std::string name, Attrs attrs = {});

// Metric instruments; a no-op unless export is on.
class Int64Counter {
 public:
  explicit Int64Counter(std::string name, std::string unit = "1");
  void add(std::int64_t v, const Attrs& attrs = {}) const;

 private:
  std::string name_, unit_;
};

class Int64Histogram {
 public:
  explicit Int64Histogram(std::string name, std::string unit = "");
  void record(std::int64_t v, const Attrs& attrs = {}) const;

 private:
  std::string name_, unit_;
};

class Int64Gauge {
 public:
  explicit Int64Gauge(std::string name);
  void record(std::int64_t v, const Attrs& attrs = {}) const;

 private:
  std::string name_;
};

// An observable gauge: the callback reports (value, attributes) pairs when collected.
using GaugeObserver = std::function<void(const Context&,
                                         const std::function<void(std::int64_t, Attrs)>&)>;
Status registerObservableGauge(std::string name, std::string description,
                               GaugeObserver observer);

// Tests: every recording of an instrument (counter add, histogram or gauge record), made
// whether or not export is on, is also given to this sink; an empty function stops it.
// Called on the recording thread; the sink must be thread-safe.
using MetricSink =
    std::function<void(std::string_view instrument, std::int64_t value, const Attrs& attrs)>;
void setTestMetricSink(MetricSink sink);

}  // namespace evenko::telemetry
