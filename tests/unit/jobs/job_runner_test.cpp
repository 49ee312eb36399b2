/*
 * Checks the job runner from outside, through what its jobs do and what it logs and measures. The
 * fixture sends log lines and metric recordings into a Probe, and the recorded() job functions add
 * start and end times, so runner threads write to it while the test thread waits on a condition
 * variable. A typical test registers jobs, calls Start, waits for a run or message, calls Close
 * and then reads copies from the probe. Reading after Close matters where exact counts or the last
 * record are compared, since the loops could still add to them before.
 */
#include "jobs/job_runner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/random.hpp"
#include "log/log.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::jobs {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // generous bound for anything the tests wait for

// Everything a runner does that a test can observe: log records, metric recordings and
// the start/end times of job runs. Waiting is on a condition variable.
class Probe {
  // Changes the state under the lock and notifies after releasing it, so a woken waiter does not
  // run straight into a mutex that is still held.
  template <class F>
  void update(F f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }
  // The plain auto return type drops references, so callers receive a copy made under the lock and
  // can read it while jobs go on recording.
  template <class F>
  auto locked(F f) {
    std::lock_guard l(mu_);
    return f();
  }

 public:
  struct Metric {
    std::string instrument;
    std::int64_t value;
    Attrs attrs;
  };
  struct Run {
    // An end equal to a default time_point marks a run still in progress; waitForRuns relies on
    // this.
    Clock::time_point start, end;
  };

  void record(bj::object rec) {
    update([&] { records_.push_back(std::move(rec)); });
  }
  void metric(Metric m) {
    update([&] { metrics_.push_back(std::move(m)); });
  }
  void runStarted() {
    update([&] { runs_.push_back({Clock::now(), {}}); });
  }
  void runEnded() {
    // Closes the newest run, which is correct as long as the runs recorded in one probe do not
    // overlap.
    update([&] { runs_.back().end = Clock::now(); });
  }

  // Waits until pred (called under the lock) holds; false after kPatience.
  bool waitFor(const std::function<bool()>& pred) {
    // The predicate runs with mu_ held, so it must use countLocked and not count: the mutex is not
    // recursive, and locking it twice from one thread is undefined.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, pred);
  }
  bool waitForRuns(std::size_t n) {
    // The size test must come first to keep the index valid. waitForRuns(4) needs four entries and
    // an end time in runs_[3], so a fourth run that has just started is not enough.
    return waitFor([&] { return runs_.size() >= n && runs_[n - 1].end != Clock::time_point{}; });
  }
  bool waitForMsg(std::string_view msg, std::size_t n = 1) {
    return waitFor([&] { return countLocked(msg) >= n; });
  }

  std::vector<bj::object> records() {
    return locked([&] { return records_; });
  }
  std::vector<Metric> metrics() {
    return locked([&] { return metrics_; });
  }
  std::vector<Run> runs() {
    return locked([&] { return runs_; });
  }
  std::size_t count(std::string_view msg) {
    return locked([&] { return countLocked(msg); });
  }
  std::vector<std::string> messages() {
    return locked([&] {
      std::vector<std::string> out;
      for (const auto& r : records_) out.emplace_back(r.at("msg").as_string());
      return out;
    });
  }
  // The job_runs statuses recorded, in order.
  std::vector<std::string> statuses() {
    // Works on the copy returned by metrics(), so no lock is held while the attributes are
    // searched.
    std::vector<std::string> out;
    for (const auto& m : metrics()) {
      if (m.instrument != "job_runs") continue;
      for (const auto& [k, v] : m.attrs) {
        if (k == "status") out.emplace_back(v.as_string());
      }
    }
    return out;
  }

