#pragma once
// A bounded pool of engine connections, shared by SqliteDb and PgPool. Connections are
// opened on demand, at most `max` at a time; a caller waits for a free one until its
// context ends. The lock is held only to hand connections in and out, never while one
// opens. An idle connection that can tell whether it is still connected (an `alive()`
// member) is asked before it is handed out. Thread-safe; always owned through a
// shared_ptr so that a Lease may outlive the Db that made it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::storage {

template <class C>
class ConnPool : public std::enable_shared_from_this<ConnPool<C>> {
 public:
  using Opener = std::function<Result<std::unique_ptr<C>>()>;

  // One connection taken from the pool; goes back when destroyed, unless discarded
  // (broken) or the pool was closed meanwhile.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<ConnPool> pool, std::unique_ptr<C> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      reset();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
      return *this;
    }
    ~Lease() { reset(); }

    C* operator->() const { return conn_.get(); }
    C& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Closes the connection instead of returning it.
    void discard() {
      if (!conn_) return;
      conn_.reset();
      pool_->released(nullptr);
      pool_.reset();
    }
    void reset() {
      if (!conn_) return;
      pool_->released(std::move(conn_));
      pool_.reset();
    }

   private:
    std::shared_ptr<ConnPool> pool_;
    std::unique_ptr<C> conn_;
  };

  ConnPool(int max, Opener open) : max_(max), open_(std::move(open)) {}
  int maxConnections() const { return max_; }

  // Waits for a connection until the context ends, or until giveUpAt, which fails with
  // `tooLong` as the error's text.
  Result<Lease> acquire(const Context& ctx,
                        Clock::time_point giveUpAt = Clock::time_point::max(),
                        std::string_view tooLong = {}) {
    if (auto e = ctx.err()) return fail(*e);
    // Registered before taking the lock: an already cancelled context calls back at once.
    auto reg = ctx.on_cancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::vector<std::unique_ptr<C>> dead;  // closed after the lock is let go
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !idle_.empty() || count_ < max_ || ctx.done(); };
    const auto dl = ctx.deadline();
    const auto until = dl ? std::min(*dl, giveUpAt) : giveUpAt;
    if (!ready()) {
      ++waiting_;
      struct Unwait {
        int& n;
        ~Unwait() { --n; }
      } unwait{waiting_};
      while (!ready()) {
        if (until == Clock::time_point::max()) {
          cv_.wait(lock);
        } else if (cv_.wait_until(lock, until) == std::cv_status::timeout && !ready()) {
          if (Clock::now() >= giveUpAt && !ctx.done()) return failMsg(std::string(tooLong));
        }
      }
    }
    if (closed_) return failMsg("sql: database is closed");
    if (auto e = ctx.err()) return fail(*e);
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // A connection that can tell it was cut while idle (its server restarted) is
      // dropped here instead of failing the caller's first statement; a new one opens.
      if constexpr (requires { c->alive(); }) {
        if (!c->alive()) {
          dead.push_back(std::move(c));
          --count_;
          continue;
        }
      }
      return Lease(this->shared_from_this(), std::move(c));
    }
    ++count_;
    lock.unlock();
    auto c = open_();
    if (!c) {
      released(nullptr);
      return fail(c.error());
    }
    return Lease(this->shared_from_this(), std::move(*c));
  }

  // How many callers wait for a connection at this moment.
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  // Closes the idle connections now and every leased one when it comes back.
  void close() {
    std::vector<std::unique_ptr<C>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      count_ -= static_cast<int>(idle.size());
      cv_.notify_all();
    }
  }

 private:
  void released(std::unique_ptr<C> c) {
    std::unique_ptr<C> drop;
    {
      std::lock_guard lock(mu_);
      if (c && !closed_) {
        idle_.push_back(std::move(c));
      } else {
        drop = std::move(c);
        --count_;
      }
      cv_.notify_one();
    }
  }

  // Constant after construction.
  const int max_;
  const Opener open_;
  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<C>> idle_;
  int count_ = 0;  // open connections, idle or leased
  int waiting_ = 0;  // callers blocked in acquire()
  bool closed_ = false;
};

}  // namespace evenko::storage
