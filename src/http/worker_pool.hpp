#pragma once
// The threads that run handler chains, which may block: a fixed number of threads taking
// jobs from a bounded first-in-first-out queue. A request is admitted only while fewer
// than maxQueued jobs wait, so a server that cannot keep up answers at once instead of
// queuing without end. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace evenko::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Reserves a place in the queue; false when it is full or the pool stopped. Each
  // successful admit() is followed by exactly one post().
  bool admit();
  void post(std::move_only_function<void()> job);
  // Jobs admitted and not yet taken by a worker.
  std::size_t waiting() const;

  // Jobs still waiting are dropped; running ones finish. join() waits for the threads.
  void stop();
  void join();

 private:
  void run();

  const std::size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t reserved_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace evenko::http