 private:
  // The caller must hold mu_; this method does not lock it.
  std::size_t countLocked(std::string_view msg) const {
    return std::count_if(records_.begin(), records_.end(),
                         [&](const bj::object& r) { return r.at("msg").as_string() == msg; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bj::object> records_;
  std::vector<Metric> metrics_;
  std::vector<Run> runs_;
};

class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = log::currentLevel();
    log::setLevel(log::kDebug);
    // The probe has to exist before the sinks are installed, since both dereference it. The level
    // is lowered to debug beforehand because some expected records, such as "job stopped", have
    // that level.
    freshProbe();
    log::setTestSink(
        [this](std::string_view line) { probe().record(bj::parse(line).as_object()); });
    telemetry::setTestMetricSink([this](std::string_view name, std::int64_t v, const Attrs& a) {
      probe().metric({std::string(name), v, a});
    });
  }
  void TearDown() override {
    // Both sinks capture this fixture and must be removed before it is destroyed.
    log::setTestSink({});
    telemetry::setTestMetricSink({});
    log::setLevel(savedLevel_);
  }

  Probe& probe() {
    std::lock_guard l(probeMu_);
    // The lock ends with this return, and the reference stays usable only until freshProbe()
    // replaces the object. That is why no runner may be alive at that moment.
    return *probe_;
  }
  // Starts over with an empty probe; call when no runner is alive.
  void freshProbe() {
    std::lock_guard l(probeMu_);
    probe_ = std::make_unique<Probe>();
  }

  // A job function that records its runs, each taking `work`.
  JobFn recorded(std::chrono::milliseconds work = 0ms) {
    // The duration is copied into the function because it outlives this call; the fixture itself
    // is captured by pointer and has to outlive the Service.
    return [this, work](const Context&) -> Status {
      probe().runStarted();
      std::this_thread::sleep_for(work);
      probe().runEnded();
      return {};
    };
  }

  std::mutex probeMu_;
  std::unique_ptr<Probe> probe_;  // guarded by probeMu_ (the pointer, not the probe)
  int savedLevel_ = log::kInfo;
};

TEST_F(JobRunnerTest, RunsAtOnceThenAtEachTickWithJobAttributes) {
  constexpr auto kInterval = 40ms;
  Service s(Context::background());
  JobId id = s.TryRegisterJob(true, "ticker", kInterval, recorded());
  ASSERT_NE(JobId{}, id);

  // Taken before Start, so the lower bound below holds however slowly the threads get going.
  auto before = Clock::now();
  s.Start();
  ASSERT_TRUE(probe().waitForRuns(4));
  // Stops the loop before anything is counted; otherwise a run could end between reading the runs
  // and counting "job done".
  s.Close();

  // Never early: run i cannot start before the i-th tick after Start.
  auto runs = probe().runs();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // With 40 ms, run 0 may start at once but run 3 not before 120 ms. There is no upper bound,
    // since a busy machine may delay any run.
    EXPECT_GE(runs[i].start - before, i * kInterval) << "run " << i;
  }

  auto records = probe().records();
  ASSERT_FALSE(records.empty());
  bj::object& started = records.front();
  EXPECT_EQ("job started", started["msg"].as_string());
  EXPECT_EQ("INFO", started["level"].as_string());
  EXPECT_EQ("scheduler", started["system"].as_string());
  EXPECT_EQ("job", started["subsystem"].as_string());
  EXPECT_EQ(bj::parse(R"({"name":"ticker","id":")" + random::uuidText(id) + R"("})"),
            started["job"]);
  EXPECT_EQ(runs.size(), probe().count("job done"));
  EXPECT_EQ("job stopped", probe().messages().back());
  EXPECT_EQ("DEBUG", probe().records().back()["level"].as_string());
}

TEST_F(JobRunnerTest, FirstRunDoesNotWaitForTheInterval) {
  Service s(Context::background());
  // One hour is far beyond kPatience, so the wait can succeed only if the first run comes without
  // waiting for a tick.
  s.TryRegisterJob(true, "hourly", 1h, recorded());
  s.Start();
  EXPECT_TRUE(probe().waitForRuns(1));
}

