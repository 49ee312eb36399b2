#pragma once
// A PostgreSQL LISTEN on one channel, on a connection of its own (never one of the pool's,
// which are lent out statement by statement and would drop the subscription), served by a
// thread of its own that waits on the connection's socket.
//
// Each notification's payload is handed to onMessage on that thread, in the order the
// server sent them (notifications of one transaction arrive together, after its commit).
//
// The connection sends TCP keepalive probes (after 30 s idle, every 10 s, 3 unanswered end
// it; keepalives_* in the DSN override), so a network cut is noticed too.
//
// A lost connection (server restart, backend terminated, network) is logged as the
// warning "live listener connection lost" and made again with a growing pause (from
// 100 ms, doubled up to 10 s; each failure logged as "live listener cannot connect" with
// the pause). Notifications sent while nobody listened are gone: once listening again
// ("live listener listening again") the listener calls onResumed, so that whoever relies
// on the messages can learn that some may be missing. The same happens when the first
// connection at Start failed and a later one succeeds.
//
// Stop (and the destructor) wakes the thread through an event descriptor polled beside
// the socket and joins it, also in the middle of a connection attempt.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace evenko::storage {

struct PgListenerHooks {
  std::function<void(std::string payload)> onMessage;
  std::function<void()> onResumed;
};

struct PgListenerOptions {
  std::chrono::milliseconds firstPause{100};
  std::chrono::milliseconds longestPause{10000};
  // Bound of one connection attempt, LISTEN included.
  std::chrono::milliseconds connectLimit{5000};
};

class PgListener {
 public:
  // Parses dsn as the pool does (storage/pg_pool: same parameters and session settings),
  // connects and runs LISTEN before returning, so that everything notified from then on
  // is delivered; then serves on its own thread. A first connection that fails is logged
  // and retried on the thread. Errors: "parse postgres dsn: ...", "live listener: ..."
  // (the thread or its wake-up could not be made).
  static Result<std::unique_ptr<PgListener>> Start(const Context& ctx, std::string_view dsn,
                                                   std::string channel, PgListenerHooks hooks,
                                                   PgListenerOptions opts = {});
  ~PgListener();
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

  // Ends the thread and closes the connection; no hook runs after it returns. Idempotent.
  void Stop();

  class Impl;

 private:
  explicit PgListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace evenko::storage
