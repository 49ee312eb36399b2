#pragma once
// The counts of the per-client limits in PostgreSQL (table rate_limit_counts), shared by
// every online server over one database. As in memory, a key's window opens with its
// first event and lasts the limit's window, but on the database's clock, whatever the
// servers' own clocks say. Each request is one statement: an upsert of the key's row that
// adds one event unless its window already holds the limit (or starts a new window when
// the old one has ended), and that also tells how long the window still runs. Rows of
// ended windows are deleted now and then by the servers that count (at most once a minute
// each). Thread-safe.

#include <atomic>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/db.hpp"

namespace evenko::storage {

class LimitCounts {
 public:
  // `db` must outlive this object.
  explicit LimitCounts(Db& db, Duration purgeEvery = std::chrono::minutes(1));

  struct Taken {
    bool counted = false;  // false: the window already held `limit` events
    Duration left{};       // until the window now open ends, on the database's clock
  };
  // Counts one event of key in its window now open, unless it already holds `limit`.
  Result<Taken> take(const Context& ctx, std::string_view key, int limit, Duration window);
  // Takes back one event of key in its window now open (none when it has none).
  Status giveBack(const Context& ctx, std::string_view key);
  // Deletes the rows of ended windows; returns how many.
  Result<std::int64_t> purge(const Context& ctx);

 private:
  Db& db_;
  const Duration purgeEvery_;
  std::atomic<Clock::rep> nextPurge_{0};  // steady clock ticks
};

}  // namespace evenko::storage