TEST_F(JobRunnerTest, NeverOverlapsAndCoalescesMissedTicks) {
  constexpr auto kInterval = 20ms;
  std::atomic<int> active{0}, maxActive{0}, calls{0};
  Service s(Context::background());
  s.TryRegisterJob(true, "slow first", kInterval, [&](const Context&) -> Status {
    // The counter goes up on entry and down on exit, so two runs at the same time would raise the
    // maximum to 2.
    maxActive = std::max(maxActive.load(), ++active);
    probe().runStarted();
    // The first run misses about ten ticks; the later ones are quick.
    if (calls++ == 0) std::this_thread::sleep_for(10 * kInterval);
    probe().runEnded();
    --active;
    return {};
  });
  s.Start();
  ASSERT_TRUE(probe().waitForRuns(6));
  s.Close();

  EXPECT_EQ(1, maxActive.load());
  // After the long run: one catch-up run at once, then the regular rhythm. Queued ticks
  // would instead produce a burst of runs right after it.
  auto runs = probe().runs();
  auto firstEnd = runs[0].end;
  // Counts later runs that start less than 20 * 3 / 4 = 15 ms after the long run ended.
  auto burst = std::count_if(runs.begin() + 1, runs.end(), [&](const Probe::Run& r) {
    return r.start - firstEnd < kInterval * 3 / 4;
  });
  // Two are allowed because a regular tick may fall right after the catch-up run. With queued
  // ticks, the five or more quick runs awaited above would nearly all fall into this window.
  EXPECT_LE(burst, 2);
}

TEST_F(JobRunnerTest, RunPastItsTimeLimitIsLoggedAsFailureAndCountedAsTimeout) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
  };
  // Zero is a real limit here, not a way to switch it off: the context is already done when the
  // job function is entered. The hour between ticks leaves a single run, so exactly one status is
  // expected.
  const Case cases[] = {{"short limit", 30ms}, {"zero limit", 0ns}};
  for (const auto& c : cases) {
    freshProbe();
    // Declared outside the inner block because the job refers to it and must not outlive it. The
    // block also ends the Service before the records are read and before the next freshProbe().
    std::atomic<bool> doneAtEntry{false};
    {
      Service s(Context::background());
      s.TryRegisterJob(
          true, c.name, 1h,
          [&](const Context& ctx) -> Status {
            doneAtEntry = ctx.done();
            // Blocks until the limit expires, then the context's own error is returned. The log
            // calls this "job failed", while the metric keeps it apart as "timeout".
            ctx.wait();
            return fail(*ctx.err());
          },
          WithTimeout(c.timeout));
      s.Start();
      ASSERT_TRUE(probe().waitForMsg("job failed")) << c.name;
    }
    auto failed = probe().records();
    // Despite its name, this vector holds every record, so the failure must be searched for.
    auto it = std::find_if(failed.begin(), failed.end(),
                           [](const bj::object& r) { return r.at("msg") == "job failed"; });
    EXPECT_EQ("ERROR", it->at("level").as_string()) << c.name;
    EXPECT_EQ("context deadline exceeded", it->at("error").as_string()) << c.name;
    EXPECT_EQ(std::vector<std::string>{"timeout"}, probe().statuses()) << c.name;
    EXPECT_EQ(c.timeout == 0ns, doneAtEntry.load()) << c.name;
  }
}

TEST_F(JobRunnerTest, CancellingTheRunnerContextEndsIdleAndBusyLoopsQuietly) {
  auto [ctx, cancel] = Context::background().with_cancel();
  std::atomic<bool> busyStarted{false};
  Service s(ctx);
  s.TryRegisterJob(true, "idle", 1h, recorded());
  s.TryRegisterJob(true, "busy", 1h, [&](const Context& runCtx) -> Status {
    busyStarted = true;
    runCtx.wait();  // a run in progress sees the cancellation through its context
    return fail(*runCtx.err());
  });
  s.Start();
  // Together the two waits bring about the state under test: "busy" is inside its run, and "idle"
  // has finished one and is waiting out its hour.
  ASSERT_TRUE(probe().waitFor([&] { return busyStarted.load(); }));
  ASSERT_TRUE(probe().waitForMsg("job done"));

  cancel();
  // Two records are awaited because two jobs are registered, one idle and one in a run.
  ASSERT_TRUE(probe().waitForMsg("job canceled", 2));
  s.Close();

  EXPECT_EQ(0u, probe().count("job failed"));
  // "job stopped" belongs to a stop through Close; loops that ended by cancellation must not
  // report it as well.
  EXPECT_EQ(0u, probe().count("job stopped"));
  auto statuses = probe().statuses();
  // The two jobs record from separate loops, so sorting makes the comparison independent of which
  // one came first.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ((std::vector<std::string>{"canceled", "ok"}), statuses);
}

