#pragma once
// The resource every exported item is attributed to: the attributes read from the
// environment (service name, OTEL_RESOURCE_ATTRIBUTES, the SDK's own description) and
// the id of the container the process runs in, when one can be found.

#include <optional>
#include <string>
#include <string_view>

#include "telemetry/otlp_env.hpp"
#include "telemetry/otlp_model.hpp"

namespace evenko::telemetry {

// The 64-hex-digit container id found in the text of /proc/self/cgroup (a path segment,
// also as "docker-<id>.scope" and the like) or, failing that, of /proc/self/mountinfo (a
// ".../containers/<id>/..." path); nothing when neither names one.
std::optional<std::string> containerIdFrom(std::string_view cgroup, std::string_view mountinfo);

// The environment's attributes merged over the detected ones: a container.id set in
// OTEL_RESOURCE_ATTRIBUTES wins over the detected one.
otlp::Resource buildResource(const EnvPairs& fromEnvironment);

}  // namespace evenko::telemetry
