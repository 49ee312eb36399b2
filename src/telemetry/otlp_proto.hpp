#pragma once
// OTLP/HTTP request bodies in the protobuf encoding ("http/protobuf", content type
// application/x-protobuf): ExportTraceServiceRequest, ExportMetricsServiceRequest and
// ExportLogsServiceRequest, each with one resource entry holding the given scopes.
//
// Written by a small wire writer of our own in two passes over the data: the first
// measures every nested message, the second writes the bytes straight into a string of
// the exact final size, so nothing is copied or moved after it is written. Fields with
// their default value are left out, except those whose presence means something (the
// value of an attribute or a number point, a histogram's sum). Text that is not valid
// UTF-8 is sent with U+FFFD in place of the bad bytes, as protobuf requires valid UTF-8
// in string fields.
//
// Scopes with no items are left out; with none left the request is empty (zero bytes),
// a valid request that carries nothing.
//
// The bodies of the collector's answers (partial success: counts of rejected items and a
// message) are not decoded: the exporter looks at the HTTP status only.

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/otlp_model.hpp"

namespace evenko::telemetry::otlp::proto {

inline constexpr std::string_view kContentType = "application/x-protobuf";

std::string encodeTraces(const Resource& resource, const std::vector<ScopeSpans>& scopes);
std::string encodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& scopes);
std::string encodeLogs(const Resource& resource, const std::vector<ScopeLogs>& scopes);

}  // namespace evenko::telemetry::otlp::proto