TEST_F(JobRunnerTest, ExceptionIsContainedAndTheScheduleContinues) {
  std::atomic<int> calls{0};
  Service s(Context::background());
  s.TryRegisterJob(true, "fragile", 30ms, [&](const Context&) -> Status {
    // The old value of the counter is tested, so the first run throws and the later ones succeed.
    if (calls++ == 0) throw std::runtime_error("boom");
    return {};
  });
  s.Start();
  // Two successful runs after the exception prove that the loop survived it and kept its rhythm.
  ASSERT_TRUE(probe().waitForMsg("job done", 2));
  s.Close();

  auto records = probe().records();
  auto panic = std::find_if(records.begin(), records.end(),
                            [](const bj::object& r) { return r.at("msg") == "job panic"; });
  ASSERT_NE(records.end(), panic);
  EXPECT_EQ("ERROR", panic->at("level").as_string());
  EXPECT_EQ("boom", panic->at("error").as_string());
  EXPECT_EQ("fragile", panic->at("job").as_string());
  EXPECT_FALSE(panic->at("stack").as_string().empty());
  // The record right after the panic is already the next run's, so a run that threw does not also
  // report "job done". The two runs awaited above guarantee that this element exists.
  EXPECT_EQ("job done", (panic + 1)->at("msg").as_string());
  auto statuses = probe().statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ("panic", statuses[0]);
  EXPECT_EQ("ok", statuses[1]);
}

TEST_F(JobRunnerTest, DisabledRegistrationReturnsZeroIdAndNeverRuns) {
  Service s(Context::background());
  // Disabled registration is told apart by the zero id. The empty record list below means that not
  // even "job started" is logged for it.
  EXPECT_EQ(JobId{}, s.TryRegisterJob(false, "off", 10ms, recorded()));
  s.Start();
  s.Close();
  EXPECT_TRUE(probe().runs().empty());
  EXPECT_TRUE(probe().records().empty());
}

TEST_F(JobRunnerTest, NonPositiveIntervalIsReportedAndNotStarted) {
  for (auto interval : {0ns, std::chrono::nanoseconds(-1s)}) {
    // Each round needs an empty probe, because the comparison below expects the complete list of
    // messages. The previous Service is already gone, as it lived inside the loop body.
    freshProbe();
    Service s(Context::background());
    s.TryRegisterJob(true, "broken", interval, recorded());
    s.Start();
    s.Close();
    EXPECT_TRUE(probe().runs().empty()) << interval.count();
    ASSERT_EQ(std::vector<std::string>{"job interval must be positive"}, probe().messages());
    auto rec = probe().records().front();
    EXPECT_EQ("ERROR", rec["level"].as_string());
    EXPECT_EQ("broken", rec["job_name"].as_string());
  }
}

TEST_F(JobRunnerTest, CloseLetsTheRunFinishAndStartCanRunAgain) {
  std::promise<void> release;
  // A shared future stays ready once released, so the run after the restart passes the gate at
  // once.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> inRun{false}, finished{false};
  Service s(Context::background());
  JobId id = s.TryRegisterJob(true, "steady", 1h, [&](const Context&) -> Status {
    inRun = true;
    gate.wait();
    finished = true;
    return {};
  });
  s.Start();
  // Start must be called again while the job is certainly inside its run, and the flag set on
  // entry tells us so.
  ASSERT_TRUE(probe().waitFor([&] { return inRun.load(); }));
  s.Start();  // the loop is running: skipped

  // The release has to come from another thread, since this one is blocked in Close. The delay
  // gives Close time to be waiting already, so finished can be true afterwards only if it waited
  // for the run.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  s.Close();  // waits for the run in progress
  EXPECT_TRUE(finished.load());
  releaser.join();

  s.Start();  // a stopped job can be started again
  ASSERT_TRUE(probe().waitForMsg("job done", 2));
  s.Close();

  // The whole sequence is compared: the second Start adds one warning and no second loop, and the
  // restart repeats started, done and stopped.
  EXPECT_EQ((std::vector<std::string>{"job started", "job already started, skipping", "job done",
                                      "job stopped", "job started", "job done", "job stopped"}),
            probe().messages());
  auto skipped = probe().records()[1];
  EXPECT_EQ("WARN", skipped["level"].as_string());
  EXPECT_EQ("steady", skipped["job_name"].as_string());
  EXPECT_EQ(random::uuidText(id), skipped["job_id"].as_string());
}

}  // namespace
}  // namespace evenko::jobs
