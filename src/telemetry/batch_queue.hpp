#pragma once
// A bounded queue of one signal's items with one background worker that exports them
// in batches: when maxBatch items are waiting, or when `interval` has passed since the
// last export. offer() never blocks: a full queue drops the item and counts it.
// Thread-safe.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::telemetry {

struct BatchQueueOptions {
  std::size_t maxQueue = 2048;
  std::size_t maxBatch = 512;
  std::chrono::milliseconds interval{5000};
  // The deadline given to each export while running (shutdown gives its own).
  std::chrono::milliseconds exportTimeout{30000};
};

template <class Item>
class BatchQueue {
 public:
  // Called on the worker thread with one batch (never empty) and the time by which the
  // export should give up. Its error is kept for shutdown() to report.
  using ExportFn = std::function<Status(std::vector<Item> batch, Clock::time_point deadline)>;

  BatchQueue(BatchQueueOptions options, ExportFn exportFn)
      : options_(options), export_(std::move(exportFn)) {
    if (options_.maxBatch == 0) options_.maxBatch = 1;
    if (options_.maxQueue < options_.maxBatch) options_.maxQueue = options_.maxBatch;
    worker_ = std::thread([this] { run(); });
  }
  ~BatchQueue() {
    (void)shutdown(Clock::now());
    // The worker ends once the export it is in returns; exports honour their deadline.
    if (worker_.joinable()) worker_.join();
  }
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues item; false (and one more drop counted) when full, false after shutdown.
  bool offer(Item item) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return false;
      if (items_.size() >= options_.maxQueue) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(item));
      if (items_.size() < options_.maxBatch) return true;
    }
    cv_.notify_all();
    return true;
  }

  // Waits for the worker to end, after shutdown(); the caller makes sure the export in
  // progress ends (the exporter's own shutdown interrupts it).
  void join() {
    {
      std::lock_guard lk(mu_);
      if (!stopping_) return;
    }
    if (worker_.joinable()) worker_.join();
  }

  // Items dropped because the queue was full, since the start.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Drops since the last call, for an occasional log line.
  std::uint64_t takeDroppedSinceLastReport() {
    auto total = dropped();
    return total - reported_.exchange(total, std::memory_order_relaxed);
  }

  // Exports what is left (deadline passed on to each export) and stops the worker. Fails
  // when an export of the remainder failed or the worker is still busy at the deadline
  // (it is then joined by the destructor). A second call does nothing.
  Status shutdown(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (stopping_) return {};
    stopping_ = true;
    shutdownDeadline_ = deadline;
    cv_.notify_all();
    if (!cv_.wait_until(lk, deadline, [this] { return finished_; })) {
      return failMsg(fmt::format("batch queue: {} items not exported by the deadline",
                                 items_.size()));
    }
    lk.unlock();
    if (worker_.joinable()) worker_.join();
    if (flushError_) return fail(*flushError_);
    return {};
  }

 private:
  std::vector<Item> takeBatch() {
    std::size_t n = std::min(items_.size(), options_.maxBatch);
    std::vector<Item> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return batch;
  }

  void run() {
    std::unique_lock lk(mu_);
    auto lastExport = Clock::now();
    for (;;) {
      cv_.wait_until(lk, lastExport + options_.interval,
                     [this] { return stopping_ || items_.size() >= options_.maxBatch; });
      if (stopping_) break;
      if (items_.empty()) {
        lastExport = Clock::now();
        continue;
      }
      auto batch = takeBatch();
      lk.unlock();
      (void)export_(std::move(batch), Clock::now() + options_.exportTimeout);
      lk.lock();
      lastExport = Clock::now();
    }
    // Shutting down: the rest, within the shutdown deadline.
    while (!items_.empty() && Clock::now() < shutdownDeadline_) {
      auto batch = takeBatch();
      auto deadline = shutdownDeadline_;
      lk.unlock();
      auto st = export_(std::move(batch), deadline);
      lk.lock();
      if (!st && !flushError_) flushError_ = st.error();
    }
    if (!items_.empty() && !flushError_) {
      flushError_ = Error::msg(
          fmt::format("batch queue: {} items not exported by the deadline", items_.size()));
    }
    finished_ = true;
    cv_.notify_all();
  }

  BatchQueueOptions options_;
  ExportFn export_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stopping_ = false;
  bool finished_ = false;
  Clock::time_point shutdownDeadline_{};
  std::optional<Error> flushError_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> reported_{0};
  std::thread worker_;  // last: started once everything above exists
};

}  // namespace evenko::telemetry
