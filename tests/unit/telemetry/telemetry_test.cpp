#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "log/log.hpp"

namespace evenko::telemetry {
namespace {

namespace bj = boost::json;

// Collects log records while it lives; restores the endpoint variable afterwards.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv(kVar)) saved_ = v;
    log::setTestSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      records_.push_back(bj::parse(line).as_object());
    });
  }
  void TearDown() override {
    log::setTestSink({});
    if (saved_) {
      ::setenv(kVar, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }

  std::vector<bj::object> records() {
    std::lock_guard l(mu_);
    return records_;
  }

  static constexpr const char* kVar = "OTEL_EXPORTER_OTLP_ENDPOINT";
  std::optional<std::string> saved_;
  std::mutex mu_;
  std::vector<bj::object> records_;
};

TEST_F(TelemetryTest, SetupWithoutExportLogsOnceAndShutsDownTwiceHarmlessly) {
  struct Case {
    const char* name;
    const char* endpoint;  // null: unset
    std::string wantLevel, wantMsg;
  };
  const Case cases[] = {
      {"unset", nullptr, "INFO",
       "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup"},
      {"empty", "", "INFO", "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping OpenTelemetry setup"},
  };
  for (const auto& c : cases) {
    if (c.endpoint) {
      ::setenv(kVar, c.endpoint, 1);
    } else {
      ::unsetenv(kVar);
    }
    std::size_t before = records().size();
    auto [shutdown, status] = SetupOTelSDK(Context::background());
    ASSERT_TRUE(status.has_value()) << c.name;
    auto all = records();
    ASSERT_EQ(before + 1, all.size()) << c.name;
    EXPECT_EQ(c.wantLevel, all.back()["level"].as_string()) << c.name;
    EXPECT_EQ(c.wantMsg, all.back()["msg"].as_string()) << c.name;
    EXPECT_FALSE(enabled()) << c.name;
    EXPECT_TRUE(shutdown(Context::background()).has_value()) << c.name;
    EXPECT_TRUE(shutdown(Context::background()).has_value()) << c.name;
  }
}

TEST_F(TelemetryTest, SpansWithoutExportCarryNoIdentity) {
  Span span = startSpan(Context::background(), "job execution", {{"job.name", "x"}});
  EXPECT_FALSE(span.context().span().valid());
  log::info(span.context(), "inside");
  EXPECT_FALSE(records().back().contains("trace_id"));
}

}  // namespace
}  // namespace evenko::telemetry
