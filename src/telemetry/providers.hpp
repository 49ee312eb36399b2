#pragma once
// The three providers behind the telemetry API while export is on: spans go through a
// batching queue to the trace exporter, instruments aggregate in memory and a periodic
// reader exports them, log records go through a batching queue to the log exporter.
// Each provider owns its exporter and its one background thread. Once installed a
// provider is never freed (spans and instruments may hold it until the process ends);
// shut down, it drops what it is offered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "telemetry/batch_queue.hpp"
#include "telemetry/otlp_env.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/otlp_model.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::telemetry {

// Nanoseconds since the Unix epoch, now.
otlp::UnixNanos unixNanosNow();

// A scope name kept for the life of the process, so records can point at it.
const std::string* internScope(std::string_view name);

// Logs export failures and drops of one signal, at most once a minute each, with the
// number of failures and drops since the last line.
class ExportTrouble {
 public:
  explicit ExportTrouble(std::string signal) : signal_(std::move(signal)) {}
  void exportFailed(const Error& e);
  void dropped(std::uint64_t n);

 private:
  std::string signal_;
  std::mutex mu_;
  std::uint64_t failures_ = 0, drops_ = 0;
  std::optional<Clock::time_point> lastFailureLine_, lastDropLine_;
};

// ---- traces ----

class TracerProvider;

// A span between its start and its end.
class SpanRecord {
 public:
  TracerProvider* provider = nullptr;
  const std::string* scope = nullptr;
  otlp::SpanData data;
};

class TracerProvider {
 public:
  TracerProvider(otlp::Resource resource, OtlpSignalConfig config, BatchQueueOptions options,
                 SamplerConfig sampler = {});
  // Whether a new span is recorded: parentSampled is empty for a root span.
  bool sample(const std::array<unsigned char, 16>& traceId, std::optional<bool> parentSampled) const;
  // Queues an ended span; dropped (and counted) when the queue is full or shut down.
  void onEnd(std::unique_ptr<SpanRecord> span);
  Status shutdown(Clock::time_point deadline);
  std::uint64_t dropped() const { return queue_.dropped(); }

 private:
  Status exportBatch(std::vector<std::unique_ptr<SpanRecord>> batch, Clock::time_point deadline);

  otlp::Resource resource_;
  OtlpProtocol protocol_;
  SamplerConfig sampler_;
  std::uint64_t ratioBound_;  // trace ids whose low 8 bytes are below this are recorded
  OtlpHttpExporter exporter_;
  ExportTrouble trouble_{"traces"};
  BatchQueue<std::unique_ptr<SpanRecord>> queue_;  // last: its worker uses the rest
};

// ---- metrics ----

enum class InstrumentKind { Counter, Histogram, Gauge };

class MeterProvider;

// The running totals of one instrument, per attribute set (order of attributes does not
// matter). At most kMaxPoints attribute sets are kept; recordings with further sets are
// added to one overflow point marked otel.metric.overflow=true.
class Aggregator {
 public:
  static constexpr std::size_t kMaxPoints = 2000;

  Aggregator(const MeterProvider* owner, InstrumentKind kind, InstrumentInfo info);
  const MeterProvider* owner() const { return owner_; }
  void record(std::int64_t v, const Attrs& attrs);
  // Cumulative points since start; nothing when nothing was recorded.
  std::optional<otlp::MetricData> collect(otlp::UnixNanos start, otlp::UnixNanos now);
  const InstrumentInfo& info() const { return info_; }

 private:
  struct Point {
    Attrs attrs;
    std::int64_t value = 0;  // sum or last value
    otlp::UnixNanos time = 0;
    std::uint64_t count = 0;  // histogram
    double sum = 0;
    std::int64_t min = 0, max = 0;
    std::vector<std::uint64_t> buckets;
  };
  Point& pointFor(const Attrs& attrs);

  const MeterProvider* owner_;
  InstrumentKind kind_;
  InstrumentInfo info_;
  std::mutex mu_;
  std::unordered_map<std::string, Point> points_;
};

// The explicit bucket bounds of every histogram (OpenTelemetry's default).
const std::vector<double>& histogramBounds();

// The observable gauges, process-wide: registered by the program's parts whether or not
// export is on, called by the reader of the installed meter provider.
std::uint64_t addObservableGauge(InstrumentInfo info, GaugeObserver observer);
// Waits for a collection that is calling it.
void removeObservableGauge(std::uint64_t id);

class MeterProvider {
 public:
  MeterProvider(otlp::Resource resource, OtlpSignalConfig config,
                std::chrono::milliseconds interval, std::chrono::milliseconds exportTimeout);
  ~MeterProvider();
  // The aggregator of (meter, name), created on first use.
  Aggregator* aggregator(InstrumentKind kind, const InstrumentInfo& info);
  // Everything to export now: instruments, observable gauges and the process metrics.
  std::vector<otlp::ScopeMetrics> collect(Clock::time_point deadline);
  // Collects and exports one last time within the deadline, then stops the reader.
  Status shutdown(Clock::time_point deadline);

 private:
  void run();
  Status exportOnce(Clock::time_point deadline);

  otlp::Resource resource_;
  OtlpProtocol protocol_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds exportTimeout_;
  otlp::UnixNanos start_;
  OtlpHttpExporter exporter_;
  ExportTrouble trouble_{"metrics"};

  std::mutex aggMu_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Aggregator>> aggs_;

  // Process metrics are read at most once per interval and reused in between.
  std::mutex processMu_;
  std::optional<Clock::time_point> processReadAt_;
  std::vector<otlp::MetricData> processMetrics_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool finished_ = false;
  Clock::time_point shutdownDeadline_{};
  std::optional<Error> finalError_;
  std::thread worker_;  // last
};

// ---- log records ----

struct ScopedLogRecord {
  const std::string* scope = nullptr;
  otlp::LogRecordData data;
};

class LoggerProvider {
 public:
  LoggerProvider(otlp::Resource resource, OtlpSignalConfig config, BatchQueueOptions options);
  void emit(ScopedLogRecord record);
  Status shutdown(Clock::time_point deadline);
  std::uint64_t dropped() const { return queue_.dropped(); }

 private:
  Status exportBatch(std::vector<ScopedLogRecord> batch, Clock::time_point deadline);

  otlp::Resource resource_;
  OtlpProtocol protocol_;
  OtlpHttpExporter exporter_;
  ExportTrouble trouble_{"logs"};
  BatchQueue<ScopedLogRecord> queue_;  // last
};

}  // namespace evenko::telemetry
