/*
 * Feeds jobs to worker threads through one deque guarded by mu_. admit() counts a place, post()
 * turns that place into a queued job, and run() takes jobs out and calls them with the mutex
 * released. stop() has to precede join(), because an idle worker leaves its loop only once
 * stopping_ is set.
 */
#include "http/worker_pool.hpp"

#include <algorithm>

namespace evenko::http {

WorkerPool::WorkerPool(std::size_t threads, std::size_t maxQueued)
    : maxQueued_(std::max<std::size_t>(maxQueued, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

bool WorkerPool::admit() {
  std::lock_guard lk(mu_);
  if (stopping_ || jobs_.size() + reserved_ >= maxQueued_) return false;
  ++reserved_;
  return true;
}

void WorkerPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (reserved_ > 0) --reserved_;
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::size_t WorkerPool::waiting() const {
  std::lock_guard lk(mu_);
  return jobs_.size() + reserved_;
}

void WorkerPool::stop() {
  // Outlives the lock below, so the destructors of dropped jobs run with mu_ released.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
}

void WorkerPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::run() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace evenko::http
