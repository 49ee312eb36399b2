/*
 * Checks how events are counted per key in fixed windows, and which address of a request is taken
 * as its client. A limiter keeps its counts in memory or, when given a store, leaves counting to
 * it under a prefixed key. The memory tests pass their own times, so nothing sleeps and window
 * ends are exact. A recording store shows what the limiter asks for and lets a test choose the
 * answer.
 */
#include "http/rate_limit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace evenko::http {
namespace {

using namespace std::chrono_literals;

// refused() only asks, count() only records, and take() does both in one step. The first and last
// return the time left when the limit is reached, and nothing otherwise.
TEST(RateLimiter, RefusesAtTheLimitUntilTheWindowEnds) {
  RateLimiter l(3, 60s);
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(l.refused("a", t0 + std::chrono::seconds(i))) << i;
    l.count("a", t0 + std::chrono::seconds(i));
  }
  // Events at 0, 1 and 2 seconds fill the limit of 3. The window runs from the first of them, so
  // at 10 seconds 60 - 10 = 50 remain.
  auto wait = l.refused("a", t0 + 10s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(50s, *wait) << "the window opened with the first event";
  EXPECT_FALSE(l.refused("b", t0 + 10s)) << "keys count apart";
  // The end is exclusive: at exactly 60 seconds the old window no longer counts. Asking does not
  // use up a place either, as three takes still succeed after this.
  EXPECT_FALSE(l.refused("a", t0 + 60s)) << "a new window";
  EXPECT_FALSE(l.take("a", t0 + 60s));
  EXPECT_FALSE(l.take("a", t0 + 61s));
  EXPECT_FALSE(l.take("a", t0 + 62s));
  EXPECT_TRUE(l.take("a", t0 + 63s)) << "take refuses without counting";
}

TEST(RateLimiter, AGivenBackEventFreesItsPlaceInItsOwnWindowOnly) {
  RateLimiter l(2, 60s);
  const auto t0 = Clock::now();
  EXPECT_FALSE(l.take("a", t0));
  EXPECT_FALSE(l.take("a", t0 + 1s));
  EXPECT_TRUE(l.take("a", t0 + 2s));
  // The refused take before this was not counted, so the count falls from 2 to 1 and exactly one
  // more take fits.
  l.giveBack("a", t0 + 3s);
  EXPECT_FALSE(l.take("a", t0 + 4s)) << "the place given back is taken again";
  EXPECT_TRUE(l.take("a", t0 + 5s));
  l.giveBack("a", t0 + 60s);  // the window has ended: nothing to give back
  l.giveBack("b", t0 + 5s);   // never counted
  EXPECT_FALSE(l.take("a", t0 + 60s));
  EXPECT_FALSE(l.take("b", t0 + 60s));
}

TEST(RateLimiter, KeepsAtMostItsKeysDroppingEndedWindowsFirst) {
  // One event per window and at most 3 keys. With a limit of 1, refused() also tells whether a key
  // is still held.
  RateLimiter l(1, 60s, 3);
  const auto t0 = Clock::now();
  l.count("old", t0);
  l.count("a", t0 + 50s);
  l.count("b", t0 + 55s);
  l.count("c", t0 + 70s);  // "old" has ended: it makes room
  EXPECT_EQ(3u, l.keys());
  EXPECT_TRUE(l.refused("a", t0 + 70s));
  EXPECT_TRUE(l.refused("b", t0 + 70s));
  l.count("d", t0 + 71s);  // none has ended: the oldest ("a") goes
  EXPECT_EQ(3u, l.keys());
  // Dropping a key forgets its count, so "a" may go on before its window would have ended at 110
  // seconds. That is the price of bounded memory.
  EXPECT_FALSE(l.refused("a", t0 + 71s));
  EXPECT_TRUE(l.refused("d", t0 + 71s));
  for (int i = 0; i < 10000; ++i) l.count("k" + std::to_string(i), t0 + 72s);
  EXPECT_EQ(3u, l.keys()) << "a flood of new keys stays within the bound";
}

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> forwarded;  // X-Forwarded-For headers
    std::vector<std::string> trusted;
    std::string want;
  };
  const Case cases[] = {
      {"direct client", "10.0.0.7:5000", {}, {}, "10.0.0.7"},
      {"header from an untrusted peer is ignored", "10.0.0.7:5000", {"1.2.3.4"}, {}, "10.0.0.7"},
      {"IPv6 peer", "[::1]:5000", {}, {}, "::1"},
      {"behind a trusted proxy", "127.0.0.1:5000", {"1.2.3.4"}, {"127.0.0.1"}, "1.2.3.4"},
      {"a client's own entry on the left is not believed", "127.0.0.1:5000",
       {"6.6.6.6, 1.2.3.4"}, {"127.0.0.1"}, "1.2.3.4"},
      {"two trusted proxies", "127.0.0.1:5000", {"1.2.3.4, 10.0.0.2"},
       {"127.0.0.1", "10.0.0.2"}, "1.2.3.4"},
      {"several headers read in order", "127.0.0.1:5000", {"1.2.3.4", "10.0.0.2"},
       {"127.0.0.1", "10.0.0.2"}, "1.2.3.4"},
      {"trusted proxy without the header", "127.0.0.1:5000", {}, {"127.0.0.1"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    RawRequest raw;
    raw.method_string("GET");
    raw.target("/");
    // insert keeps repeated headers apart and in order; set would leave only the last.
    for (const auto& h : c.forwarded) raw.insert("X-Forwarded-For", h);
    Request req(std::move(raw), c.peer);
    EXPECT_EQ(c.want, clientAddress(req, c.trusted)) << c.name;
  }
}

// A store shared by servers: what the limiter asks of it, and what it does with the answer.
class RecordingStore : public CounterStore {
 public:
  // Calls are recorded before the down check, so failed ones are listed too.
  std::vector<std::string> calls;
  bool down = false;
  Taken answer{.counted = true, .left = 42s};
  Result<Taken> take(const Context&, std::string_view key, int limit, Duration window) override {
    calls.push_back(fmt::format("take {} {} {}s", key, limit,
                                std::chrono::duration_cast<std::chrono::seconds>(window).count()));
    if (down) return fail(ErrDatabaseUnavailable);
    return answer;
  }
  Status giveBack(const Context&, std::string_view key) override {
    calls.push_back(fmt::format("give back {}", key));
    if (down) return fail(ErrDatabaseUnavailable);
    return {};
  }
};

TEST(RateLimiter, WithASharedStoreCountsThereUnderItsNameAndFailsWhenTheStoreFails) {
  RecordingStore store;
  // The limiter calls the store through this pointer, so the store must outlive it.
  RateLimiter l("failed_logins", 10, 60s, &store);
  const auto ctx = Context::background();
  auto counted = l.take(ctx, "1.2.3.4");
  // The answer has two layers: the outer one fails when the store fails, the inner one holds the
  // wait when the limit is reached. The outer must be checked before the inner is read.
  ASSERT_TRUE(counted);
  EXPECT_FALSE(*counted);
  store.answer = {.counted = false, .left = 42s};
  auto refused = l.take(ctx, "1.2.3.4");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(*refused);
  // The wait is the store's own figure, passed on unchanged.
  EXPECT_EQ(42s, **refused);
  l.giveBack(ctx, "1.2.3.4");
  EXPECT_EQ((std::vector<std::string>{"take failed_logins:1.2.3.4 10 60s",
                                      "take failed_logins:1.2.3.4 10 60s",
                                      "give back failed_logins:1.2.3.4"}),
            store.calls);
  EXPECT_EQ(0u, l.keys()) << "nothing counted in memory";

  // A store that cannot count fails the take: the request is not let through uncounted.
  store.down = true;
  auto failed = l.take(ctx, "1.2.3.4");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrDatabaseUnavailable)) << failed.error().text();
  l.giveBack(ctx, "1.2.3.4");  // logged, nothing more

  // Without a store the same calls count in memory.
  RateLimiter local("failed_logins", 1, 60s, nullptr);
  auto first = local.take(ctx, "1.2.3.4");
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = local.take(ctx, "1.2.3.4");
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  local.giveBack(ctx, "1.2.3.4");
  auto third = local.take(ctx, "1.2.3.4");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

}  // namespace
}  // namespace evenko::http
