#pragma once
// The periodic job runner. Jobs are registered during assembly, started together by
// Start and stopped by Close. Each started job gets a loop on a thread of its own: it
// runs the job at once, then at every tick of its interval, never overlapping itself;
// ticks missed during a long run are coalesced into one run that follows at once.
//
// Every run gets a context derived from the runner's context with the job's timeout, a
// span "job execution", and the metrics job_duration / job_runs / job_running. A run's
// outcome is logged ("job done", or "job failed" with the error; a cancellation is not
// logged). An exception escaping the job function is contained: it is logged as
// "job panic", counted with status "panic", and the schedule continues.
//
// A job with a non-positive interval has no schedule: Start logs
// "job interval must be positive" (ERROR) and does not start it.
//
// Thread-safe. Close (also run by the destructor) stops every loop and waits for them; a
// run in progress finishes first (its own timeout and the runner's context still apply).

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "log/log.hpp"

namespace evenko::jobs {

using JobId = std::array<unsigned char, 16>;  // a version 4 UUID; all zeros for "none"
using JobFn = std::function<Status(const Context&)>;

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(60);

struct JobSettings {
  std::chrono::nanoseconds timeout = kDefaultTimeout;
};
using JobOption = std::function<void(JobSettings&)>;

// Sets the time limit of each run, unchanged: zero means every run starts with an
// expired deadline.
JobOption WithTimeout(std::chrono::nanoseconds timeout);

class Service {
 public:
  // ctx is the parent of every run's context; cancelling it ends every loop.
  explicit Service(Context ctx);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers a job (nothing starts yet) and returns its new id. When `enabled` is false
  // nothing is registered and the zero id is returned. Options apply in order.
  template <class... Options>
  JobId TryRegisterJob(bool enabled, std::string name, std::chrono::nanoseconds interval, JobFn fn,
                       Options&&... options) {
    return registerJob(enabled, std::move(name), interval, std::move(fn),
                       {JobOption(std::forward<Options>(options))...});
  }

  // Starts a loop for every registered job that has none running; returns at once. A job
  // whose loop is running is skipped with "job already started, skipping" (WARN).
  void Start();
  // Stops every running loop and waits until all have ended.
  void Close();

 private:
  struct Job;
  class Signal;
  enum class Wake { tick, stop, cancel };

  JobId registerJob(bool enabled, std::string name, std::chrono::nanoseconds interval, JobFn fn,
                    std::vector<JobOption> options);
  void runLoop(const std::shared_ptr<const Job>& job, const std::shared_ptr<Signal>& signal);
  Wake waitForTick(Signal& signal, Clock::time_point& next, std::chrono::nanoseconds interval);
  Status runOnce(const Job& job);

  // Constant after construction.
  const Context ctx_;
  const log::Logger l_;

  std::mutex startMu_;  // makes Start one-at-a-time
  std::mutex mu_;
  std::map<JobId, std::shared_ptr<const Job>> jobs_;  // guarded by mu_
  std::map<JobId, std::shared_ptr<Signal>> running_;  // guarded by mu_; stop signals
  std::vector<std::thread> threads_;                  // guarded by mu_; joined by Close
};

}  // namespace evenko::jobs
