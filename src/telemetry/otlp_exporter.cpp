#include "telemetry/otlp_exporter.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include "core/gzip.hpp"
#include "core/http_client.hpp"
#include "telemetry/otlp_json.hpp"
#include "telemetry/otlp_proto.hpp"

namespace evenko::telemetry {

namespace {

// Retry-After as a number of seconds; absent, a date or unreadable: nothing.
std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  long long secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || end != value.data() + value.size() || secs < 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

// A wait in [backoff/2, backoff].
std::chrono::milliseconds jittered(std::chrono::milliseconds backoff) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto ms = std::max<long long>(backoff.count(), 1);
  std::uniform_int_distribution<long long> pick(ms / 2, ms);
  return std::chrono::milliseconds(pick(rng));
}

}  // namespace

bool isRetryableOtlpStatus(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

OtlpHttpExporter::OtlpHttpExporter(OtlpSignalConfig config, OtlpRetryPolicy retry)
    : config_(std::move(config)), retry_(retry), root_(Context::background()) {
  auto [ctx, cancel] = root_.with_cancel();
  root_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

OtlpHttpExporter::~OtlpHttpExporter() { shutdown(); }

std::string_view OtlpHttpExporter::contentType() const {
  return config_.protocol == OtlpProtocol::HttpJson ? otlp::json::kContentType
                                                    : otlp::proto::kContentType;
}

void OtlpHttpExporter::shutdown() {
  {
    std::lock_guard lk(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  cv_.notify_all();
  cancel_();
}

bool OtlpHttpExporter::waitUntil(Clock::time_point t) {
  std::unique_lock lk(mu_);
  return !cv_.wait_until(lk, t, [this] { return shutDown_; });
}

Status OtlpHttpExporter::exportBody(std::string body, Clock::time_point deadline) {
  {
    std::lock_guard lk(mu_);
    if (shutDown_) return failMsg("otlp export: exporter is shut down");
  }
  http::ClientRequest req;
  req.url = config_.endpoint;
  req.headers.emplace_back("Content-Type", std::string(contentType()));
  if (config_.compression == OtlpCompression::Gzip) {
    auto packed = gzipCompress(body);
    if (!packed) return fail(wrap(packed.error(), "otlp export"));
    req.body = std::move(*packed);
    req.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    req.body = std::move(body);
  }
  for (const auto& h : config_.headers) req.headers.push_back(h);
  req.timeout = config_.timeout;

  auto backoff = retry_.initialBackoff;
  for (int attempt = 1;; ++attempt) {
    auto [ctx, cancelAttempt] = root_.with_deadline(deadline);
    auto reply = http::post(ctx, req);
    cancelAttempt();
    Error lastError;
    std::optional<std::chrono::milliseconds> wait;
    if (reply) {
      if (reply->status >= 200 && reply->status < 300) return {};
      lastError = Error::msg(fmt::format("otlp export: HTTP status {} (attempt {})",
                                         reply->status, attempt));
      if (!isRetryableOtlpStatus(reply->status)) return fail(lastError);
      if (auto ra = retryAfterSeconds(reply->header("Retry-After"))) {
        wait = std::min<std::chrono::milliseconds>(*ra, retry_.maxRetryAfter);
      }
    } else {
      lastError = wrap(reply.error(), "otlp export (attempt {})", attempt);
    }
    {
      std::lock_guard lk(mu_);
      if (shutDown_) return fail(wrap(lastError, "exporter shut down"));
    }
    if (!wait) {
      wait = jittered(backoff);
      backoff = std::min(backoff * 2, retry_.maxBackoff);
    }
    auto next = Clock::now() + *wait;
    if (next >= deadline) return fail(wrap(lastError, "no time left for another attempt"));
    if (!waitUntil(next)) return fail(wrap(lastError, "exporter shut down"));
  }
}

}  // namespace evenko::telemetry
