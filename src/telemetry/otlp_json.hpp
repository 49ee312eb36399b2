#pragma once
// OTLP/HTTP request bodies in the JSON encoding ("http/json", content type
// application/json): the same three export requests as otlp_proto.hpp, with OTLP's JSON
// rules: lowerCamelCase member names, trace and span ids as lower-case hex, 64-bit
// integers (times, counts, integer values) as decimal strings, enums as integers, and
// NaN and the infinities as the strings "NaN", "Infinity" and "-Infinity".
//
// Members holding their default value are left out, as in the protobuf encoding (the
// values of attributes and of number points are always written). Scopes with no items are
// left out; with none left the body is {"resourceSpans":[]} (resourceMetrics,
// resourceLogs). The text is written in the server's JSON form (core/json.hpp), so
// invalid UTF-8 arrives as U+FFFD.
//
// The bodies of the collector's answers (partial success) are not decoded.

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/otlp_model.hpp"

namespace evenko::telemetry::otlp::json {

inline constexpr std::string_view kContentType = "application/json";

std::string encodeTraces(const Resource& resource, const std::vector<ScopeSpans>& scopes);
std::string encodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& scopes);
std::string encodeLogs(const Resource& resource, const std::vector<ScopeLogs>& scopes);

}  // namespace evenko::telemetry::otlp::json
