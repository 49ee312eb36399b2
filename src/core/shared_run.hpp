#pragma once
// A run on demand, shared by everyone who asks for it while it goes on. The run goes on a
// thread of its own: whoever wants one joins as a waiter and is told the outcome by
// callback, so nobody has to hold a thread meanwhile. A waiter that joins while a run goes
// on gets that run's outcome instead of starting a second one; a run whose waiters have
// all withdrawn is cancelled. The run's deadline is the latest of its waiters' deadlines
// when it starts (none when one of them has none).
//
// Thread-safe. close (also run by the destructor) cancels the run going on, waits for it,
// and tells the waiters still there ErrCanceled.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko {

class SharedRun {
 public:
  using RunFn = std::function<Status(const Context&)>;
  using Done = std::function<void(Status)>;
  using Ticket = std::uint64_t;

  // Runs derive their context from parent (its attributes; its cancellation ends them).
  SharedRun(Context parent, RunFn fn);
  ~SharedRun();
  SharedRun(const SharedRun&) = delete;
  SharedRun& operator=(const SharedRun&) = delete;

  // Waits for the run going on, or starts one. done is called once with the outcome, on
  // the run's thread (at once, on this one, after close), unless the ticket is withdrawn
  // first.
  Ticket join(std::optional<Clock::time_point> deadline, Done done);
  // The waiter does not wait any more: its done is not called after this returns (unless
  // it is running on the run's thread right now). The last waiter of a run cancels it.
  void withdraw(Ticket ticket);
  // Joins and blocks until the outcome, or until ctx ends (then withdraws: "wait for the run: " and
  // ctx's error).
  Status wait(const Context& ctx);
  // Whether a run is going on.
  bool running() const;
  void close();

 private:
  struct Waiter {
    std::optional<Clock::time_point> deadline;
    Done done;
  };
  void loop();

  const Context parent_;
  const RunFn fn_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<Ticket, Waiter> waiters_;  // guarded by mu_: of the run going on, or the next
  std::map<Ticket, Waiter> later_;    // guarded by mu_: for the run after an abandoned one
  bool abandoned_ = false;            // guarded by mu_: the run going on was cancelled
  Ticket next_ = 1;                   // guarded by mu_
  bool running_ = false;              // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  CancelFn cancelRun_;                // guarded by mu_: of the run going on
  std::thread thread_;                // started by the first join
};

}  // namespace evenko
