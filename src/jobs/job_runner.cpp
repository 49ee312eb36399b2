/*
 * Repeats each registered job on its own thread until it is told to end. Start gives a job a
 * Signal and a thread in runLoop, which alternates runOnce with waitForTick and erases its own
 * running_ entry on the way out. Close and the context's cancellation both set that Signal, which
 * interrupts the wait between runs. mu_ guards the shared containers and is not held while a job
 * runs or a thread is joined.
 */
#include "jobs/job_runner.hpp"

#include <execinfo.h>

#include <condition_variable>
#include <exception>

#include "core/random.hpp"
#include "core/timefmt.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::jobs {

namespace bj = boost::json;
using std::chrono::nanoseconds;

struct Service::Job {
  JobId id;
  std::string name;
  nanoseconds interval;
  nanoseconds timeout;
  JobFn fn;
};

// Wakes a waiting job loop: the stop signal of Close or the runner context's cancellation.
class Service::Signal {
 public:
  void stop() { set(stopped_); }
  void cancel() { set(canceled_); }

  // Waits until `until` (tick), a stop or a cancellation, whichever comes first.
  Wake waitUntil(Clock::time_point until) {
    std::unique_lock l(mu_);
    // The predicate is checked before sleeping, so a signal set earlier still counts. With both
    // flags set, stop wins.
    cv_.wait_until(l, until, [&] { return stopped_ || canceled_; });
    if (stopped_) return Wake::stop;
    if (canceled_) return Wake::cancel;
    return Wake::tick;
  }

 private:
  void set(bool& flag) {
    {
      // Changing the flag under mu_ keeps a waiter from missing the notification between its check
      // and its sleep.
      std::lock_guard l(mu_);
      flag = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;   // guarded by mu_
  bool canceled_ = false;  // guarded by mu_
};

namespace {

constexpr std::string_view kMeter = "evenko/jobs";

struct Instruments {
  telemetry::Int64Histogram duration{{std::string(kMeter), "job_duration", "ms", ""}};
  telemetry::Int64Counter runs{{std::string(kMeter), "job_runs", "1", ""}};
  telemetry::Int64Gauge running{{std::string(kMeter), "job_running", "", ""}};
  telemetry::Tracer tracer{"scheduler"};
};

const Instruments& instruments() {
  static const Instruments i;
  return i;
}

std::string_view statusOf(const Status& s) {
  if (s) return "ok";
  if (s.error().is(ErrCanceled)) return "canceled";
  if (s.error().is(ErrDeadlineExceeded)) return "timeout";
  return "error";
}

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, so a single free releases every string; on
  // failure it is null and the trace stays empty.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

// Call only from within a catch block: the bare throw rethrows the exception being handled, and
// with none it would terminate the process.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

JobOption WithTimeout(nanoseconds timeout) {
  return [timeout](JobSettings& s) { s.timeout = timeout; };
}

Service::Service(Context ctx)
    : ctx_(std::move(ctx)), l_(log::defaultLogger().with({{"system", "scheduler"}})) {}

Service::~Service() { Close(); }

JobId Service::registerJob(bool enabled, std::string name, nanoseconds interval, JobFn fn,
                           std::vector<JobOption> options) {
  if (!enabled) return JobId{};
  JobSettings settings;
  for (const auto& apply : options) apply(settings);
  auto job = std::make_shared<Job>(
      Job{random::uuid4(), std::move(name), interval, settings.timeout, std::move(fn)});
  std::lock_guard l(mu_);
  jobs_.emplace(job->id, job);
  return job->id;
}

void Service::Start() {
  std::lock_guard start(startMu_);
  std::lock_guard l(mu_);
  for (const auto& [id, job] : jobs_) {
    Attrs who{{"job_name", bj::value(job->name)}, {"job_id", bj::value(random::uuidText(id))}};
    if (running_.contains(id)) {
      l_.warn(ctx_, "job already started, skipping", who);
      continue;
    }
    // The interval is also the divisor in waitForTick, so zero must not reach a loop.
    if (job->interval <= nanoseconds::zero()) {
      who.emplace_back("interval", formatDuration(job->interval));
      l_.error(ctx_, "job interval must be positive", who);
      continue;
    }
    auto signal = std::make_shared<Signal>();
    // mu_ is held until Start returns, so even a loop that ends quickly erases this entry after it
    // was added.
    running_.emplace(id, signal);
    threads_.emplace_back([this, job, signal] { runLoop(job, signal); });
  }
}

void Service::Close() {
  std::vector<std::shared_ptr<Signal>> signals;
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, signal] : running_) signals.push_back(signal);
    // Taken out under the lock but joined without it: each loop locks mu_ to erase its running_
    // entry, so joining with mu_ held would deadlock. A later Close finds these threads gone and
    // does not join them twice.
    threads.swap(threads_);
  }
  for (const auto& signal : signals) signal->stop();
  for (auto& t : threads) t.join();
}

