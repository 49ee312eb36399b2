#pragma once
// The process's own runtime figures for the metric reader: uptime, CPU time, memory,
// heap, threads and open file descriptors, read from the operating system when asked.
// Figures the system does not offer are left out.

#include <vector>

#include "telemetry/otlp_model.hpp"

namespace evenko::telemetry {

// The meter the runtime metrics are exported under.
inline constexpr std::string_view kRuntimeMeter = "evenko/runtime";

// Reads the figures now. start is when the provider started (the start of the sums).
std::vector<otlp::MetricData> readProcessMetrics(otlp::UnixNanos start, otlp::UnixNanos now);

}  // namespace evenko::telemetry
