// A run shared by its waiters, on a thread of its own.

#include "core/shared_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace evenko::testing {
namespace {

using namespace std::chrono_literals;

// A run that holds until released (or cancelled) and counts its starts.
struct HeldRun {
  // Counted across runs, so a test can tell a shared run from a fresh one.
  std::atomic<int> starts{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;

  // The function keeps a pointer to this object, so a HeldRun is declared before the SharedRun
  // that uses it and is destroyed after it.
  SharedRun::RunFn fn() {
    return [this](const Context& ctx) -> Status {
      // A promise can be set only once, so a second start must not touch it.
      if (++starts == 1) began.set_value();
      // Waiting in steps of 1ms lets the run notice cancellation. Once released, the shared future
      // stays ready, so later runs finish at once.
      while (released.wait_for(1ms) != std::future_status::ready) {
        if (auto e = ctx.err()) return fail(*e);
      }
      return {};
    };
  }
};

// Holds what one waiter is told. Being told twice would throw, as the promise takes one value.
struct Outcome {
  std::promise<Status> p;
  std::future<Status> f = p.get_future();
  SharedRun::Done done() {
    return [this](Status st) { p.set_value(std::move(st)); };
  }
};

TEST(SharedRun, WaitersThatJoinARunGoingOnShareItsOutcome) {
  HeldRun held;
  SharedRun runs(Context::background(), held.fn());
  Outcome first, second, third;
  runs.join(std::nullopt, first.done());
  // The other waiters must join after the run has begun, or the test would not show that they
  // share one going on.
  held.began.get_future().wait();
  EXPECT_TRUE(runs.running());
  runs.join(Clock::now() + 1min, second.done());
  const auto third_ticket = runs.join(std::nullopt, third.done());
  runs.withdraw(third_ticket);
  held.release.set_value();
  EXPECT_TRUE(first.f.get().has_value());
  EXPECT_TRUE(second.f.get().has_value());
  EXPECT_EQ(1, held.starts.load()) << "one run for every waiter";
  EXPECT_EQ(std::future_status::timeout, third.f.wait_for(50ms)) << "withdrawn: not told";

  Outcome later;
  runs.join(std::nullopt, later.done());
  EXPECT_TRUE(later.f.get().has_value());
  EXPECT_EQ(2, held.starts.load()) << "a waiter after the run starts the next";
}

TEST(SharedRun, ARunNobodyWaitsForIsCancelledAndANewcomerGetsAFreshOne) {
  HeldRun held;
  std::atomic<int> cancelled{0};
  auto fn = held.fn();
  SharedRun runs(Context::background(), [&](const Context& ctx) {
    Status st = fn(ctx);
    if (!st && st.error().is(ErrCanceled)) ++cancelled;
    return st;
  });
  Outcome gone;
  const auto ticket = runs.join(std::nullopt, gone.done());
  held.began.get_future().wait();
  runs.withdraw(ticket);
  Outcome newcomer;
  runs.join(std::nullopt, newcomer.done());
  // The release must wait for the second start. Were it given earlier, the first run could see it
  // before its cancellation and end well, leaving the cancelled count at 0.
  for (int i = 0; i < 10000 && held.starts < 2; ++i) std::this_thread::sleep_for(1ms);
  held.release.set_value();
  Status st = newcomer.f.get();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(1, cancelled.load());
  EXPECT_EQ(2, held.starts.load());
  EXPECT_EQ(std::future_status::timeout, gone.f.wait_for(0ms));
}

TEST(SharedRun, ABlockingWaitEndsWithItsContextAndCloseTellsTheRest) {
  HeldRun held;
  SharedRun runs(Context::background(), held.fn());
  auto [ctx, cancel] = Context::background().with_timeout(50ms);
  Status waited = runs.wait(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ("wait for the run: context deadline exceeded", waited.error().text());
  // The wait returns at its 50ms deadline, but the run ends on its own thread a little later, so
  // this polls for it.
  for (int i = 0; i < 10000 && runs.running(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(runs.running()) << "the run is cancelled";

  Outcome left;
  // The hold is never released in this test, so only close can end this run.
  runs.join(std::nullopt, left.done());
  runs.close();
  Status st = left.f.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCanceled));
  Outcome afterClose;
  // A join after close must still be answered, with a failure; otherwise get() would block for
  // good.
  runs.join(std::nullopt, afterClose.done());
  EXPECT_FALSE(afterClose.f.get().has_value());
}

}  // namespace
}  // namespace evenko::testing
