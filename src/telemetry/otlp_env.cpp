/*
 * Builds the OTLP export configuration from OTEL_* variables, looked up through an EnvGetter.
 * readOtlpExportConfig() first decides whether export is enabled at all, then reads the general
 * settings once and lays each signal's own settings over them, and last reads the resource, batch,
 * metric and sampler settings. The read helpers return nothing for an unset or unusable value, so
 * the caller falls back to the next source. Bad input never fails the reading; it adds a warning
 * to the returned configuration.
 */
#include "telemetry/otlp_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/strings.hpp"

namespace evenko::telemetry {

// Helpers live in a named namespace: the library is a unity build, and the other files of
// this folder have helpers of their own.
namespace {
namespace otlpenv {

// Used when neither the signal's own nor the general timeout variable gives a usable value.
constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// The member pointer lets one loop fill the traces, metrics and logs settings alike.
struct SignalNames {
  OtlpSignalConfig OtlpExportConfig::*config;
  std::string_view upper;  // in the variable names: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT
  std::string_view path;   // appended to the general endpoint
};
constexpr SignalNames kSignals[] = {
    {&OtlpExportConfig::traces, "TRACES", "v1/traces"},
    {&OtlpExportConfig::metrics, "METRICS", "v1/metrics"},
    {&OtlpExportConfig::logs, "LOGS", "v1/logs"},
};

// Collects what the reading had to ignore.
class Reader {
 public:
  // Both arguments are kept by reference and must outlive the Reader.
  Reader(const EnvGetter& env, std::vector<std::string>& warnings)
      : env_(env), warnings_(warnings) {}

