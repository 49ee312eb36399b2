#include "storage/limit_counts.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace evenko::storage {
namespace {

// The database's clock in whole milliseconds since the epoch.
constexpr std::string_view kDbNowMs =
    "CAST(floor(EXTRACT(EPOCH FROM clock_timestamp()) * 1000) AS BIGINT)";

// One step: the window now open (its start a multiple of its length), the key's row in it
// made or counted up while it holds fewer than the limit, and the time the window has
// left. The first column is null when the window was full (nothing was counted).
std::string takeSql() {
  return std::string("WITH w AS (SELECT now_ms, now_ms - now_ms % ? AS start FROM (SELECT ") +
         std::string(kDbNowMs) +
         " AS now_ms) AS clock), "
         "counted AS (INSERT INTO rate_limit_counts AS c (key, window_start, window_end, events) "
         "SELECT ?, start, start + ?, 1 FROM w "
         "ON CONFLICT (key, window_start) DO UPDATE SET events = c.events + 1 "
         "WHERE c.events < ? RETURNING c.events) "
         "SELECT (SELECT events FROM counted), start + ? - now_ms FROM w";
}

std::string giveBackSql() {
  return "UPDATE rate_limit_counts SET events = events - 1 WHERE key = ? AND events > 0 "
         "AND window_start <= " +
         std::string(kDbNowMs) + " AND window_end > " + std::string(kDbNowMs);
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
  auto got = db_.queryOne(ctx, sql, {ms, key, ms, std::max(1, limit), ms}, [&](const Row& r) {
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