void Service::runLoop(const std::shared_ptr<const Job>& job,
                      const std::shared_ptr<Signal>& signal) {
  const log::Logger l =
      l_.with({{"subsystem", "job"},
               {"job", bj::object{{"name", job->name}, {"id", random::uuidText(job->id)}}}});
  l.info(ctx_, "job started");
  CancelRegistration onCancel = ctx_.on_cancel([signal] { signal->cancel(); });

  // Set before the first run, so the time a run takes does not shift the schedule.
  auto next = Clock::now() + job->interval;
  for (;;) {
    Status result = runOnce(*job);
    if (result) {
      l.info(ctx_, "job done");
    } else if (!result.error().is(ErrCanceled)) {
      l.error(ctx_, "job failed", {{"error", log::errValue(result.error())}});
    }

    Wake wake = waitForTick(*signal, next, job->interval);
    if (wake == Wake::stop) {
      l.debug(ctx_, "job stopped");
      break;
    }
    if (wake == Wake::cancel) {
      l.debug(ctx_, "job canceled");
      break;
    }
  }

  onCancel = CancelRegistration();
  std::lock_guard lock(mu_);
  // From here Start may launch the job again; the finished thread stays in threads_ until Close
  // joins it.
  running_.erase(job->id);
}

// Waits for the tick at `next` and moves `next` to the first tick after now, so ticks
// missed during a long run are coalesced into the one that is due at once.
Service::Wake Service::waitForTick(Signal& signal, Clock::time_point& next, nanoseconds interval) {
  auto until = next;
  // An earlier context deadline cuts the wait short; the done() check below then tells it from a
  // real tick.
  if (auto deadline = ctx_.deadline(); deadline && *deadline < until) until = *deadline;
  Wake wake = signal.waitUntil(until);
  if (wake != Wake::tick) return wake;
  if (ctx_.done()) return Wake::cancel;  // the runner's deadline passed

  // With a 10 s interval and next at 10 s, a run ending at 34 s gives behind = 24 / 10 = 2 and
  // moves next to 40 s, so the ticks at 10, 20 and 30 s yield one run. On time, behind is 0 and
  // next moves by one interval.
  auto behind = (Clock::now() - next) / interval;
  next += (behind + 1) * interval;
  return Wake::tick;
}

// One run inside its shield: the span, the metrics, and containment of exceptions.
Status Service::runOnce(const Job& job) {
  const Instruments& m = instruments();
  const Attrs nameAttr{{"name", bj::value(job.name)}};
  auto [runCtx, cancelRun] = ctx_.with_timeout(job.timeout);
  telemetry::Span span =
      m.tracer.start(runCtx, "job execution", {{"job.name", bj::value(job.name)}});
  auto start = Clock::now();
  m.running.record(1, nameAttr);

  Status result;
  try {
    result = job.fn(span.context());
    std::string_view status = statusOf(result);
    if (!result) {
      span.recordError(result.error());
      span.setErrorStatus(status);
    }
    m.runs.add(1, {{"name", bj::value(job.name)}, {"status", bj::value(status)}});
    m.duration.record(millisSince(start), nameAttr);
  } catch (...) {
    l_.error(span.context(), "job panic",
             {{"error", bj::value(currentExceptionText())},
              {"stack", bj::value(stackTrace())},
              {"job", bj::value(job.name)}});
    m.runs.add(1, {{"name", bj::value(job.name)}, {"status", "panic"}});
    m.duration.record(millisSince(start), nameAttr);
    // An empty Status means success, so runLoop adds no "job failed" record to the "job panic"
    // one.
    result = {};
  }

  // Also reached after a caught exception, so the gauge returns to 0 and the span ends either way.
  m.running.record(0, nameAttr);
  span.end();
  cancelRun();
  return result;
}

}  // namespace evenko::jobs
