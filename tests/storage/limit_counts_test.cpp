// The per-client limits' counts in PostgreSQL: windows aligned on the database's clock,
// counting up to the limit in one step (also when many count at once), giving back, and
// the purge of ended windows.

#include "storage/limit_counts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "storage/harness.hpp"
#include "storage/pg_pool.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;

// The database's clock in milliseconds since the epoch.
constexpr std::string_view kDbNow =
    "CAST(floor(EXTRACT(EPOCH FROM clock_timestamp()) * 1000) AS BIGINT)";

class LimitCountsPg : public EngineTest {
 protected:
  std::int64_t events(std::string_view key) {
    return queryInt("SELECT COALESCE(SUM(events), -1) FROM rate_limit_counts WHERE key = ?", {key});
  }
};

TEST_P(LimitCountsPg, CountsUpToTheLimitInAWindowAlignedOnTheDatabaseClockAndGivesBack) {
  ASSERT_TRUE(migrate());
  storage::LimitCounts counts(db());
  for (int i = 0; i < 3; ++i) {
    auto t = counts.take(ctx(), "logins:1.2.3.4", 3, 1h);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(t->counted) << "event " << i;
    EXPECT_GT(t->left, 0ns);
    EXPECT_LE(t->left, 1h);
  }
  auto full = counts.take(ctx(), "logins:1.2.3.4", 3, 1h);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_FALSE(full->counted);
  EXPECT_GT(full->left, 0ns);
  EXPECT_LE(full->left, 1h);
  // The refused event is not counted; the window opened with the first event on the
  // database's clock, and its time left is what remains of it there.
  EXPECT_EQ(3, events("logins:1.2.3.4"));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM rate_limit_counts WHERE window_end = window_start "
                        "+ 3600000 AND window_start <= " +
                        std::string(kDbNow)));
  const auto leftThere = std::chrono::milliseconds(
      queryInt("SELECT window_end - " + std::string(kDbNow) + " FROM rate_limit_counts"));
  EXPECT_LE(leftThere, full->left);

  // One given back frees one place; another key has its own count.
  ASSERT_TRUE(counts.giveBack(ctx(), "logins:1.2.3.4"));
  EXPECT_EQ(2, events("logins:1.2.3.4"));
  auto again = counts.take(ctx(), "logins:1.2.3.4", 3, 1h);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->counted);
  auto other = counts.take(ctx(), "logins:5.6.7.8", 3, 1h);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->counted);
  EXPECT_EQ(1, events("logins:5.6.7.8"));
  // Giving back what was never counted changes nothing and never goes below zero.
  ASSERT_TRUE(counts.giveBack(ctx(), "logins:9.9.9.9"));
  EXPECT_EQ(-1, events("logins:9.9.9.9"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(counts.giveBack(ctx(), "logins:5.6.7.8"));
  EXPECT_EQ(0, events("logins:5.6.7.8"));
}

TEST_P(LimitCountsPg, AnEndedWindowGivesWayToANewOneAndIsPurged) {
  ASSERT_TRUE(migrate());
  storage::LimitCounts counts(db(), 0s);  // purges at every take
  auto first = counts.take(ctx(), "verify:a@example.org", 1, 100ms);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->counted);
  EXPECT_LE(first->left, 100ms);
  // Counted again once the database's clock has passed into the next window.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  bool counted = false;
  while (!counted && std::chrono::steady_clock::now() < giveUp) {
    auto t = counts.take(ctx(), "verify:a@example.org", 1, 100ms);
    ASSERT_TRUE(t) << t.error().text();
    counted = t->counted;
  }
  ASSERT_TRUE(counted);
  // The key's row now holds the new window's one event.
  EXPECT_EQ(1, events("verify:a@example.org"));
  // Another key's ended window goes with the purge that the next take runs.
  ASSERT_TRUE(counts.take(ctx(), "verify:b@example.org", 1, 1ms));
  while (queryInt("SELECT COUNT(*) FROM rate_limit_counts WHERE key = 'verify:b@example.org' AND "
                  "window_end > " +
                  std::string(kDbNow)) > 0 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(counts.take(ctx(), "verify:c@example.org", 1, 1h));
  EXPECT_EQ(-1, events("verify:b@example.org")) << "an ended window is purged";
  EXPECT_EQ(1, events("verify:c@example.org")) << "an open one stays";
  auto purged = counts.purge(ctx());
  ASSERT_TRUE(purged) << purged.error().text();
  EXPECT_EQ(1, events("verify:c@example.org"));
}

TEST_P(LimitCountsPg, OfManyAtOnceAtMostTheLimitAreCounted) {
  ASSERT_TRUE(migrate());
  auto pool = storage::PostgresConnect(ctx(), dsn(), 10);
  ASSERT_TRUE(pool) << pool.error().text();
  storage::LimitCounts counts(**pool);
  constexpr int kAtOnce = 30;
  std::atomic<int> counted{0}, refused{0}, failed{0};
  {
    std::latch start(kAtOnce);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&] {
        start.arrive_and_wait();
        auto t = counts.take(ctx(), "logins:10.0.0.1", 10, 1h);
        if (!t)
          ++failed;
        else if (t->counted)
          ++counted;
        else
          ++refused;
      });
    }
  }
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(10, counted.load());
  EXPECT_EQ(20, refused.load());
  EXPECT_EQ(10, events("logins:10.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Engines, LimitCountsPg, testing::Values(storage::Engine::Postgres),
                         engineName);

}  // namespace
}  // namespace evenko::storage_test
