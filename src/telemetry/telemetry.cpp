#include "telemetry/telemetry.hpp"

#include <boost/json/serialize.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "log/log.hpp"
#include "telemetry/providers.hpp"
#include "telemetry/resource.hpp"
#include "telemetry/trace_context.hpp"

namespace evenko::telemetry {

// The span identity a Context carries (trace_context.hpp has the propagation form).
using CoreSpan = ::evenko::SpanContext;

namespace {

// The installed providers; null while export is off. Never freed once installed.
std::atomic<TracerProvider*> gTracer{nullptr};
std::atomic<MeterProvider*> gMeter{nullptr};
std::atomic<LoggerProvider*> gLogger{nullptr};

// Keeps every provider ever installed reachable until the process ends, after its
// shutdown has taken it out of the globals above: spans and instruments made meanwhile
// may still point at it, so it is never freed, and not lost either.
void keepForever(const void* provider) {
  static std::mutex mu;
  static auto* kept = new std::vector<const void*>;
  std::lock_guard l(mu);
  kept->push_back(provider);
}

std::atomic<bool> gSinkOn{false};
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

void recordOn(InstrumentKind kind, const InstrumentInfo& info, std::atomic<Aggregator*>& cache,
              std::int64_t v, const Attrs& attrs) {
  if (gSinkOn.load(std::memory_order_relaxed)) report(info.name, v, attrs);
  MeterProvider* mp = gMeter.load(std::memory_order_acquire);
  if (mp == nullptr) return;
  Aggregator* agg = cache.load(std::memory_order_acquire);
  if (agg == nullptr || agg->owner() != mp) {
    agg = mp->aggregator(kind, info);
    cache.store(agg, std::memory_order_release);
  }
  agg->record(v, attrs);
}

// Baggage travels in the context under this key.
const int kBaggageKey = 0;

// Limits of one span, as OpenTelemetry's defaults.
constexpr std::size_t kMaxSpanAttributes = 128;
constexpr std::size_t kMaxSpanEvents = 128;

void setAttr(otlp::SpanData& d, std::string_view key, boost::json::value v) {
  for (auto& a : d.attributes) {
    if (a.first == key) {
      a.second = std::move(v);
      return;
    }
  }
  if (d.attributes.size() >= kMaxSpanAttributes) {
    ++d.droppedAttributesCount;
    return;
  }
  d.attributes.emplace_back(std::string(key), std::move(v));
}

void addEventTo(otlp::SpanData& d, otlp::SpanEvent e) {
  if (d.events.size() >= kMaxSpanEvents) {
    ++d.droppedEventsCount;
    return;
  }
  d.events.push_back(std::move(e));
}

Clock::time_point shutdownDeadline(const Context& ctx) {
  constexpr auto kLongest = std::chrono::seconds(30);
  auto limit = Clock::now() + kLongest;
  if (ctx.done()) return Clock::now();
  if (auto d = ctx.deadline(); d && *d < limit) return *d;
  return limit;
}

}  // namespace

// ---- set-up ----

std::pair<ShutdownFn, Status> SetupOTelSDK(const Context& ctx, SetupOptions options) {
  // The shutdown operations of the providers created so far, in creation order.
  struct Shutdowns {
    std::mutex mu;
    std::vector<std::function<Status(Clock::time_point)>> ops;
  };
  auto list = std::make_shared<Shutdowns>();
  ShutdownFn shutdown = [list](const Context& c) -> Status {
    std::vector<std::function<Status(Clock::time_point)>> ops;
    {
      std::lock_guard lk(list->mu);
      ops.swap(list->ops);
    }
    auto deadline = shutdownDeadline(c);
    std::optional<Error> joined;
    for (auto& op : ops) {
      if (auto st = op(deadline); !st) joined = joined ? join(*joined, st.error()) : st.error();
    }
    if (!joined) return {};
    return fail(*joined);
  };

  OtlpExportConfig cfg = readOtlpExportConfig(options.env, options.version);
  if (!cfg.endpointSet) {
    log::info(ctx, "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup");
    return {shutdown, Status{}};
  }
  for (const auto& w : cfg.warnings) log::warn(ctx, "telemetry setting ignored", {{"reason", w}});
  if (!cfg.enabled()) {
    log::info(ctx, "OTEL_SDK_DISABLED is true, skipping OpenTelemetry setup");
    return {shutdown, Status{}};
  }

  otlp::Resource resource = buildResource(cfg.resource);

  // Each provider, once installed, is taken out of use and flushed by its shutdown
  // operation; what is recorded afterwards goes nowhere.
  auto batchOptions = [](const BatchSettings& b) {
    return BatchQueueOptions{b.maxQueueSize, b.maxExportBatchSize, b.scheduleDelay, b.exportTimeout};
  };
  auto install = [&list]<class Provider>(std::atomic<Provider*>& global, Provider* provider) {
    list->ops.push_back([&global, provider](Clock::time_point deadline) {
      Provider* expected = provider;
      global.compare_exchange_strong(expected, nullptr);
      return provider->shutdown(deadline);
    });
    keepForever(provider);
    global.store(provider, std::memory_order_release);
  };
  install(gTracer,
          new TracerProvider(resource, cfg.traces, batchOptions(cfg.spanBatch), cfg.sampler));
  install(gMeter, new MeterProvider(resource, cfg.metrics, cfg.metricInterval, cfg.metricTimeout));
  install(gLogger, new LoggerProvider(resource, cfg.logs, batchOptions(cfg.logBatch)));

  log::info(ctx, "OpenTelemetry export set up",
            {{"protocol", std::string(protocolName(cfg.traces.protocol))}});
  return {shutdown, Status{}};
}

bool enabled() { return gTracer.load(std::memory_order_relaxed) != nullptr; }

// ---- spans ----

Span::Span() : ctx_(Context::background()) {}
Span::Span(Context ctx) : ctx_(std::move(ctx)) {}
Span::Span(Context ctx, std::unique_ptr<SpanRecord> record)
    : ctx_(std::move(ctx)), record_(std::move(record)) {}
Span::Span(Span&&) noexcept = default;
Span& Span::operator=(Span&& o) noexcept {
  if (this != &o) {
    end();
    ctx_ = std::move(o.ctx_);
    record_ = std::move(o.record_);
  }
  return *this;
}
Span::~Span() { end(); }

void Span::setAttribute(std::string_view key, boost::json::value v) {
  if (record_) setAttr(record_->data, key, std::move(v));
}

void Span::setName(std::string name) {
  if (record_) record_->data.name = std::move(name);
}

void Span::addEvent(std::string name, Attrs attrs) {
  if (record_) addEventTo(record_->data, otlp::SpanEvent{std::move(name), unixNanosNow(), std::move(attrs), 0});
}

void Span::recordError(const Error& e) {
  if (record_) addEventTo(record_->data, otlp::exceptionEvent(unixNanosNow(), e.text()));
}

void Span::setErrorStatus(std::string_view description) {
  if (record_) record_->data.status = otlp::SpanStatus{otlp::StatusCode::Error, std::string(description)};
}

void Span::end() {
  if (!record_) return;
  record_->data.endTime = unixNanosNow();
  TracerProvider* provider = record_->provider;
  provider->onEnd(std::move(record_));
}

Tracer::Tracer(std::string_view name) : scope_(internScope(name)) {}

Span Tracer::start(const Context& ctx, std::string name, Attrs attrs, SpanKind kind) const {
  TracerProvider* provider = gTracer.load(std::memory_order_acquire);
  if (provider == nullptr) return Span(ctx);
  const CoreSpan& parent = ctx.span();
  CoreSpan self;
  if (parent.valid()) {
    self.traceId = parent.traceId;
    self.traceState = parent.traceState;
  } else {
    self.traceId = newTraceId().bytes();
  }
  self.spanId = newSpanId().bytes();
  if (!provider->sample(self.traceId,
                        parent.valid() ? std::optional<bool>(parent.sampled()) : std::nullopt)) {
    // Not recorded: the ids go on (logs, X-Trace-Id, outgoing headers), nothing else.
    self.traceFlags = static_cast<std::uint8_t>(parent.traceFlags & ~kTraceFlagSampled);
    return Span(ctx.with_span(std::move(self)), nullptr);
  }
  self.traceFlags = kTraceFlagSampled;

  auto rec = std::make_unique<SpanRecord>();
  rec->provider = provider;
  rec->scope = scope_;
  auto& d = rec->data;
  d.traceId = self.traceId;
  d.spanId = self.spanId;
  if (parent.valid()) d.parentSpanId = parent.spanId;
  d.traceState = self.traceState;
  d.flags = self.traceFlags | otlp::kSpanFlagsHasIsRemote |
            (parent.valid() && parent.remote ? otlp::kSpanFlagsIsRemote : 0);
  d.name = std::move(name);
  d.kind = kind;
  d.startTime = unixNanosNow();
  if (attrs.size() > kMaxSpanAttributes) {
    d.droppedAttributesCount = static_cast<std::uint32_t>(attrs.size() - kMaxSpanAttributes);
    attrs.resize(kMaxSpanAttributes);
  }
  d.attributes = std::move(attrs);
  return Span(ctx.with_span(std::move(self)), std::move(rec));
}

Span startSpan(const Context& ctx, std::string name, Attrs attrs) {
  static const Tracer tracer("evenko");
  return tracer.start(ctx, std::move(name), std::move(attrs));
}

// ---- propagation ----

Context extractHeaders(const Context& ctx,
                       const std::function<std::string(std::string_view)>& header) {
  if (!enabled()) return ctx;
  Propagated in = extract(header);
  Context out = ctx;
  if (in.span.valid()) {
    CoreSpan remote;
    remote.traceId = in.span.traceId.bytes();
    remote.spanId = in.span.spanId.bytes();
    remote.traceFlags = in.span.traceFlags;
    remote.traceState = std::move(in.span.traceState);
    remote.remote = true;
    out = out.with_span(std::move(remote));
  }
  if (!in.baggage.empty()) out = out.with_value(&kBaggageKey, std::move(in.baggage));
  return out;
}

void injectHeaders(const Context& ctx,
                   const std::function<void(std::string_view, std::string_view)>& set) {
  if (!enabled()) return;
  Propagated out;
  const CoreSpan& span = ctx.span();
  if (span.valid()) {
    out.span.traceId = TraceId(span.traceId);
    out.span.spanId = SpanId(span.spanId);
    out.span.traceFlags = span.traceFlags;
    out.span.traceState = span.traceState;
  }
  if (const std::any* b = ctx.value(&kBaggageKey)) out.baggage = std::any_cast<Baggage>(*b);
  inject(out, set);
}

// ---- metrics ----

Int64Counter::Int64Counter(InstrumentInfo info) : info_(std::move(info)) {}
void Int64Counter::add(std::int64_t v, const Attrs& attrs) const {
  recordOn(InstrumentKind::Counter, info_, agg_, v, attrs);
}

Int64Histogram::Int64Histogram(InstrumentInfo info) : info_(std::move(info)) {}
void Int64Histogram::record(std::int64_t v, const Attrs& attrs) const {
  recordOn(InstrumentKind::Histogram, info_, agg_, v, attrs);
}

Int64Gauge::Int64Gauge(InstrumentInfo info) : info_(std::move(info)) {}
void Int64Gauge::record(std::int64_t v, const Attrs& attrs) const {
  recordOn(InstrumentKind::Gauge, info_, agg_, v, attrs);
}

ObservableRegistration& ObservableRegistration::operator=(ObservableRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void ObservableRegistration::reset() {
  if (id_ != 0) removeObservableGauge(std::exchange(id_, 0));
}

Result<ObservableRegistration> registerObservableGauge(InstrumentInfo info,
                                                       GaugeObserver observer) {
  if (info.name.empty() || !observer) return failMsg("observable gauge needs a name and a callback");
  return ObservableRegistration(addObservableGauge(std::move(info), std::move(observer)));
}

// ---- log records ----

void emitLogRecord(const Context& ctx, std::string_view scope, otlp::LogRecordData record) {
  LoggerProvider* provider = gLogger.load(std::memory_order_acquire);
  if (provider == nullptr) return;
  const CoreSpan& span = ctx.span();
  if (span.valid()) {
    record.traceId = span.traceId;
    record.spanId = span.spanId;
    record.flags = span.traceFlags;
  }
  auto now = unixNanosNow();
  if (record.time == 0) record.time = now;
  if (record.observedTime == 0) record.observedTime = now;
  provider->emit(ScopedLogRecord{internScope(scope), std::move(record)});
}

// ---- tests ----

void setTestMetricSink(MetricSink sink) {
  std::lock_guard l(gSinkMu);
  gSinkOn.store(static_cast<bool>(sink), std::memory_order_relaxed);
  gSink = std::move(sink);
}

DropCounts dropCounts() {
  DropCounts c;
  if (auto* t = gTracer.load()) c.spans = t->dropped();
  if (auto* l = gLogger.load()) c.logRecords = l->dropped();
  return c;
}

}  // namespace evenko::telemetry
