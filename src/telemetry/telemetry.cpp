#include "telemetry/telemetry.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "log/log.hpp"

namespace evenko::telemetry {

namespace {

std::mutex gSinkMu;
MetricSink gSink;  // guarded by gSinkMu

void report(std::string_view instrument, std::int64_t v, const Attrs& attrs) {
  MetricSink sink;
  {
    std::lock_guard l(gSinkMu);
    if (!gSink) return;
    sink = gSink;
  }
  sink(instrument, v, attrs);
}

}  // namespace

std::pair<ShutdownFn, Status> SetupOTelSDK(const Context& ctx) {
  ShutdownFn noop = [](const Context&) -> Status { return {}; };
  const char* endpoint = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') {
    log::info(ctx, "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup");
  } else {
    log::warn(ctx, "OpenTelemetry export is not available in this build, continuing without it");
  }
  return {noop, Status{}};
}

bool enabled() { return false; }

Span::Span(Context ctx, std::string name, bool recording)
    : ctx_(std::move(ctx)), name_(std::move(name)), recording_(recording) {}

Span::~Span() { end(); }

void Span::setAttribute(std::string_view, boost::json::value) {}
void Span::setName(std::string name) { name_ = std::move(name); }
void Span::recordError(const Error&) {}
void Span::setErrorStatus(std::string_view) {}
void Span::end() { ended_ = true; }

Span startSpan(const Context& ctx, std::string name, Attrs) {
  // Without export a span is not recording and keeps the parent's identity (zeros when
  // there is none).
  return Span(ctx, std::move(name), false);
}

Int64Counter::Int64Counter(std::string name, std::string unit)
    : name_(std::move(name)), unit_(std::move(unit)) {}
void Int64Counter::add(std::int64_t v, const Attrs& attrs) const { report(name_, v, attrs); }

Int64Histogram::Int64Histogram(std::string name, std::string unit)
    : name_(std::move(name)), unit_(std::move(unit)) {}
void Int64Histogram::record(std::int64_t v, const Attrs& attrs) const { report(name_, v, attrs); }

Int64Gauge::Int64Gauge(std::string name) : name_(std::move(name)) {}
void Int64Gauge::record(std::int64_t v, const Attrs& attrs) const { report(name_, v, attrs); }

Status registerObservableGauge(std::string, std::string, GaugeObserver) { return {}; }

void setTestMetricSink(MetricSink sink) {
  std::lock_guard l(gSinkMu);
  gSink = std::move(sink);
}

}  // namespace evenko::telemetry
