/*
 * Folds measured values into points per instrument and attribute set and exports them periodically
 * as OTLP metrics. Aggregator::record() updates a point under the aggregator's own lock. The
 * provider's worker wakes after each interval, and collect() joins the aggregators, the observable
 * gauges and the process metrics into scopes, which exportOnce() encodes and hands to the
 * exporter. Collecting resets nothing, so counters and histograms are totals since start_.
 * shutdown() asks the worker for one last collection and waits for it.
 */
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <numeric>

#include "telemetry/otlp_json.hpp"
#include "telemetry/otlp_proto.hpp"
#include "telemetry/process_metrics.hpp"
#include "telemetry/providers.hpp"

namespace evenko::telemetry {

namespace {

// The identity of an attribute set: its members sorted by key, each written as
// key NUL value SOH, so that the same set in another order finds the same point.
std::string attributeKey(const Attrs& attrs) {
  if (attrs.empty()) return {};
  std::vector<std::size_t> order(attrs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return attrs[a].first < attrs[b].first; });
  // {b: 2, a: 1} and {a: 1, b: 2} both become a NUL 1 SOH b NUL 2 SOH.
  std::string key;
  for (auto i : order) {
    key += attrs[i].first;
    key += '\0';
    if (const auto* s = attrs[i].second.if_string()) {
      key.append(s->data(), s->size());
    } else {
      key += boost::json::serialize(attrs[i].second);
    }
    key += '\1';
  }
  return key;
}

// Cannot equal the key of a real set: attributeKey() ends each non-empty set with SOH, and this
// ends in a letter.
const std::string kOverflowKey = "\x02overflow";

}  // namespace

