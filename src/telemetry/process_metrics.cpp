#include "telemetry/process_metrics.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace evenko::telemetry {

namespace {

otlp::MetricData gauge(std::string name, std::string unit, std::string description,
                       std::int64_t value, otlp::UnixNanos now) {
  otlp::Gauge g;
  g.points.push_back(otlp::NumberPoint{{}, 0, now, value});
  return otlp::MetricData{std::move(name), std::move(description), std::move(unit), std::move(g)};
}

otlp::MetricData counter(std::string name, std::string unit, std::string description,
                         std::vector<std::pair<Attrs, std::int64_t>> values,
                         otlp::UnixNanos start, otlp::UnixNanos now) {
  otlp::Sum s;
  for (auto& [attrs, v] : values) s.points.push_back(otlp::NumberPoint{std::move(attrs), start, now, v});
  return otlp::MetricData{std::move(name), std::move(description), std::move(unit), std::move(s)};
}

}  // namespace

std::vector<otlp::MetricData> readProcessMetrics(otlp::UnixNanos start, otlp::UnixNanos now) {
  std::vector<otlp::MetricData> out;
  std::int64_t uptimeMs = static_cast<std::int64_t>((now - start) / 1'000'000);
  out.push_back(counter("process.runtime.uptime", "ms",
                        "Milliseconds since the telemetry was set up", {{{}, uptimeMs}}, start, now));
#if defined(__linux__)
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (std::ifstream stat("/proc/self/stat"); stat && ticks > 0) {
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which is in parentheses and may hold blanks.
    if (auto close = line.rfind(')'); close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      long long utime = 0, stime = 0, threads = 0;
      for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
        if (i == 20) {
          threads = std::atoll(field.c_str());
          break;
        }
      }
      out.push_back(counter("process.runtime.cpp.cpu.time", "ms", "Processor time used",
                            {{{{"state", "user"}}, utime * 1000 / ticks},
                             {{{"state", "system"}}, stime * 1000 / ticks}},
                            start, now));
      out.push_back(gauge("process.runtime.cpp.threads", "{thread}", "Threads of the process",
                          threads, now));
    }
  }
  if (std::ifstream statm("/proc/self/statm"); statm && page > 0) {
    long long size = 0, resident = 0;
    if (statm >> size >> resident) {
      out.push_back(gauge("process.runtime.cpp.mem.virtual", "By", "Virtual memory size",
                          size * page, now));
      out.push_back(gauge("process.runtime.cpp.mem.rss", "By", "Resident memory size",
                          resident * page, now));
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  {
    struct mallinfo2 mi = mallinfo2();
    out.push_back(gauge("process.runtime.cpp.mem.heap_alloc", "By",
                        "Bytes allocated on the heap and in use",
                        static_cast<std::int64_t>(mi.uordblks + mi.hblkhd), now));
  }
#endif
  {
    std::error_code ec;
    std::int64_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++fds;
    }
    if (!ec) {
      out.push_back(gauge("process.runtime.cpp.open_fds", "{fd}", "Open file descriptors",
                          fds, now));
    }
  }
#endif
  return out;
}

}  // namespace evenko::telemetry
