#pragma once
// Small helpers shared by the repository's operation files (repo_*.cpp). Not part of the
// storage interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"
#include "storage/records.hpp"

namespace evenko::storage::sql {

// The application name of the PostgreSQL session holding a periodic job's round (see
// Repo::TryLockRound); its open transaction writes nothing.
inline constexpr std::string_view kRoundLockName = "evenko mail round";

// Runs a SELECT and hands each row, scanned into a fresh T by `scan(const Row&, T&)`, to
// `each(T&) -> Status` (which may take the row over): for reads too large to hold at once. A failed statement is
// "<queryStep>: <cause>"; a column that could not be read is "<scanStep>: column N: ...";
// an error of `each` stops the read and is returned unchanged.
template <class T, class Scan, class Each>
Status queryEach(Conn& conn, const Context& ctx, std::string_view sql, const Params& params,
                 Scan&& scan, Each&& each, std::string_view queryStep = "query",
                 std::string_view scanStep = "scan") {
  bool scanFailed = false;
  std::optional<Error> eachFailed;
  auto st = conn.query(ctx, sql, params, [&](const Row& row) -> Status {
    T rec{};
    scan(row, rec);
    if (const auto& err = row.conversionError()) {
      scanFailed = true;
      return fail(*err);
    }
    if (Status e = each(rec); !e) {
      eachFailed = e.error();
      return e;
    }
    return {};
  });
  if (st) return {};
  if (eachFailed) return fail(*eachFailed);
  if (!scanFailed) return fail(wrap(st.error(), "{}", queryStep));
  // The row's error reads "scan: column N: ..."; name the step instead of "scan".
  std::string_view text = st.error().text();
  if (text.starts_with("scan: ")) text.remove_prefix(6);
  return fail(Error::msg(std::string(text)).wrapped(scanStep));
}

// Runs a SELECT and returns one fresh T per row (see queryEach). Never absent: no rows is
// an empty list. Rows read before a failure are dropped.
template <class T, class Scan>
Result<std::vector<T>> queryAll(Conn& conn, const Context& ctx, std::string_view sql,
                                const Params& params, Scan&& scan,
                                std::string_view queryStep = "query",
                                std::string_view scanStep = "scan") {
  std::vector<T> out;
  auto st = queryEach<T>(
      conn, ctx, sql, params, std::forward<Scan>(scan),
      [&](T& rec) -> Status {
        out.push_back(std::move(rec));
        return {};
      },
      queryStep, scanStep);
  if (!st) return fail(st.error());
  return out;
}

// Reads the first row of a SELECT into a fresh T. No row gives `missing` unwrapped (e.g.
// ErrNotFound); any other failure is "<step>: <cause>".
template <class T, class Scan>
Result<T> queryRow(Conn& conn, const Context& ctx, std::string_view sql, const Params& params,
                   Scan&& scan, const Kind& missing, std::string_view step) {
  T rec{};
  auto got = conn.queryOne(ctx, sql, params, [&](const Row& row) -> Status {
    scan(row, rec);
    return {};
  });
  if (!got) return fail(wrap(got.error(), "{}", step));
  if (!*got) return fail(missing);
  return rec;
}

// The integer in the first column of the first row (counts, EXISTS); no row reads as 0.
// Failure: "<step>: <cause>".
inline Result<std::int64_t> queryInt(Conn& conn, const Context& ctx, std::string_view sql,
                                     const Params& params, std::string_view step) {
  std::int64_t v = 0;
  auto got = conn.queryOne(ctx, sql, params, [&](const Row& row) -> Status {
    v = row.i64(0);
    return {};
  });
  if (!got) return fail(wrap(got.error(), "{}", step));
  return v;
}

// Runs a statement; failure is "<step>: <cause>". Returns the number of changed rows.
inline Result<std::int64_t> execStep(Conn& conn, const Context& ctx, std::string_view sql,
                                     const Params& params, std::string_view step) {
  auto n = conn.exec(ctx, sql, params);
  if (!n) return fail(wrap(n.error(), "{}", step));
  return *n;
}

// Keys of the transaction locks that serialise one kind of change across the connections
// (and replicas) of a PostgreSQL database.
enum class TxLock : std::int64_t { ActivateEvent = 1001, ActivateCarEvent = 1002 };

// Inside a transaction: waits until no other transaction holds `lock`, and holds it until
// this one ends. On SQLite, where one writer takes every transaction in turn, nothing to do.
inline Status serialise(Conn& tx, const Context& ctx, TxLock lock) {
  if (!tx.dialect().isPostgres()) return {};
  auto n = tx.exec(ctx, "SELECT pg_advisory_xact_lock(?)", {static_cast<std::int64_t>(lock)});
  if (!n) return fail(wrap(n.error(), "lock"));
  return {};
}

// A statement's result reduced to success or its error (the changed-row count dropped).
inline Status done(const Result<std::int64_t>& n) {
  if (!n) return fail(n.error());
  return {};
}

// Runs the statements of fn in one transaction: a failed begin is "begin tx: ...", fn's
// own failure comes back unchanged after the rollback, and so does a failed commit.
inline Status inTransaction(Db& db, const Context& ctx, const std::function<Status(Tx&)>& fn) {
  auto tx = db.begin(ctx);
  if (!tx) return fail(wrap(tx.error(), "begin tx"));
  if (auto st = fn(**tx); !st) {
    (void)(*tx)->rollback();
    return st;
  }
  return (*tx)->commit();
}

// Rows changed after an instant, oldest change first, for the online side's pull. On
// PostgreSQL (the online instance) by the server's own change stamp, set by the database
// at every write; on SQLite by updated_at.
inline std::string modifiedSince(const Dialect& d, std::string_view cols, std::string_view table) {
  std::string_view stamp = d.isPostgres() ? "changed_at" : "updated_at";
  return fmt::format("SELECT {} FROM {} WHERE {} > ? ORDER BY {}, id", cols, table, stamp,
                     stamp);
}

inline std::string sqlOf(std::string_view select, std::string_view rest) {
  return std::string(select) + std::string(rest);
}

// The eleven leading participant columns every participant read starts with:
// id, event_id, event_visited, first_name, last_name, sur_name, email, phone, age,
// children_count, COALESCE(sex, '').
inline void scanParticipantHead(const Row& r, Participant& p) {
  p.ID = r.i64(0);
  p.EventID = r.i64(1);
  p.EventVisited = r.flag(2);
  p.FirstName = r.text(3);
  p.LastName = r.text(4);
  p.SurName = r.text(5);
  p.Email = r.text(6);
  p.Phone = r.text(7);
  p.Age = r.i64(8);
  p.ChildrenCount = r.i64(9);
  p.Sex = r.text(10);
}

inline void scanEvent(const Row& r, Event& e) {
  e.ID = r.i64(0);
  e.Name = r.text(1);
  e.Description = r.text(2);
  e.StartsAt = r.time(3);
  e.Series = r.text(4);
  e.IsActive = r.flag(5);
  e.RegistrationEnabled = r.flag(6);
  e.CreatedAt = r.time(7);
  e.UpdatedAt = r.time(8);
}

inline void scanParticipant(const Row& r, Participant& p) {
  scanParticipantHead(r, p);
  p.IsWinner = r.flag(11);
  p.DeletedAt = r.optTime(12);
}

// The first six columns of every ticket read: id, event_id, participant_id,
// participant_email, code, email_status.
inline void scanBarcodeHead(const Row& r, Barcode& b) {
  b.ID = r.i64(0);
  b.EventID = r.i64(1);
  b.ParticipantID = r.i64(2);
  b.ParticipantEmail = r.text(3);
  b.Code = r.text(4);
  b.EmailStatus = r.text(5);
}

inline void scanBarcode(const Row& r, Barcode& b) {
  scanBarcodeHead(r, b);
  b.EmailError = r.text(6);
  b.B64Image = r.text(7);
}

}  // namespace evenko::storage::sql
