#pragma once
// The OTLP/HTTP export settings, read once at start from the standard OpenTelemetry
// environment variables (OTEL_EXPORTER_OTLP_*, OTEL_SERVICE_NAME, OTEL_RESOURCE_ATTRIBUTES,
// OTEL_SDK_DISABLED). Export is on only when OTEL_EXPORTER_OTLP_ENDPOINT is set and not
// empty, and OTEL_SDK_DISABLED=true switches it off again.
//
// Reading never fails: a value that cannot be used is replaced by the next one in line
// (signal-specific, then general, then the default) or skipped, and a line saying so is
// added to `warnings` for the caller to log. Warnings name the variable but never repeat
// header values or endpoint URLs, which may carry credentials.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace evenko::telemetry {

// Reads one environment variable; "" when it is unset (unset and empty mean the same).
// Tests pass their own; the program passes processEnvironment().
using EnvGetter = std::function<std::string(std::string_view name)>;
EnvGetter processEnvironment();

enum class ExportSignal { Traces, Metrics, Logs };
enum class OtlpProtocol { HttpProtobuf, HttpJson };
enum class OtlpCompression { None, Gzip };

// Ordered name/value pairs (request headers, resource attributes).
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How one signal is exported.
struct OtlpSignalConfig {
  // The full URL export requests are posted to.
  std::string endpoint;
  // Extra request headers: HTTP token names, values without control characters.
  EnvPairs headers;
  std::chrono::milliseconds timeout{10000};
  OtlpProtocol protocol = OtlpProtocol::HttpProtobuf;
  OtlpCompression compression = OtlpCompression::None;
};

// How a batching processor hands items to its exporter (OTEL_BSP_* for spans,
// OTEL_BLRP_* for log records).
struct BatchSettings {
  std::chrono::milliseconds scheduleDelay;
  std::chrono::milliseconds exportTimeout{30000};
  std::size_t maxQueueSize = 2048;
  std::size_t maxExportBatchSize = 512;
};

// Which new traces are recorded (OTEL_TRACES_SAMPLER / OTEL_TRACES_SAMPLER_ARG). A trace
// that is not recorded still gets its ids, so logs and X-Trace-Id carry them.
struct SamplerConfig {
  // parentbased_*: a span with a parent follows the parent's choice; the rule below
  // decides for roots only. Otherwise the rule decides for every span.
  bool parentBased = true;
  // The share of traces recorded: 1 (always_on), 0 (always_off) or the ratio given.
  double ratio = 1.0;
};

struct OtlpExportConfig {
  bool endpointSet = false;  // OTEL_EXPORTER_OTLP_ENDPOINT is not empty
  bool sdkDisabled = false;  // OTEL_SDK_DISABLED is "true" (any case)
  bool enabled() const { return endpointSet && !sdkDisabled; }

  // Filled only when enabled.
  OtlpSignalConfig traces, metrics, logs;
  // Every value a string: service.name first, then the other OTEL_RESOURCE_ATTRIBUTES
  // entries in their order, then those of telemetry.sdk.name / .language / .version
  // that the environment did not set itself.
  EnvPairs resource;

  // The processors: spans every 5 seconds, metrics read every 9 seconds, log records
  // every second, unless OTEL_BSP_*, OTEL_METRIC_EXPORT_* or OTEL_BLRP_* say otherwise.
  // A batch larger than its queue is cut to the queue's size.
  BatchSettings spanBatch{std::chrono::milliseconds(5000)};
  BatchSettings logBatch{std::chrono::milliseconds(1000)};
  std::chrono::milliseconds metricInterval{9000};
  std::chrono::milliseconds metricTimeout{30000};
  // Default parentbased_always_on.
  SamplerConfig sampler;

  // Settings that were ignored or replaced, one readable line each.
  std::vector<std::string> warnings;

  const OtlpSignalConfig& signal(ExportSignal s) const;
};

// The executable's name, used in the fallback service name "unknown_service:evenko".
inline constexpr std::string_view kExecutableName = "evenko";

// Reads the settings through env. programVersion becomes telemetry.sdk.version: the
// telemetry layer is part of this program and versioned with it.
OtlpExportConfig readOtlpExportConfig(const EnvGetter& env, std::string_view programVersion);

// "http/protobuf", "http/json"; "gzip", "none".
std::string_view protocolName(OtlpProtocol p);
std::string_view compressionName(OtlpCompression c);

}  // namespace evenko::telemetry
