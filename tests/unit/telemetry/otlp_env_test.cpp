#include "telemetry/otlp_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace evenko::telemetry {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

OtlpExportConfig read(const Env& env) {
  return readOtlpExportConfig(
      [&env](std::string_view name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      "1.2.3");
}

// Every variable set, with the base endpoint added.
OtlpExportConfig readWith(Env env) {
  env.emplace("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318");
  return read(env);
}

bool anyWarningMentions(const OtlpExportConfig& cfg, std::string_view text) {
  for (const auto& w : cfg.warnings) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(OtlpEnv, ExportsOnlyWithEndpointAndNotDisabled) {
  struct Case {
    std::string name;
    Env env;
    bool want;
  };
  const Case cases[] = {
      {"nothing set", {}, false},
      {"empty endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, false},
      {"blank endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "  "}}, false},
      {"only a signal endpoint",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://c/v1/traces"}},
       false},
      {"endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}}, true},
      {"disabled",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_SDK_DISABLED", "TRUE"}},
       false},
      {"explicitly not disabled",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_SDK_DISABLED", "false"}},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, read(c.env).enabled()) << c.name;

  auto odd = readWith({{"OTEL_SDK_DISABLED", "yes"}});
  EXPECT_TRUE(odd.enabled());
  EXPECT_TRUE(anyWarningMentions(odd, "OTEL_SDK_DISABLED"));
}

TEST(OtlpEnv, ComposesSignalEndpointsFromBaseUnlessGivenTheirOwn) {
  struct Case {
    std::string name;
    Env env;
    std::string traces, metrics, logs;
  };
  const Case cases[] = {
      {"host only",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}},
       "http://c:4318/v1/traces",
       "http://c:4318/v1/metrics",
       "http://c:4318/v1/logs"},
      {"trailing slash",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/"}},
       "http://c:4318/v1/traces",
       "http://c:4318/v1/metrics",
       "http://c:4318/v1/logs"},
      {"with a path",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://gw.example/otlp/"}},
       "https://gw.example/otlp/v1/traces",
       "https://gw.example/otlp/v1/metrics",
       "https://gw.example/otlp/v1/logs"},
      {"own endpoints used as they are",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:9000/custom"},
        {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://l:9000/"}},
       "http://t:9000/custom",
       "http://c:4318/v1/metrics",
       "http://l:9000/"},
  };
  for (const auto& c : cases) {
    auto cfg = read(c.env);
    EXPECT_EQ(c.traces, cfg.signal(ExportSignal::Traces).endpoint) << c.name;
    EXPECT_EQ(c.metrics, cfg.signal(ExportSignal::Metrics).endpoint) << c.name;
    EXPECT_EQ(c.logs, cfg.signal(ExportSignal::Logs).endpoint) << c.name;
    EXPECT_TRUE(cfg.warnings.empty()) << c.name << ": " << cfg.warnings.front();
  }
  auto bad = read({{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318"}});
  EXPECT_TRUE(bad.enabled());
  EXPECT_TRUE(anyWarningMentions(bad, "OTEL_EXPORTER_OTLP_ENDPOINT"));
}

TEST(OtlpEnv, MergesDecodedHeadersSignalOwnWinningPerName) {
  auto cfg = readWith({
      {"OTEL_EXPORTER_OTLP_HEADERS",
       " api-key = secret1 , Authorization=Basic%20dXNlcjpwYXNz,x-tenant=a%2Cb,broken,"
       "bad%zz=1,x-evil=a%0D%0AHost:%20other,bad name=1,x-dup=1,x-dup=2"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "API-KEY=secret2,x-trace-only=yes"},
  });
  EnvPairs general = {{"api-key", "secret1"},
                      {"Authorization", "Basic dXNlcjpwYXNz"},
                      {"x-tenant", "a,b"},
                      {"x-dup", "2"}};
  EnvPairs traces = {{"API-KEY", "secret2"},
                     {"Authorization", "Basic dXNlcjpwYXNz"},
                     {"x-tenant", "a,b"},
                     {"x-dup", "2"},
                     {"x-trace-only", "yes"}};
  EXPECT_EQ(traces, cfg.traces.headers);
  EXPECT_EQ(general, cfg.metrics.headers);
  EXPECT_EQ(general, cfg.logs.headers);

  // The four bad entries are reported once each, without their content.
  EXPECT_EQ(4u, cfg.warnings.size());
  for (const auto& w : cfg.warnings) {
    EXPECT_NE(std::string::npos, w.find("OTEL_EXPORTER_OTLP_HEADERS")) << w;
    for (std::string secret : {"secret", "evil", "other", "zz"}) {
      EXPECT_EQ(std::string::npos, w.find(secret)) << w;
    }
  }
}

TEST(OtlpEnv, ReadsTimeoutProtocolAndCompressionSignalOwnFirst) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    Env env;
    milliseconds traces, metrics;
    OtlpProtocol tracesProtocol, metricsProtocol;
    OtlpCompression tracesCompression, metricsCompression;
    std::string warning;  // a variable named in a warning; "" when none expected
  };
  const auto pb = OtlpProtocol::HttpProtobuf, json = OtlpProtocol::HttpJson;
  const auto none = OtlpCompression::None, gzip = OtlpCompression::Gzip;
  const Case cases[] = {
      {"defaults", {}, milliseconds(10000), milliseconds(10000), pb, pb, none, none, ""},
      {"general values",
       {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}},
       milliseconds(2500),
       milliseconds(2500),
       json,
       json,
       gzip,
       gzip,
       ""},
      {"signal's own values win",
       {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
        {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"},
        {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "GZIP"}},
       milliseconds(700),
       milliseconds(2500),
       pb,
       json,
       none,
       gzip,
       ""},
      {"invalid timeout falls back to the default",
       {{"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"}},
       milliseconds(10000),
       milliseconds(10000),
       pb,
       pb,
       none,
       none,
       "OTEL_EXPORTER_OTLP_TIMEOUT"},
      {"invalid own timeout falls back to the general one",
       {{"OTEL_EXPORTER_OTLP_TIMEOUT", "3000"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "-5"}},
       milliseconds(3000),
       milliseconds(3000),
       pb,
       pb,
       none,
       none,
       "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"},
      {"zero timeout",
       {{"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "0"}},
       milliseconds(10000),
       milliseconds(10000),
       pb,
       pb,
       none,
       none,
       "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT"},
      {"grpc is served as http/protobuf",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"}},
       milliseconds(10000),
       milliseconds(10000),
       pb,
       json,
       none,
       none,
       "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL"},
      {"unknown protocol ignored",
       {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/xml"}},
       milliseconds(10000),
       milliseconds(10000),
       pb,
       pb,
       none,
       none,
       "OTEL_EXPORTER_OTLP_PROTOCOL"},
      {"unknown compression ignored",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
        {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "br"}},
       milliseconds(10000),
       milliseconds(10000),
       pb,
       pb,
       gzip,
       gzip,
       "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION"},
  };
  for (const auto& c : cases) {
    auto cfg = readWith(c.env);
    EXPECT_EQ(c.traces, cfg.traces.timeout) << c.name;
    EXPECT_EQ(c.metrics, cfg.metrics.timeout) << c.name;
    EXPECT_EQ(c.metrics, cfg.logs.timeout) << c.name;
    EXPECT_EQ(c.tracesProtocol, cfg.traces.protocol) << c.name;
    EXPECT_EQ(c.metricsProtocol, cfg.metrics.protocol) << c.name;
    EXPECT_EQ(c.tracesCompression, cfg.traces.compression) << c.name;
    EXPECT_EQ(c.metricsCompression, cfg.metrics.compression) << c.name;
    if (c.warning.empty()) {
      EXPECT_TRUE(cfg.warnings.empty()) << c.name << ": " << cfg.warnings.front();
    } else {
      EXPECT_TRUE(anyWarningMentions(cfg, c.warning + ":")) << c.name;
    }
  }
}

TEST(OtlpEnv, BuildsResourceServiceNameFirstThenAttributesThenSdk) {
  const EnvPairs sdk = {{"telemetry.sdk.name", "evenko"},
                        {"telemetry.sdk.language", "cpp"},
                        {"telemetry.sdk.version", "1.2.3"}};
  auto with = [&sdk](EnvPairs head) {
    head.insert(head.end(), sdk.begin(), sdk.end());
    return head;
  };
  struct Case {
    std::string name;
    Env env;
    EnvPairs want;
  };
  const Case cases[] = {
      {"nothing set", {}, with({{"service.name", "unknown_service:evenko"}})},
      {"service name variable",
       {{"OTEL_SERVICE_NAME", "evenko-venue"}},
       with({{"service.name", "evenko-venue"}})},
      {"service name attribute",
       {{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod,service.name=from-attrs"}},
       with({{"service.name", "from-attrs"}, {"deployment.environment", "prod"}})},
      {"variable wins over attribute",
       {{"OTEL_SERVICE_NAME", "evenko-venue"},
        {"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs,host.name=box"}},
       with({{"service.name", "evenko-venue"}, {"host.name", "box"}})},
      {"decoded, trimmed, bad entries skipped",
       {{"OTEL_RESOURCE_ATTRIBUTES",
         " team = a%20b%2Cc , broken,bad=%g1, =x,region=eu%2Dwest,team=second"}},
       with({{"service.name", "unknown_service:evenko"},
             {"team", "second"},
             {"region", "eu-west"}})},
      {"environment may restate the sdk",
       {{"OTEL_RESOURCE_ATTRIBUTES", "telemetry.sdk.language=c++"}},
       {{"service.name", "unknown_service:evenko"},
        {"telemetry.sdk.language", "c++"},
        {"telemetry.sdk.name", "evenko"},
        {"telemetry.sdk.version", "1.2.3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, readWith(c.env).resource) << c.name;
  auto skipped = readWith(cases[4].env);
  EXPECT_EQ(3u, skipped.warnings.size());
  EXPECT_TRUE(anyWarningMentions(skipped, "OTEL_RESOURCE_ATTRIBUTES"));
}

}  // namespace
}  // namespace evenko::telemetry
