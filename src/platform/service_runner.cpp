/*
 * Carries the server from bootstrap log to exit code. The calling thread builds the application,
 * starts Run on a second thread, then blocks on a mutex-guarded queue through which stop requests,
 * status queries and the end of Run reach it one at a time. Both ways out of that loop join the
 * runner before closing the application.
 */
#include "platform/service_runner.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "core/context.hpp"
#include "log/log.hpp"

namespace evenko::platform {

struct ServiceEvents::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ServiceEvent> events;  // guarded by mu
};

ServiceEvents::ServiceEvents() : queue_(std::make_unique<Queue>()) {}
ServiceEvents::~ServiceEvents() = default;

void ServiceEvents::push(ServiceEvent e) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->events.push_back(e);
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  queue_->cv.notify_one();
}

ServiceEvent ServiceEvents::next() {
  std::unique_lock lock(queue_->mu);
  // The predicate covers spurious wake-ups and events pushed before anyone waited.
  queue_->cv.wait(lock, [&] { return !queue_->events.empty(); });
  ServiceEvent e = queue_->events.front();
  queue_->events.pop_front();
  return e;
}

namespace {

struct CancelOnExit {
  CancelFn cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

int executeService(const std::string& configFile, const ServiceIdentity& id,
                   ServiceReporter& reporter, ServiceEvents& events) {
  reporter.startPending();
  if (!log::NewStructuredLog("debug", "start_app.log")) return 1;  // nowhere to say why

  const Context bg = Context::background();
  auto cfg = app::NewConfig(configFile);
  if (!cfg) {
    log::error(bg, "config init failed", {{"error", log::errValue(cfg.error())}});
    return 1;
  }

  auto [ctx, cancel] = bg.with_cancel();
  // Cancels on the early returns too; after a Stop, cancel runs a second time here.
  CancelOnExit cancelOnExit{cancel};

  auto [application, built] = app::NewApp(ctx, std::move(*cfg));
  if (!built) {
    log::error(bg, "app init failed", {{"error", log::errValue(built.error())}});
    if (application) application->Close();
    return 1;
  }
  application->onServing([&reporter](int port) { reporter.serving(port); });

  // The thread is joined before the result is read, so the slot needs no lock.
  Status runResult;
  std::thread runner([&, ctx = ctx] {
    runResult = application->Run(ctx);
    events.push(ServiceEvent::RunEnded);
  });

  reporter.running();
  log::info(bg, id.runningMessage, {{"name", id.name.c_str()}});

  for (;;) {
    switch (events.next()) {
      case ServiceEvent::Interrogate:
        reporter.interrogated();
        break;
      case ServiceEvent::Stop:
        log::info(bg, "service stop requested");
        reporter.stopPending();
        // Cancel must precede join, which waits for Run to return. Run's result is not read on
        // this path, so a requested stop yields 0, and its RunEnded event stays in the queue.
        cancel();
        runner.join();
        application->Close();
        return 0;
      case ServiceEvent::RunEnded:
        runner.join();
        application->Close();
        if (!runResult) {
          log::error(bg, "app run error", {{"error", log::errValue(runResult.error())}});
          return 1;
        }
        return 0;
    }
  }
}

}  // namespace evenko::platform