const std::vector<double>& histogramBounds() {
  static const std::vector<double> bounds{0,   5,    10,   25,   50,   75,   100,  250,
                                          500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

Aggregator::Aggregator(const MeterProvider* owner, InstrumentKind kind, InstrumentInfo info)
    : owner_(owner), kind_(kind), info_(std::move(info)) {}

Aggregator::Point& Aggregator::pointFor(const Attrs& attrs) {
  std::string key = attributeKey(attrs);
  auto it = points_.find(key);
  if (it != points_.end()) return it->second;
  // At the cap, a new set shares the one overflow point, while sets already present are still
  // found above. The map thus holds at most kMaxPoints + 1 points.
  if (points_.size() >= kMaxPoints) {
    auto& overflow = points_[kOverflowKey];
    if (overflow.attrs.empty()) overflow.attrs = {{"otel.metric.overflow", true}};
    return overflow;
  }
  auto& p = points_[std::move(key)];
  p.attrs = attrs;
  return p;
}

void Aggregator::record(std::int64_t v, const Attrs& attrs) {
  if (kind_ == InstrumentKind::Counter && v < 0) return;  // a counter only grows
  std::lock_guard lk(mu_);
  Point& p = pointFor(attrs);
  switch (kind_) {
    case InstrumentKind::Counter:
      p.value += v;
      break;
    case InstrumentKind::Gauge:
      p.value = v;
      p.time = unixNanosNow();
      break;
    case InstrumentKind::Histogram: {
      const auto& bounds = histogramBounds();
      // Allocated with the first value: 15 bounds give 16 buckets, the last for values above
      // 10000.
      if (p.buckets.empty()) p.buckets.assign(bounds.size() + 1, 0);
      // The first bound not below v closes its bucket, so 5 lands in bucket 1 (above 0, up to 5),
      // 6 in bucket 2 and 10001 in bucket 15.
      auto at = std::lower_bound(bounds.begin(), bounds.end(), static_cast<double>(v)) - bounds.begin();
      ++p.buckets[static_cast<std::size_t>(at)];
      // While count is 0 no value has set min or max, so the first value sets both.
      if (p.count == 0 || v < p.min) p.min = v;
      if (p.count == 0 || v > p.max) p.max = v;
      ++p.count;
      p.sum += static_cast<double>(v);
      break;
    }
  }
}

std::optional<otlp::MetricData> Aggregator::collect(otlp::UnixNanos start, otlp::UnixNanos now) {
  otlp::MetricData m{info_.name, info_.description, info_.unit, otlp::Sum{}};
  std::lock_guard lk(mu_);
  if (points_.empty()) return std::nullopt;
  switch (kind_) {
    case InstrumentKind::Counter: {
      otlp::Sum sum;
      // Each export carries the running total since start, so counts missed by a failed export
      // arrive with the next one.
      for (const auto& [k, p] : points_) sum.points.push_back({p.attrs, start, now, p.value});
      m.data = std::move(sum);
      break;
    }
    case InstrumentKind::Gauge: {
      otlp::Gauge g;
      // A gauge has no start, and its time is that of the last record(), not of the collection.
      for (const auto& [k, p] : points_) g.points.push_back({p.attrs, 0, p.time, p.value});
      m.data = std::move(g);
      break;
    }
    case InstrumentKind::Histogram: {
      otlp::Histogram h;
      for (const auto& [k, p] : points_) {
        otlp::HistogramPoint hp;
        hp.attributes = p.attrs;
        hp.startTime = start;
        hp.time = now;
        hp.count = p.count;
        hp.sum = p.sum;
        hp.bucketCounts = p.buckets;
        hp.explicitBounds = histogramBounds();
        hp.min = static_cast<double>(p.min);
        hp.max = static_cast<double>(p.max);
        h.points.push_back(std::move(hp));
      }
      m.data = std::move(h);
      break;
    }
  }
  return m;
}

// ---- observable gauges ----

namespace {

struct Observable {
  std::uint64_t id;
  InstrumentInfo info;
  GaugeObserver observer;
};

// Held for the whole of a collection, so removal waits for a callback in progress.
std::mutex gObservableMu;
// Shared by the whole process: each MeterProvider that collects calls all of these observers.
std::vector<Observable> gObservables;
std::uint64_t gObservableNext = 0;

}  // namespace

std::uint64_t addObservableGauge(InstrumentInfo info, GaugeObserver observer) {
  std::lock_guard lk(gObservableMu);
  auto id = ++gObservableNext;
  gObservables.push_back(Observable{id, std::move(info), std::move(observer)});
  return id;
}

// Once this returns, the observer is not running and will not be called again, so what it refers
// to may be destroyed. An observer must not call this or addObservableGauge(), as its thread
// already holds the mutex.
void removeObservableGauge(std::uint64_t id) {
  std::lock_guard lk(gObservableMu);
  std::erase_if(gObservables, [id](const Observable& o) { return o.id == id; });
}

// ---- the provider and its reader ----

MeterProvider::MeterProvider(otlp::Resource resource, OtlpSignalConfig config,
                             std::chrono::milliseconds interval,
                             std::chrono::milliseconds exportTimeout)
    : resource_(std::move(resource)),
      protocol_(config.protocol),
      interval_(interval),
      exportTimeout_(exportTimeout),
      start_(unixNanosNow()),
      exporter_(std::move(config)),
      worker_([this] { run(); }) {}

// If shutdown() has not run yet, a deadline of now makes the worker skip the last collection and
// cuts off an export in flight.
MeterProvider::~MeterProvider() {
  (void)shutdown(Clock::now());
  if (worker_.joinable()) worker_.join();
}

Aggregator* MeterProvider::aggregator(InstrumentKind kind, const InstrumentInfo& info) {
  std::lock_guard lk(aggMu_);
  // The first request for a meter and name fixes the kind and info; later ones get the same
  // object. The unique_ptr keeps its address stable while aggs_ grows.
  auto& slot = aggs_[{info.meter, info.name}];
  if (!slot) slot = std::make_unique<Aggregator>(this, kind, info);
  return slot.get();
}

std::vector<otlp::ScopeMetrics> MeterProvider::collect(Clock::time_point deadline) {
  const otlp::UnixNanos now = unixNanosNow();
  std::vector<otlp::ScopeMetrics> scopes;
  // The returned reference holds only until the next call, which may grow scopes and move its
  // elements.
  auto scopeOf = [&](const std::string& name) -> std::vector<otlp::MetricData>& {
    for (auto& s : scopes) {
      if (s.scope.name == name) return s.metrics;
    }
    scopes.push_back(otlp::ScopeMetrics{otlp::InstrumentationScope{name, {}, {}}, {}});
    return scopes.back().metrics;
  };

  // The pointers are copied so that aggMu_ is free again while the aggregators are locked one by
  // one.
  std::vector<Aggregator*> aggs;
  {
    std::lock_guard lk(aggMu_);
    for (auto& [key, agg] : aggs_) aggs.push_back(agg.get());
  }
  for (auto* agg : aggs) {
    if (auto m = agg->collect(start_, now)) scopeOf(agg->info().meter).push_back(std::move(*m));
  }

  {
    std::lock_guard lk(gObservableMu);
    for (const auto& o : gObservables) {
      otlp::Gauge g;
      auto [ctx, cancel] = Context::background().with_deadline(deadline);
      // The callback writes to the local g, so an observer may use it only until it returns.
      o.observer(ctx, [&](std::int64_t v, Attrs attrs) {
        g.points.push_back(otlp::NumberPoint{std::move(attrs), 0, now, v});
      });
      cancel();
      if (g.points.empty()) continue;
      scopeOf(o.info.meter).push_back(
          otlp::MetricData{o.info.name, o.info.description, o.info.unit, std::move(g)});
    }
  }

  {
    std::lock_guard lk(processMu_);
    auto t = Clock::now();
    // A collection that comes sooner repeats the earlier reading: with an interval of 60 s, one
    // made 10 s after the last reading sends the cached points.
    if (!processReadAt_ || t - *processReadAt_ >= interval_) {
      processMetrics_ = readProcessMetrics(start_, now);
      processReadAt_ = t;
    }
    auto& runtime = scopeOf(std::string(kRuntimeMeter));
    runtime.insert(runtime.end(), processMetrics_.begin(), processMetrics_.end());
  }
  return scopes;
}

Status MeterProvider::exportOnce(Clock::time_point deadline) {
  auto scopes = collect(deadline);
  std::string body = protocol_ == OtlpProtocol::HttpJson
                         ? otlp::json::encodeMetrics(resource_, scopes)
                         : otlp::proto::encodeMetrics(resource_, scopes);
  auto st = exporter_.exportBody(std::move(body), deadline);
  if (!st) trouble_.exportFailed(st.error());
  return st;
}

void MeterProvider::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // The wait starts after the previous export has ended, so a 10 s interval and a 2 s export
    // give one collection every 12 s. mu_ is released during the export so that shutdown() can set
    // stopping_ meanwhile.
    if (cv_.wait_for(lk, interval_, [this] { return stopping_; })) break;
    lk.unlock();
    (void)exportOnce(Clock::now() + exportTimeout_);
    lk.lock();
  }
  auto deadline = shutdownDeadline_;
  lk.unlock();
  Status st = Clock::now() < deadline
                  ? exportOnce(deadline)
                  : failMsg("metrics: shut down after its deadline, last collection not sent");
  lk.lock();
  // Stored before finished_ under the same lock, so shutdown() sees the error once its wait ends.
  if (!st) finalError_ = st.error();
  finished_ = true;
  cv_.notify_all();
}

Status MeterProvider::shutdown(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // A second call returns success at once, even while the first is still waiting.
  if (stopping_) return {};
  stopping_ = true;
  shutdownDeadline_ = deadline;
  cv_.notify_all();
  if (!cv_.wait_until(lk, deadline, [this] { return finished_; })) {
    // An export in flight past the deadline is cut off.
    exporter_.shutdown();
    // This wait has no limit and relies on the exporter's shutdown to end the export. It releases
    // mu_, which the worker needs to set finished_.
    cv_.wait(lk, [this] { return finished_; });
    if (!finalError_) finalError_ = Error::msg("metrics: not exported by the deadline");
  }
  lk.unlock();
  exporter_.shutdown();
  if (worker_.joinable()) worker_.join();
  if (finalError_) return fail(*finalError_);
  return {};
}

}  // namespace evenko::telemetry
