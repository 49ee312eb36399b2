#pragma once
// Posts encoded OTLP bodies of one signal to its collector over HTTP (libcurl through
// http::post, certificates verified). Retryable answers (429, 502, 503, 504) and failed
// connections are tried again after an exponential back-off with jitter, or after the
// answer's Retry-After (seconds) when it has one, but never past the caller's deadline;
// any other failing status fails at once. One caller at a time (the signal's batch
// worker); shutdown() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "telemetry/otlp_env.hpp"

namespace evenko::telemetry {

struct OtlpRetryPolicy {
  std::chrono::milliseconds initialBackoff{1000};
  std::chrono::milliseconds maxBackoff{32000};
  // Longest Retry-After taken as given; a longer one is cut to this.
  std::chrono::milliseconds maxRetryAfter{60000};
};

class OtlpHttpExporter {
 public:
  explicit OtlpHttpExporter(OtlpSignalConfig config, OtlpRetryPolicy retry = {});
  ~OtlpHttpExporter();
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  // Posts body (already encoded for the configured protocol), gzipped when the config
  // says so. Each attempt is limited by the configured timeout and by deadline. Fails
  // with the last attempt's error when the answer is not retryable, when the next
  // attempt could not start before deadline, or after shutdown().
  Status exportBody(std::string body, Clock::time_point deadline);

  // Further exports fail at once; a running back-off wait or request is interrupted.
  // A second call does nothing.
  void shutdown();

  // "application/x-protobuf" or "application/json".
  std::string_view contentType() const;

 private:
  bool waitUntil(Clock::time_point t);  // false when shut down while waiting

  OtlpSignalConfig config_;
  OtlpRetryPolicy retry_;
  Context root_;
  CancelFn cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutDown_ = false;
};

// Whether an OTLP/HTTP answer with this status is worth another attempt.
bool isRetryableOtlpStatus(int status);

}  // namespace evenko::telemetry
