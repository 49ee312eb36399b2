#include "storage/limit_counts.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace evenko::storage {
namespace {

// The database's clock in whole milliseconds since the epoch.
constexpr std::string_view kDbNowMs =
    "CAST(floor(EXTRACT(EPOCH FROM clock_timestamp()) * 1000) AS BIGINT)";

// One step: the key's row made, or counted up while its window holds fewer than the
// limit, or started afresh when its window has ended; then the time its window has left.
// The first column is null when the window was full (nothing was counted). A refused
// key's window end is read from the statement's snapshot; a row that a concurrent first
// event made after it began is not there, and the whole window is told.
std::string takeSql() {
  return std::string("WITH clock AS (SELECT ") + std::string(kDbNowMs) +
         " AS now_ms), "
         "counted AS (INSERT INTO rate_limit_counts AS c (key, window_start, window_end, events) "
         "SELECT ?, now_ms, now_ms + ?, 1 FROM clock "
         "ON CONFLICT (key) DO UPDATE SET "
         "window_start = CASE WHEN c.window_end <= EXCLUDED.window_start "
         "THEN EXCLUDED.window_start ELSE c.window_start END, "
         "window_end = CASE WHEN c.window_end <= EXCLUDED.window_start "
         "THEN EXCLUDED.window_end ELSE c.window_end END, "
         "events = CASE WHEN c.window_end <= EXCLUDED.window_start THEN 1 ELSE c.events + 1 END "
         "WHERE c.window_end <= EXCLUDED.window_start OR c.events < ? "
         "RETURNING c.events, c.window_end) "
         "SELECT (SELECT events FROM counted), "
         "COALESCE((SELECT window_end FROM counted), "
         "(SELECT window_end FROM rate_limit_counts WHERE key = ?), now_ms + ?) - now_ms "
         "FROM clock";
}

std::string giveBackSql() {
  return "UPDATE rate_limit_counts SET events = events - 1 WHERE key = ? AND events > 0 "
         "AND window_end > " +
         std::string(kDbNowMs);
}

std::string purgeSql() {
  return "DELETE FROM rate_limit_counts WHERE window_end <= " + std::string(kDbNowMs);
}

}  // namespace

LimitCounts::LimitCounts(Db& db, Duration purgeEvery) : db_(db), purgeEvery_(purgeEvery) {}

Result<LimitCounts::Taken> LimitCounts::take(const Context& ctx, std::string_view key, int limit,
                                             Duration window) {
  const std::int64_t ms = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  static const std::string sql = takeSql();
  Taken t;
  const Params params{key, ms, std::max(1, limit), key, ms};
  auto got = db_.queryOne(ctx, sql, params, [&](const Row& r) {
    t.counted = !r.isNull(0);
    t.left = std::chrono::milliseconds(std::max<std::int64_t>(0, r.i64(1)));
    return Status{};
  });
  if (!got) return fail(wrap(got.error(), "count {}", key));
  if (!*got) return failMsg("count: no answer from the database");

  // Now and then the ended windows go, by whichever server counts first after a while.
  const auto now = Clock::now().time_since_epoch().count();
  auto due = nextPurge_.load();
  if (now >= due &&
      nextPurge_.compare_exchange_strong(
          due, now + std::chrono::duration_cast<Clock::duration>(purgeEvery_).count())) {
    if (auto n = purge(ctx); !n) {
      log::warn(ctx, "ended limit windows not purged", {{"error", log::errValue(n.error())}});
    }
  }
  return t;
}

Status LimitCounts::giveBack(const Context& ctx, std::string_view key) {
  static const std::string sql = giveBackSql();
  auto n = db_.exec(ctx, sql, {key});
  if (!n) return fail(wrap(n.error(), "give back {}", key));
  return {};
}

Result<std::int64_t> LimitCounts::purge(const Context& ctx) {
  static const std::string sql = purgeSql();
  auto n = db_.exec(ctx, sql);
  if (!n) return fail(wrap(n.error(), "purge ended limit windows"));
  return *n;
}

}  // namespace evenko::storage
