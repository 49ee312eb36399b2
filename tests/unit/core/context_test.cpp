/*
 * Checks how contexts pass on cancellation, deadlines, attributes and values. The sleeps of an
 * hour can return in time only if they are interrupted, so a broken wake-up shows as a hanging
 * test.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace evenko {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::background().with_cancel();
  auto [child, childCancel] = parent.with_timeout(1h);
  int called = 0;
  auto reg = child.on_cancel([&] { ++called; });
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(child.sleep_for(1h));
  // Joining makes the callback's write to the plain int visible before it is read.
  t.join();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(ErrCanceled));
  EXPECT_EQ(1, called);
  cancel();  // idempotent
  EXPECT_EQ(1, called);
}

// A registration dropped while its callback runs on the cancelling thread waits for it,
// so what the callback touches is still there; a callback may drop its own registration.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::background().with_cancel();
  std::atomic<bool> entered{false}, finished{false};
  // The callback is held for 50ms after entered is set, so reset() below meets it still running;
  // finished can then be true only if reset() waited.
  auto reg = std::make_unique<CancelRegistration>(ctx.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::unique_ptr<CancelRegistration> self;
  // Waiting here would deadlock, as the callback would wait for itself.
  self = std::make_unique<CancelRegistration>(ctx.on_cancel([&] { self.reset(); }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
  EXPECT_EQ(nullptr, self);
}

TEST(Context, DeadlineEndsSleepAndReportsExceeded) {
  auto [c, cancel] = Context::background().with_timeout(10ms);
  EXPECT_FALSE(c.sleep_for(1h));
  EXPECT_TRUE(c.err()->is(ErrDeadlineExceeded));
  // A zero timeout has expired at once, without a sleep.
  auto [zero, z] = Context::background().with_timeout(0ns);
  EXPECT_TRUE(zero.done());
}

TEST(Context, AttributesAreAppendedWithoutTouchingSiblings) {
  auto base = Context::background().with_attrs({{"a", 1}});
  auto left = base.with_attrs({{"b", 2}});
  auto right = base.with_attrs({{"c", 3}});
  ASSERT_EQ(2u, left.attrs().size());
  EXPECT_EQ("a", left.attrs()[0].first);
  EXPECT_EQ("b", left.attrs()[1].first);
  ASSERT_EQ(2u, right.attrs().size());
  EXPECT_EQ("c", right.attrs()[1].first);
  // Values are looked up by the address of the key, so its content does not matter.
  static int key;
  auto withValue = right.with_value(&key, std::int64_t{7});
  ASSERT_NE(nullptr, withValue.with_attrs({}).value(&key));
  EXPECT_EQ(nullptr, left.value(&key));
}

}  // namespace
}  // namespace evenko
