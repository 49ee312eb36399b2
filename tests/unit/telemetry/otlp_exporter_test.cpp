#include "telemetry/otlp_exporter.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/otlp_receiver.hpp"
#include "telemetry/batch_queue.hpp"

namespace evenko::telemetry {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using namespace ::evenko::otlptest;

OtlpRetryPolicy quickRetries() {
  OtlpRetryPolicy p;
  p.initialBackoff = std::chrono::milliseconds(10);
  p.maxBackoff = std::chrono::milliseconds(40);
  return p;
}

// A retry policy whose back-off alone never allows a second attempt within a test.
OtlpRetryPolicy endlessBackoff() {
  OtlpRetryPolicy p;
  p.initialBackoff = std::chrono::hours(1);
  p.maxBackoff = std::chrono::hours(1);
  return p;
}

Clock::time_point farDeadline() { return Clock::now() + kPatience; }

struct DeliveryCase {
  OtlpProtocol protocol;
  OtlpCompression compression;
  std::string path;
  std::string contentType;
};

TEST(OtlpExporterTest, BodyArrivesWithPathContentTypeHeadersAndEncoding) {
  const std::vector<DeliveryCase> cases = {
      {OtlpProtocol::HttpProtobuf, OtlpCompression::None, "/v1/traces", "application/x-protobuf"},
      {OtlpProtocol::HttpProtobuf, OtlpCompression::Gzip, "/v1/metrics", "application/x-protobuf"},
      {OtlpProtocol::HttpJson, OtlpCompression::None, "/v1/logs", "application/json"},
      {OtlpProtocol::HttpJson, OtlpCompression::Gzip, "/custom/path", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OtlpReceiver receiver;
    OtlpSignalConfig cfg;
    cfg.endpoint = receiver.url(c.path);
    cfg.headers = {{"Authorization", "Bearer s3cret"}, {"X-Tenant", "evenko-1"}};
    cfg.protocol = c.protocol;
    cfg.compression = c.compression;
    OtlpHttpExporter exporter(cfg, quickRetries());
    std::string body = "payload \x01\x02 with bytes " + std::string(2000, 'z');
    auto st = exporter.exportBody(body, farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    auto seen = receiver.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.path);
    EXPECT_EQ(seen[0].header("content-type"), c.contentType);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer s3cret");
    EXPECT_EQ(seen[0].header("x-tenant"), "evenko-1");
    if (c.compression == OtlpCompression::Gzip) {
      EXPECT_EQ(seen[0].header("content-encoding"), "gzip");
      EXPECT_EQ(gunzip(seen[0].body), body);
    } else {
      EXPECT_EQ(seen[0].header("content-encoding"), "");
      EXPECT_EQ(seen[0].body, body);
    }
  }
}

TEST(OtlpExporterTest, RetryableStatusesAreRetriedUntilSuccess) {
  for (int status : {429, 502, 503, 504}) {
    SCOPED_TRACE(status);
    OtlpReceiver receiver({{status, ""}, {status, ""}});
    OtlpSignalConfig cfg;
    cfg.endpoint = receiver.url("/v1/traces");
    OtlpHttpExporter exporter(cfg, quickRetries());
    auto st = exporter.exportBody("abc", farDeadline());
    ASSERT_TRUE(st) << st.error().text();
    auto seen = receiver.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) EXPECT_EQ(r.body, "abc");
  }
}

TEST(OtlpExporterTest, NonRetryableStatusFailsAtOnce) {
  for (int status : {400, 401, 403, 404, 413, 500, 501}) {
    SCOPED_TRACE(status);
    OtlpReceiver receiver({{status, ""}});
    OtlpSignalConfig cfg;
    cfg.endpoint = receiver.url("/v1/traces");
    OtlpHttpExporter exporter(cfg, quickRetries());
    auto st = exporter.exportBody("abc", farDeadline());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(std::to_string(status)), std::string::npos)
        << st.error().text();
    EXPECT_EQ(receiver.requests().size(), 1u);
  }
}

TEST(OtlpExporterTest, RetryAfterIsHonoured) {
  // The back-off alone would not allow a second attempt before the deadline, so a second
  // attempt shows the answer's Retry-After was used.
  OtlpReceiver receiver({{503, "1"}});
  OtlpSignalConfig cfg;
  cfg.endpoint = receiver.url("/v1/logs");
  OtlpHttpExporter exporter(cfg, endlessBackoff());
  auto st = exporter.exportBody("abc", farDeadline());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(receiver.requests().size(), 2u);
}

