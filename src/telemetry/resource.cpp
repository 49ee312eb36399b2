#include "telemetry/resource.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace evenko::telemetry {

namespace {

bool isHexId(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A 64-hex-digit run in one path segment, alone or between a prefix ending in "-" and a
// suffix starting with ".".
std::optional<std::string> idInSegment(std::string_view seg) {
  if (auto dash = seg.rfind('-'); dash != std::string_view::npos) seg.remove_prefix(dash + 1);
  if (auto dot = seg.find('.'); dot != std::string_view::npos) seg = seg.substr(0, dot);
  if (isHexId(seg)) return std::string(seg);
  return std::nullopt;
}

std::string readAll(const char* path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

std::optional<std::string> containerIdFrom(std::string_view cgroup, std::string_view mountinfo) {
  // cgroup lines: "<n>:<controllers>:<path>"; the last path segment names the container.
  for (std::size_t pos = 0; pos < cgroup.size();) {
    auto nl = cgroup.find('\n', pos);
    std::string_view line = cgroup.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? cgroup.size() : nl + 1;
    auto slash = line.rfind('/');
    if (slash == std::string_view::npos) continue;
    if (auto id = idInSegment(line.substr(slash + 1))) return id;
  }
  // With cgroup v2 the container's files are mounted from its own directory.
  constexpr std::string_view kMarker = "/containers/";
  for (std::size_t at = mountinfo.find(kMarker); at != std::string_view::npos;
       at = mountinfo.find(kMarker, at + 1)) {
    auto seg = mountinfo.substr(at + kMarker.size(), 64);
    if (isHexId(seg)) return std::string(seg);
  }
  return std::nullopt;
}

otlp::Resource buildResource(const EnvPairs& fromEnvironment) {
  otlp::Resource r;
  for (const auto& [k, v] : fromEnvironment) r.attributes.emplace_back(k, v);
  bool given = std::any_of(fromEnvironment.begin(), fromEnvironment.end(),
                           [](const auto& kv) { return kv.first == "container.id"; });
  if (!given) {
    if (auto id = containerIdFrom(readAll("/proc/self/cgroup"), readAll("/proc/self/mountinfo"))) {
      r.attributes.emplace_back("container.id", *id);
    }
  }
  return r;
}

}  // namespace evenko::telemetry