  // After trimming, a variable holding only spaces reads the same as an unset one.
  std::string get(std::string_view name) const { return std::string(str::trimSpace(env_(name))); }

  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    warnings_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  const EnvGetter& env_;
  std::vector<std::string>& warnings_;
};

std::string general(std::string_view what) { return fmt::format("OTEL_EXPORTER_OTLP_{}", what); }
std::string specific(const SignalNames& s, std::string_view what) {
  return fmt::format("OTEL_EXPORTER_OTLP_{}_{}", s.upper, what);
}

// ---- one value of each kind; nothing when unset or unusable (with a warning) ----

std::optional<std::chrono::milliseconds> readTimeout(Reader& r, const std::string& var) {
  std::string text = r.get(var);
  if (text.empty()) return std::nullopt;
  long long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be the number: "10s" stops before the end, "+5" does not parse, and a
  // value too large for long long sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
    r.warn("{}: \"{}\" is not a positive number of milliseconds, ignored", var, text);
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

std::optional<std::size_t> readCount(Reader& r, const std::string& var) {
  std::string text = r.get(var);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For an unsigned type from_chars takes no minus sign, so "-1" is refused here and does not wrap
  // to a huge count.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    r.warn("{}: \"{}\" is not a positive whole number, ignored", var, text);
    return std::nullopt;
  }
  return n;
}

void readBatch(Reader& r, std::string_view prefix, BatchSettings& b) {
  auto var = [&](std::string_view what) { return fmt::format("{}_{}", prefix, what); };
  b.scheduleDelay = readTimeout(r, var("SCHEDULE_DELAY")).value_or(b.scheduleDelay);
  b.exportTimeout = readTimeout(r, var("EXPORT_TIMEOUT")).value_or(b.exportTimeout);
  b.maxQueueSize = readCount(r, var("MAX_QUEUE_SIZE")).value_or(b.maxQueueSize);
  b.maxExportBatchSize = readCount(r, var("MAX_EXPORT_BATCH_SIZE")).value_or(b.maxExportBatchSize);
  // A batch cannot exceed the queue: a queue of 100 with a batch of 512 gives batches of 100.
  // BatchQueue settles the same conflict the other way, by raising the queue, so the order of
  // these limits matters to the memory used.
  b.maxExportBatchSize = std::min(b.maxExportBatchSize, b.maxQueueSize);
}

// Splits the name into an optional "parentbased_" prefix and a rule that sets the ratio:
// "parentbased_traceidratio" with argument 0.25 gives parentBased true and ratio 0.25, while
// "always_off" gives false and 0.
SamplerConfig readSampler(Reader& r) {
  SamplerConfig s;
  std::string name = str::toLower(r.get("OTEL_TRACES_SAMPLER"));
  if (name.empty()) return s;
  std::string_view rule = name;
  s.parentBased = rule.starts_with("parentbased_");
  if (s.parentBased) rule.remove_prefix(std::string_view("parentbased_").size());
  if (rule == "always_on") {
    s.ratio = 1.0;
  } else if (rule == "always_off") {
    s.ratio = 0.0;
  } else if (rule == "traceidratio") {
    std::string arg = r.get("OTEL_TRACES_SAMPLER_ARG");
    char* end = nullptr;
    double v = arg.empty() ? 1.0 : std::strtod(arg.c_str(), &end);
    // The range test is written as a negation so that NaN, which strtod accepts and which fails
    // both comparisons, is refused too. The end test refuses trailing text such as "0.5x".
    if (!arg.empty() && (end != arg.c_str() + arg.size() || !(v >= 0.0 && v <= 1.0))) {
      r.warn("OTEL_TRACES_SAMPLER_ARG: \"{}\" is not a ratio between 0 and 1, 1 taken", arg);
      v = 1.0;
    }
    s.ratio = v;
  } else {
    r.warn("OTEL_TRACES_SAMPLER: \"{}\" is not supported, parentbased_always_on taken", name);
    // A fresh config, because parentBased has already been overwritten from the unsupported name.
    return SamplerConfig{};
  }
  return s;
}

std::optional<OtlpProtocol> readProtocol(Reader& r, const std::string& var) {
  std::string text = str::toLower(r.get(var));
  if (text.empty()) return std::nullopt;
  if (text == "http/protobuf") return OtlpProtocol::HttpProtobuf;
  if (text == "http/json") return OtlpProtocol::HttpJson;
  // This returns a value, not nothing, so a signal set to grpc gets http/protobuf even when the
  // general protocol is http/json.
  if (text == "grpc") {
    r.warn("{}: grpc is not supported, using http/protobuf", var);
    return OtlpProtocol::HttpProtobuf;
  }
  r.warn("{}: unknown protocol \"{}\", ignored", var, text);
  return std::nullopt;
}

std::optional<OtlpCompression> readCompression(Reader& r, const std::string& var) {
  std::string text = str::toLower(r.get(var));
  if (text.empty()) return std::nullopt;
  if (text == "gzip") return OtlpCompression::Gzip;
  // "none" is a choice of its own: it turns compression off for one signal although the general
  // setting is gzip.
  if (text == "none") return OtlpCompression::None;
  r.warn("{}: unknown compression \"{}\", ignored", var, text);
  return std::nullopt;
}

// A comma-separated list of key=value entries, keys and values percent-decoded and
// trimmed. Malformed entries are skipped; a key given twice keeps its last value.
// Entries are named by position in warnings, never by content (they may be secrets).
EnvPairs readPairs(Reader& r, const std::string& var) {
  EnvPairs out;
  std::string text = r.get(var);
  if (text.empty()) return out;
  std::size_t position = 0;
  for (auto entry : str::split(text, ',')) {
    // Empty entries count too, so in "a=1,,b" the warning about b names entry 3.
    ++position;
    entry = str::trimSpace(entry);
    if (entry.empty()) continue;
    // Only the first '=' separates, so "k=a=b" has the value "a=b". Trimming comes before
    // decoding, so a space written as %20 at either end of a value is kept.
    auto eq = entry.find('=');
    auto key = boost::urls::make_pct_string_view(str::trimSpace(entry.substr(0, eq)));
    auto value = boost::urls::make_pct_string_view(
        eq == std::string_view::npos ? std::string_view() : str::trimSpace(entry.substr(eq + 1)));
    if (eq == std::string_view::npos || !key || !value || key->empty()) {
      r.warn("{}: entry {} is not key=value with valid percent-encoding, skipped", var, position);
      continue;
    }
    std::string k = str::toValidUtf8(key->decode());
    std::string v = str::toValidUtf8(value->decode());
    // Keys are compared after decoding, so "a%62" and "ab" are the same key. A repeated key keeps
    // its first position and takes the last value.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == k; });
    if (same != out.end()) {
      same->second = std::move(v);
    } else {
      out.emplace_back(std::move(k), std::move(v));
    }
  }
  return out;
}

// ---- request headers ----

bool isHeaderName(std::string_view s) {
  // The characters HTTP allows in a token; a space or a colon in the name is refused.
  auto tchar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  return !s.empty() && std::all_of(s.begin(), s.end(), tchar);
}

// A decoded CR or LF would let a value start a header of its own.
bool isHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

EnvPairs readHeaders(Reader& r, const std::string& var) {
  EnvPairs out;
  for (auto& [name, value] : readPairs(r, var)) {
    // A signal's header skipped here does not replace the general one of the same name, which then
    // stays in force.
    if (!isHeaderName(name) || !isHeaderValue(value)) {
      r.warn("{}: a header with an invalid name or value, skipped", var);
      continue;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The signal's own headers replace the general ones of the same name (names compare
// without case, as HTTP does); the rest are added after them.
EnvPairs mergeHeaders(EnvPairs base, const EnvPairs& own) {
  // With base A: 1, B: 2 and own a: 9 the result is a: 9, B: 2, taking the position from base and
  // the spelling from own. base is a copy, so the general list is unchanged for the next signal.
  for (const auto& [name, value] : own) {
    auto same = std::find_if(base.begin(), base.end(),
                             [&](const auto& p) { return str::equalFoldAscii(p.first, name); });
    if (same != base.end()) {
      *same = {name, value};
    } else {
      base.emplace_back(name, value);
    }
  }
  return base;
}

// ---- endpoints ----

std::string signalEndpoint(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Trailing slashes are gone by now, so the bases "x/otlp" and "x/otlp/" both give
  // "x/otlp/v1/logs".
  return fmt::format("{}/{}", base, path);
}

// The URL must have a scheme and no fragment, as parse_absolute_uri requires.
bool isHttpUrl(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u && (u->scheme_id() == boost::urls::scheme::http ||
               u->scheme_id() == boost::urls::scheme::https);
}

// ---- the resource ----

EnvPairs buildResource(Reader& r, std::string_view programVersion) {
  EnvPairs fromEnv = readPairs(r, "OTEL_RESOURCE_ATTRIBUTES");
  std::string serviceName = r.get("OTEL_SERVICE_NAME");
  EnvPairs out;
  // Reserves the first place for service.name, filled in after the loop. OTEL_SERVICE_NAME wins
  // over a service.name among the attributes, and the executable's name is the last resort.
  out.emplace_back("service.name", "");
  for (auto& [key, value] : fromEnv) {
    if (key == "service.name") {
      if (serviceName.empty()) serviceName = value;
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  out.front().second =
      serviceName.empty() ? fmt::format("unknown_service:{}", kExecutableName) : serviceName;
  const std::pair<std::string_view, std::string_view> sdk[] = {
      {"telemetry.sdk.name", "evenko"},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.version", programVersion},
  };
  for (const auto& [key, value] : sdk) {
    // A telemetry.sdk.* key set in the environment is kept, and no second entry is added for it.
    bool given = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (!given) out.emplace_back(key, value);
  }
  return out;
}

}  // namespace otlpenv
}  // namespace

EnvGetter processEnvironment() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise. An unset variable
    // reads as empty text.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

const OtlpSignalConfig& OtlpExportConfig::signal(ExportSignal s) const {
  switch (s) {
    case ExportSignal::Metrics:
      return metrics;
    case ExportSignal::Logs:
      return logs;
    case ExportSignal::Traces:
      break;
  }
  // Outside the switch, so that a value matching no case also returns a configuration.
  return traces;
}

OtlpExportConfig readOtlpExportConfig(const EnvGetter& env, std::string_view programVersion) {
  namespace e = otlpenv;
  OtlpExportConfig cfg;
  e::Reader r(env, cfg.warnings);

  std::string base = r.get("OTEL_EXPORTER_OTLP_ENDPOINT");
  cfg.endpointSet = !base.empty();
  std::string disabled = str::toLower(r.get("OTEL_SDK_DISABLED"));
  cfg.sdkDisabled = disabled == "true";
  if (!disabled.empty() && disabled != "true" && disabled != "false") {
    r.warn("OTEL_SDK_DISABLED: \"{}\" is neither true nor false, taken as false", disabled);
  }
  // Asked only after endpointSet and sdkDisabled are filled in. When export is off, the remaining
  // variables are not read, so mistakes in them give no warnings.
  if (!cfg.enabled()) return cfg;

  // The general settings, read once; each signal's own setting wins over them.
  auto timeout = e::readTimeout(r, e::general("TIMEOUT"));
  auto protocol = e::readProtocol(r, e::general("PROTOCOL"));
  auto compression = e::readCompression(r, e::general("COMPRESSION"));
  EnvPairs headers = e::readHeaders(r, e::general("HEADERS"));

  for (const auto& s : e::kSignals) {
    OtlpSignalConfig& out = cfg.*s.config;
    std::string own = r.get(e::specific(s, "ENDPOINT"));
    // The signal's own endpoint is used exactly as written; only the general one gets the signal's
    // path appended.
    out.endpoint = own.empty() ? e::signalEndpoint(base, s.path) : own;
    // This only warns and the endpoint stays in the configuration. A bad general endpoint is
    // reported once for each signal that relies on it.
    if (!e::isHttpUrl(out.endpoint)) {
      r.warn("{}: the endpoint is not an http or https URL",
             own.empty() ? e::general("ENDPOINT") : e::specific(s, "ENDPOINT"));
    }
    out.headers = e::mergeHeaders(headers, e::readHeaders(r, e::specific(s, "HEADERS")));
    // An unusable value of the signal's own is warned about and then treated as unset: with "abc"
    // for traces and 5000 in general, traces get 5000 ms. Protocol and compression below follow
    // the same order.
    out.timeout = e::readTimeout(r, e::specific(s, "TIMEOUT"))
                      .or_else([&] { return timeout; })
                      .value_or(e::kDefaultTimeout);
    out.protocol = e::readProtocol(r, e::specific(s, "PROTOCOL"))
                       .or_else([&] { return protocol; })
                       .value_or(OtlpProtocol::HttpProtobuf);
    out.compression = e::readCompression(r, e::specific(s, "COMPRESSION"))
                          .or_else([&] { return compression; })
                          .value_or(OtlpCompression::None);
  }
  cfg.resource = e::buildResource(r, programVersion);
  e::readBatch(r, "OTEL_BSP", cfg.spanBatch);
  e::readBatch(r, "OTEL_BLRP", cfg.logBatch);
  // When the variable gives nothing usable, the default already in cfg stays.
  cfg.metricInterval = e::readTimeout(r, "OTEL_METRIC_EXPORT_INTERVAL").value_or(cfg.metricInterval);
  cfg.metricTimeout = e::readTimeout(r, "OTEL_METRIC_EXPORT_TIMEOUT").value_or(cfg.metricTimeout);
  cfg.sampler = e::readSampler(r);
  return cfg;
}

// Returns a spelling that readProtocol() accepts, so the text reads back as the same protocol.
std::string_view protocolName(OtlpProtocol p) {
  return p == OtlpProtocol::HttpJson ? "http/json" : "http/protobuf";
}

std::string_view compressionName(OtlpCompression c) {
  return c == OtlpCompression::Gzip ? "gzip" : "none";
}

}  // namespace evenko::telemetry
