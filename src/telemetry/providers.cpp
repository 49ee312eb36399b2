#include "telemetry/providers.hpp"

#include <set>

#include "log/log.hpp"
#include "telemetry/otlp_json.hpp"
#include "telemetry/otlp_proto.hpp"

namespace evenko::telemetry {

otlp::UnixNanos unixNanosNow() {
  return static_cast<otlp::UnixNanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

const std::string* internScope(std::string_view name) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> names;
  std::lock_guard lk(mu);
  auto it = names.find(name);
  if (it == names.end()) it = names.emplace(name).first;
  return &*it;
}

// ---- trouble reports ----

namespace {
constexpr auto kTroubleLinePeriod = std::chrono::minutes(1);

bool due(std::optional<Clock::time_point>& last, Clock::time_point now) {
  if (last && now - *last < kTroubleLinePeriod) return false;
  last = now;
  return true;
}
}  // namespace

void ExportTrouble::exportFailed(const Error& e) {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    ++failures_;
    if (!due(lastFailureLine_, Clock::now())) return;
    n = std::exchange(failures_, 0);
  }
  log::warn(Context::background(), "telemetry export failed",
            {{"signal", signal_}, {"failures", n}, {"error", e.text()}});
}

void ExportTrouble::dropped(std::uint64_t count) {
  if (count == 0) return;
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    drops_ += count;
    if (!due(lastDropLine_, Clock::now())) return;
    n = std::exchange(drops_, 0);
  }
  log::warn(Context::background(), "telemetry queue full, items dropped",
            {{"signal", signal_}, {"dropped", n}});
}

// Items of one batch grouped by their scope, in the order the scopes first appear.
template <class Group, class Item, class ScopeOf, class Take>
std::vector<Group> groupByScope(std::vector<Item>& batch, ScopeOf scopeOf, Take take) {
  std::vector<Group> groups;
  std::vector<const std::string*> names;
  for (auto& item : batch) {
    const std::string* scope = scopeOf(item);
    auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), scope) - names.begin());
    if (at == names.size()) {
      names.push_back(scope);
      groups.push_back(Group{otlp::InstrumentationScope{*scope, {}, {}}, {}});
    }
    take(groups[at], item);
  }
  return groups;
}

// ---- traces ----

TracerProvider::TracerProvider(otlp::Resource resource, OtlpSignalConfig config,
                               BatchQueueOptions options, SamplerConfig sampler)
    : resource_(std::move(resource)),
      protocol_(config.protocol),
      sampler_(sampler),
      ratioBound_(sampler.ratio >= 1.0 ? UINT64_MAX
                                       : static_cast<std::uint64_t>(sampler.ratio * 0x1p64)),
      exporter_(std::move(config)),
      queue_(options, [this](std::vector<std::unique_ptr<SpanRecord>> batch,
                             Clock::time_point deadline) {
        return exportBatch(std::move(batch), deadline);
      }) {}

bool TracerProvider::sample(const std::array<unsigned char, 16>& traceId,
                            std::optional<bool> parentSampled) const {
  if (sampler_.parentBased && parentSampled) return *parentSampled;
  if (sampler_.ratio >= 1.0) return true;
  // The low half of the trace id is random: the same trace gets the same answer in every
  // process that uses the same ratio.
  std::uint64_t low = 0;
  for (int i = 8; i < 16; ++i) low = (low << 8) | traceId[static_cast<std::size_t>(i)];
  return low < ratioBound_;
}

void TracerProvider::onEnd(std::unique_ptr<SpanRecord> span) { queue_.offer(std::move(span)); }

Status TracerProvider::exportBatch(std::vector<std::unique_ptr<SpanRecord>> batch,
                                   Clock::time_point deadline) {
  trouble_.dropped(queue_.takeDroppedSinceLastReport());
  auto scopes = groupByScope<otlp::ScopeSpans>(
      batch, [](const auto& rec) { return rec->scope; },
      [](otlp::ScopeSpans& g, auto& rec) { g.spans.push_back(std::move(rec->data)); });
  std::string body = protocol_ == OtlpProtocol::HttpJson
                         ? otlp::json::encodeTraces(resource_, scopes)
                         : otlp::proto::encodeTraces(resource_, scopes);
  auto st = exporter_.exportBody(std::move(body), deadline);
  if (!st) trouble_.exportFailed(st.error());
  return st;
}

Status TracerProvider::shutdown(Clock::time_point deadline) {
  auto st = queue_.shutdown(deadline);
  exporter_.shutdown();  // cuts off an export still running past the deadline
  queue_.join();
  return st;
}

// ---- log records ----

LoggerProvider::LoggerProvider(otlp::Resource resource, OtlpSignalConfig config,
                               BatchQueueOptions options)
    : resource_(std::move(resource)),
      protocol_(config.protocol),
      exporter_(std::move(config)),
      queue_(options, [this](std::vector<ScopedLogRecord> batch, Clock::time_point deadline) {
        return exportBatch(std::move(batch), deadline);
      }) {}

void LoggerProvider::emit(ScopedLogRecord record) { queue_.offer(std::move(record)); }

Status LoggerProvider::exportBatch(std::vector<ScopedLogRecord> batch,
                                   Clock::time_point deadline) {
  trouble_.dropped(queue_.takeDroppedSinceLastReport());
  auto scopes = groupByScope<otlp::ScopeLogs>(
      batch, [](const auto& rec) { return rec.scope; },
      [](otlp::ScopeLogs& g, auto& rec) { g.records.push_back(std::move(rec.data)); });
  std::string body = protocol_ == OtlpProtocol::HttpJson ? otlp::json::encodeLogs(resource_, scopes)
                                                         : otlp::proto::encodeLogs(resource_, scopes);
  auto st = exporter_.exportBody(std::move(body), deadline);
  if (!st) trouble_.exportFailed(st.error());
  return st;
}

Status LoggerProvider::shutdown(Clock::time_point deadline) {
  auto st = queue_.shutdown(deadline);
  exporter_.shutdown();  // cuts off an export still running past the deadline
  queue_.join();
  return st;
}

}  // namespace evenko::telemetry
