/*
 * Runs one function on a worker thread and hands each outcome to everyone waiting for it. join()
 * registers a callback and wakes loop(), which runs the function for as long as waiters come;
 * withdraw() cancels the run once its last waiter has left. mu_ guards the shared state and is
 * released while the function and the waiters' callbacks run, so they may call join() again.
 */
#include "core/shared_run.hpp"

#include <algorithm>
#include <vector>

namespace evenko {

SharedRun::SharedRun(Context parent, RunFn fn) : parent_(std::move(parent)), fn_(std::move(fn)) {}

SharedRun::~SharedRun() { close(); }

SharedRun::Ticket SharedRun::join(std::optional<Clock::time_point> deadline, Done done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    done(fail(wrap(Error::of(ErrCanceled), "closed")));
    return 0;
  }
  const Ticket ticket = next_++;
  // A run cancelled for want of waiters does not answer newcomers: they get the next one.
  (abandoned_ ? later_ : waiters_).emplace(ticket, Waiter{deadline, std::move(done)});
  // The thread starts with the first waiter and then serves all later runs.
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_all();
  return ticket;
}

void SharedRun::withdraw(Ticket ticket) {
  CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    // A ticket in later_ has no part in the current run, and one already answered is in neither
    // map.
    if (later_.erase(ticket) > 0 || waiters_.erase(ticket) == 0) return;
    if (!waiters_.empty() || !running_ || abandoned_) return;
    abandoned_ = true;
    cancel = cancelRun_;
  }
  cancel();  // outside the lock: cancellation callbacks run here
}

Status SharedRun::wait(const Context& ctx) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> status;
  };
  // Shared with the callbacks, because the worker may deliver the outcome after this call has
  // given up and returned.
  auto outcome = std::make_shared<Outcome>();
  const Ticket ticket = join(ctx.deadline(), [outcome](Status st) {
    std::lock_guard lock(outcome->mu);
    outcome->status = std::move(st);
    outcome->cv.notify_all();
  });
  auto stop = ctx.on_cancel([outcome] {
    // Taking the lock keeps the wake-up from falling between the waiter's check and its sleep.
    std::lock_guard lock(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  const auto over = [&] { return outcome->status.has_value() || ctx.done(); };
  if (auto deadline = ctx.deadline()) {
    outcome->cv.wait_until(lock, *deadline, over);
  } else {
    outcome->cv.wait(lock, over);
  }
  if (outcome->status) return std::move(*outcome->status);
  lock.unlock();
  withdraw(ticket);
  lock.lock();
  // The run may have ended between the wait and the withdrawal.
  if (outcome->status) return std::move(*outcome->status);
  // The timed wait can end before ctx reports an error of its own; then the deadline is the
  // reason.
  return fail(wrap(ctx.err().value_or(Error::of(ErrDeadlineExceeded)), "wait for the run"));
}

bool SharedRun::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void SharedRun::close() {
  CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (running_) cancel = cancelRun_;
    wake_.notify_all();
  }
  cancel();
  // The worker answers the last run's waiters before it exits. close() must not be called on that
  // thread, which would be joining itself.
  if (thread_.joinable()) thread_.join();
  std::map<Ticket, Waiter> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiters_);
    left.merge(later_);
  }
  for (auto& [ticket, w] : left) w.done(fail(wrap(Error::of(ErrCanceled), "closed")));
}

void SharedRun::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !waiters_.empty(); });
    if (closed_) return;
    // The latest deadline of the waiters; none when one of them has none.
    std::optional<Clock::time_point> deadline = Clock::time_point::min();
    // The run must serve its most patient waiter. The deadline is fixed here, so someone joining
    // later does not extend it.
    for (const auto& [ticket, w] : waiters_) {
      if (!w.deadline) {
        deadline.reset();
        break;
      }
      deadline = std::max(*deadline, *w.deadline);
    }
    auto [ctx, cancel] = deadline ? parent_.with_deadline(*deadline) : parent_.with_cancel();
    cancelRun_ = cancel;
    running_ = true;
    lock.unlock();
    Status outcome;
    // An exception leaving the thread would end the process, so it becomes a failed outcome.
    try {
      outcome = fn_(ctx);
    } catch (const std::exception& e) {
      outcome = failMsg(e.what());
    } catch (...) {
      outcome = failMsg("unknown exception");
    }
    lock.lock();
    running_ = false;
    abandoned_ = false;
    cancel();
    cancelRun_ = CancelFn();
    // Every waiter that joined while the run went on takes its outcome.
    std::map<Ticket, Waiter> done;
    done.swap(waiters_);
    // Those who came after the run was abandoned are now the waiters of the next one.
    waiters_.swap(later_);
    lock.unlock();
    for (auto& [ticket, w] : done) w.done(outcome);
    lock.lock();
  }
}

}  // namespace evenko