TEST(OtlpExporterTest, RetryAfterBeyondTheDeadlineFailsWithoutWaiting) {
  OtlpReceiver receiver({{429, "3600"}});
  OtlpSignalConfig cfg;
  cfg.endpoint = receiver.url("/v1/logs");
  OtlpRetryPolicy policy = quickRetries();
  policy.maxRetryAfter = std::chrono::hours(2);
  OtlpHttpExporter exporter(cfg, policy);
  auto st = exporter.exportBody("abc", farDeadline());
  ASSERT_FALSE(st);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(OtlpExporterTest, DeadEndpointFailsByTheDeadline) {
  OtlpSignalConfig cfg;
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(deadPort()) + "/v1/traces";
  cfg.timeout = std::chrono::milliseconds(500);
  OtlpHttpExporter exporter(cfg, quickRetries());
  auto st = exporter.exportBody("abc", Clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text().empty());
}

TEST(OtlpExporterTest, ShutdownInterruptsBackoffAndFailsLaterExports) {
  OtlpReceiver receiver({{503, ""}, {503, ""}});
  OtlpSignalConfig cfg;
  cfg.endpoint = receiver.url("/v1/traces");
  OtlpHttpExporter exporter(cfg, endlessBackoff());
  auto pending = std::async(std::launch::async, [&] {
    return exporter.exportBody("abc", Clock::now() + std::chrono::hours(2));
  });
  ASSERT_TRUE(receiver.waitForRequests(1));
  exporter.shutdown();
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(exporter.exportBody("abc", farDeadline()));
  exporter.shutdown();  // a second call does nothing
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// Collects the batches a queue hands over; can hold the export until released.
class BatchRecorder {
 public:
  Status take(std::vector<int> batch) {
    std::unique_lock lk(mu_);
    batches_.push_back(std::move(batch));
    cv_.notify_all();
    cv_.wait_for(lk, kPatience, [this] { return !held_; });
    return {};
  }
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool waitForBatches(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return batches_.size() >= n; });
  }
  std::vector<std::vector<int>> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::vector<int> allItems() {
    std::vector<int> all;
    for (const auto& b : batches()) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  BatchQueue<int>::ExportFn fn() {
    return [this](std::vector<int> batch, Clock::time_point) { return take(std::move(batch)); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::vector<int>> batches_;
};

BatchQueueOptions queueOptions(std::size_t maxQueue, std::size_t maxBatch,
                               std::chrono::milliseconds interval) {
  BatchQueueOptions o;
  o.maxQueue = maxQueue;
  o.maxBatch = maxBatch;
  o.interval = interval;
  return o;
}

TEST(BatchQueueTest, ExportsWhenTheBatchIsFull) {
  BatchRecorder rec;
  BatchQueue<int> q(queueOptions(100, 3, std::chrono::hours(1)), rec.fn());
  for (int i = 1; i <= 7; ++i) EXPECT_TRUE(q.offer(i));
  ASSERT_TRUE(rec.waitForBatches(2));
  auto batches = rec.batches();
  EXPECT_EQ(batches[0], (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batches[1], (std::vector<int>{4, 5, 6}));
  ASSERT_TRUE(q.shutdown(farDeadline()));
  EXPECT_EQ(rec.allItems(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(BatchQueueTest, ExportsWhenTheIntervalHasPassed) {
  BatchRecorder rec;
  BatchQueue<int> q(queueOptions(100, 50, std::chrono::milliseconds(20)), rec.fn());
  EXPECT_TRUE(q.offer(42));
  ASSERT_TRUE(rec.waitForBatches(1));
  EXPECT_EQ(rec.batches()[0], (std::vector<int>{42}));
  EXPECT_TRUE(q.offer(43));
  ASSERT_TRUE(rec.waitForBatches(2));
  EXPECT_EQ(rec.batches()[1], (std::vector<int>{43}));
  ASSERT_TRUE(q.shutdown(farDeadline()));
}

TEST(BatchQueueTest, OfferNeverBlocksWhileTheExportIsStuck) {
  BatchRecorder rec;
  rec.hold();
  BatchQueue<int> q(queueOptions(4, 2, std::chrono::hours(1)), rec.fn());
  EXPECT_TRUE(q.offer(1));
  EXPECT_TRUE(q.offer(2));
  ASSERT_TRUE(rec.waitForBatches(1));  // the worker is now inside a held export
  for (int i = 3; i <= 6; ++i) EXPECT_TRUE(q.offer(i));
  const std::vector<int> refused = {7, 8, 9};
  for (int i : refused) EXPECT_FALSE(q.offer(i));
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_EQ(q.takeDroppedSinceLastReport(), 3u);
  EXPECT_EQ(q.takeDroppedSinceLastReport(), 0u);
  rec.release();
  ASSERT_TRUE(q.shutdown(farDeadline()));
  EXPECT_EQ(rec.allItems(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(q.dropped(), 3u);
}

TEST(BatchQueueTest, ShutdownFlushesWhatIsLeftAndOnlyOnce) {
  BatchRecorder rec;
  BatchQueue<int> q(queueOptions(100, 4, std::chrono::hours(1)), rec.fn());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.offer(i));
  ASSERT_TRUE(q.shutdown(farDeadline()));
  EXPECT_EQ(rec.allItems(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(q.offer(4));
  EXPECT_TRUE(q.shutdown(farDeadline()));
  EXPECT_EQ(rec.batches().size(), 1u);
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(BatchQueueTest, ExportsThroughTheHttpExporter) {
  OtlpReceiver receiver({{503, ""}});
  OtlpSignalConfig cfg;
  cfg.endpoint = receiver.url("/v1/traces");
  OtlpHttpExporter exporter(cfg, quickRetries());
  BatchQueue<std::string> q(BatchQueueOptions{100, 2, std::chrono::hours(1), std::chrono::seconds(20)},
                            [&](std::vector<std::string> batch, Clock::time_point deadline) {
                              std::string body;
                              for (const auto& s : batch) body += s;
                              return exporter.exportBody(std::move(body), deadline);
                            });
  EXPECT_TRUE(q.offer("a"));
  EXPECT_TRUE(q.offer("b"));
  EXPECT_TRUE(q.offer("c"));
  ASSERT_TRUE(q.shutdown(farDeadline()));
  exporter.shutdown();
  auto seen = receiver.requests();
  ASSERT_EQ(seen.size(), 3u);  // "ab" refused once, then "ab", then "c"
  EXPECT_EQ(seen[0].body, "ab");
  EXPECT_EQ(seen[1].body, "ab");
  EXPECT_EQ(seen[2].body, "c");
}

}  // namespace
}  // namespace evenko::telemetry
