// Synchronisation between an offline instance (SQLite) and the online one (PostgreSQL):
// rows still to be pushed, rows changed since a pull cursor, marking pushed rows,
// merging rows received from the other side, and the lookups that turn the other
// side's references into local ids. The reads of the car tables live with the car
// operations (repo_cars.cpp).
//
// What is still to be pushed is told by counters, never by comparing clocks: every synced
// row has rev, its change count, and pushed_rev, the count last pushed or merged. A row
// is unsynced while rev > pushed_rev. Every local write moves rev on (a trigger does it
// for any update that sets neither column; a new local row starts at 1 over 0), however
// the venue's clock stands against the online server's. A push marks a row by the count
// it read, so a change made while the push is on the line stays unsynced. A merge moves
// rev on itself and leaves the row as pushed or not as it was: a change made here and
// not yet pushed (a check-in) survives a merge of a newer row from the other side.
//
// Merges are idempotent. A guarded merge updates the stored row only when the incoming
// updated_at is the same or later; an older incoming row leaves the stored one exactly as
// it was (synced_at included) and is not an error. Local ids are never taken from the
// other side, except for events, whose ids are shared.

#include <algorithm>
#include <charconv>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <array>
#include <deque>
#include <optional>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/search_text.hpp"
#include "storage/db.hpp"
#include "storage/db_time.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

using sql::done;
using sql::scanParticipantHead;
using sql::sqlOf;

namespace {

// ---- column sets of the sync reads ----

constexpr std::string_view kEventSyncCols =
    "id, name, description, starts_at, series, is_active, registration_enabled, created_at, "
    "updated_at";

// Soft-deleted participants are included, with their deletion, which travels.
constexpr std::string_view kParticipantCols =
    "id, event_id, event_visited, first_name, last_name, sur_name, email, phone, age, "
    "children_count, COALESCE(sex, ''), external_id, source_instance, created_at, updated_at, "
    "synced_at, rev, deleted_at";

void scanParticipantSync(const Row& r, Participant& p) {
  sql::scanParticipantHead(r, p);
  p.ExternalID = r.optText(11);
  p.SourceInstance = r.text(12);
  p.CreatedAt = r.time(13);
  p.UpdatedAt = r.time(14);
  p.SyncedAt = r.optTime(15);
  p.Rev = r.i64(16);
  p.DeletedAt = r.optTime(17);
}

constexpr std::string_view kBarcodeCols =
    "id, event_id, participant_id, participant_email, code, email_status, created_at, "
    "updated_at, synced_at, rev";

void scanBarcodeSync(const Row& r, Barcode& b) {
  sql::scanBarcodeHead(r, b);
  b.CreatedAt = r.time(6);
  b.UpdatedAt = r.time(7);
  b.SyncedAt = r.optTime(8);
  b.Rev = r.i64(9);
}

constexpr std::string_view kWinnerCols =
    "id, event_id, participant_id, won_at, external_id, source_instance, created_at, "
    "updated_at, synced_at, rev";
constexpr std::string_view kExcludedCols =
    "id, event_id, participant_id, excluded_at, external_id, source_instance, created_at, "
    "updated_at, synced_at, rev";

template <class W>
void scanWinnerRow(const Row& r, W& w, SysTime W::*at) {
  w.ID = r.i64(0);
  w.EventID = r.i64(1);
  w.ParticipantID = r.i64(2);
  w.*at = r.time(3);
  w.ExternalID = r.optText(4);
  w.SourceInstance = r.text(5);
  w.CreatedAt = r.time(6);
  w.UpdatedAt = r.time(7);
  w.SyncedAt = r.optTime(8);
  w.Rev = r.i64(9);
}

void scanWinnerSync(const Row& r, Winner& w) { scanWinnerRow(r, w, &Winner::WonAt); }
void scanExcludedSync(const Row& r, WinnerExcluded& w) {
  scanWinnerRow(r, w, &WinnerExcluded::ExcludedAt);
}

std::string unsynced(std::string_view cols, std::string_view table) {
  return fmt::format(
      "SELECT {} FROM {} WHERE rev > pushed_rev ORDER BY updated_at, id",
      cols, table);
}


// ---- helpers ----

// The tables whose rows are pushed and can be marked synced.
constexpr std::array<std::string_view, 8> kSyncedTables = {
    "events_participants", "barcodes", "winners",  "winners_excluded",
    "car_events",          "car_qrs",  "car_votes", "car_winners"};

// Double-quoted with backslash escapes, the way %q shows a name in our messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Status requireExternalId(const std::optional<std::string>& id, std::string_view op) {
  if (!id || id->empty()) return failMsg(fmt::format("{}: external_id required", op));
  return {};
}

Value photoValue(const std::optional<std::string>& photo) {
  if (!photo) return std::optional<Bytes>{};
  return Bytes{*photo};
}

// The change counters of a merged row: moved on by the merge itself (so no trigger counts
// it as a local change), pushed as before (a row with a change not yet pushed keeps it).
std::string mergedRevs(std::string_view table) {
  return fmt::format(
      "rev = {0}.rev + 1, pushed_rev = CASE WHEN {0}.rev = {0}.pushed_rev THEN {0}.rev + 1 "
      "ELSE {0}.pushed_rev END",
      table);
}

// The guarded merge of winners and excluded winners: one statement, `at` names the time
// column of the table.
std::string winnerUpsert(std::string_view table, std::string_view at) {
  return fmt::format(
      "INSERT INTO {0} (event_id, participant_id, {1}, external_id, source_instance, "
      "created_at, updated_at, synced_at, rev, pushed_rev) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1) "
      "ON CONFLICT (event_id, participant_id) DO UPDATE SET {1} = excluded.{1}, "
      "external_id = COALESCE({0}.external_id, excluded.external_id), "
      "updated_at = excluded.updated_at, synced_at = excluded.synced_at, {2} "
      "WHERE {0}.updated_at <= excluded.updated_at",
      table, at, mergedRevs(table));
}

}  // namespace

// ---- many rows in one statement ----

namespace {

// Rows merged per statement (PostgreSQL).
constexpr std::size_t kMergeChunk = 5000;
// Rows merged per transaction on SQLite, where each holds the one writer that check-ins
// wait for: about 10 ms of work.
constexpr std::size_t kSqliteMergeChunk = 500;

// Rows marked synced per statement.
constexpr std::size_t kMarkChunk = 50000;

// The rows of list in key order, one per key: the newest of several, on a tie the later.
// Where a key comes more than once, `combine(newest, other)` may give an amended newest
// row (kept in `amended`), so that what an older copy holds and must not be lost (a
// check-in) goes with it.
template <class T, class KeyOf, class Combine>
std::vector<const T*> newestByKey(const std::vector<T>& list, KeyOf keyOf, std::deque<T>& amended,
                                  Combine combine) {
  std::vector<const T*> rows;
  rows.reserve(list.size());
  for (const auto& r : list) rows.push_back(&r);
  // Stable: rows of one key keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const T* a, const T* b) { return keyOf(*a) < keyOf(*b); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (kept > 0 && keyOf(*rows[kept - 1]) == keyOf(*rows[i])) {
      const T* newest = rows[kept - 1];
      const T* other = rows[i];
      if (newest->UpdatedAt <= other->UpdatedAt) std::swap(newest, other);
      if (std::optional<T> both = combine(*newest, *other)) {
        newest = &amended.emplace_back(std::move(*both));
      }
      rows[kept - 1] = newest;
      continue;
    }
    rows[kept++] = rows[i];
  }
  rows.resize(kept);
  return rows;
}

template <class T>
std::optional<T> keepNewest(const T&, const T&) {
  return std::nullopt;
}

// Copies of one registration in one body: the newest, checked in when any copy was.
std::optional<Participant> withEitherCheckIn(const Participant& newest, const Participant& other) {
  if (newest.EventVisited || !other.EventVisited) return std::nullopt;
  Participant both = newest;
  both.EventVisited = true;
  return both;
}

struct JsonCol {
  const char* name;
  const char* pgType;  // its type in json_to_recordset
};

// "SELECT <cols> FROM <the JSON array bound to one ?>", a row source named by its
// columns: json_to_recordset on PostgreSQL, json_each on SQLite.
std::string jsonRows(const Dialect& d, std::initializer_list<JsonCol> cols) {
  std::string select, types;
  for (const auto& c : cols) {
    if (!select.empty()) select += ", ";
    if (d.isPostgres()) {
      select += fmt::format("j.{}", c.name);
      if (!types.empty()) types += ", ";
      types += fmt::format("{} {}", c.name, c.pgType);
    } else {
      select += fmt::format("json_extract(value, '$.{0}') AS {0}", c.name);
    }
  }
  if (d.isPostgres()) {
    return fmt::format("SELECT {} FROM json_to_recordset(CAST(? AS json)) AS j({})", select,
                       types);
  }
  return fmt::format("SELECT {} FROM json_each(?)", select);
}

// A JSON array of flat objects, written straight into one text (a chunk of rows can be
// many megabytes; no document tree is built).
class JsonRowsWriter {
 public:
  explicit JsonRowsWriter(const Dialect& d) : pg_(d.isPostgres()) { out_ = "["; }
  void row() {
    out_ += rows_++ ? ",{" : "{";
    fields_ = 0;
  }
  void endRow() { out_ += '}'; }
  JsonRowsWriter& text(const char* key, std::string_view v) {
    name(key);
    json::appendString(out_, v);
    return *this;
  }
  JsonRowsWriter& optText(const char* key, const std::optional<std::string>& v) {
    if (!v) return null(key);
    return text(key, *v);
  }
  JsonRowsWriter& num(const char* key, std::int64_t v) {
    name(key);
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  JsonRowsWriter& flag(const char* key, bool v) {
    name(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  // A time as the engine reads it from JSON text.
  JsonRowsWriter& time(const char* key, SysTime t) {
    return text(key, pg_ ? formatRFC3339(t) : sqliteTimeText(t));
  }
  std::size_t rows() const { return rows_; }
  std::string take() {
    out_ += ']';
    return std::move(out_);
  }

 private:
  JsonRowsWriter& null(const char* key) {
    name(key);
    out_ += "null";
    return *this;
  }
  void name(const char* key) {
    if (fields_++) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  const bool pg_;
  std::string out_;
  std::size_t rows_ = 0, fields_ = 0;
};

// Rows in COPY's text format, for PostgreSQL's bulk load.
class CopyRows {
 public:
  CopyRows& text(std::string_view v) {
    sep();
    appendCopyText(out_, v);
    return *this;
  }
  CopyRows& optText(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  CopyRows& num(std::int64_t v) {
    sep();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
  CopyRows& flag(bool v) {
    sep();
    out_ += v ? 't' : 'f';
    return *this;
  }
  CopyRows& time(SysTime t) {
    sep();
    appendRFC3339(out_, t);
    return *this;
  }
  CopyRows& optTime(const std::optional<SysTime>& t) { return t ? time(*t) : null(); }
  void endRow() {
    out_ += '\n';
    fields_ = 0;
  }
  const std::string& text() const { return out_; }

 private:
  CopyRows& null() {
    sep();
    out_ += "\\N";
    return *this;
  }
  void sep() {
    if (fields_++) out_ += '\t';
  }
  std::string out_;
  std::size_t fields_ = 0;
};

// A session's own table that receives a chunk of rows by COPY inside a transaction and is
// emptied when the transaction ends. The merges scan it once, so it needs no statistics.
Status loadChunk(const Context& ctx, Tx& tx, std::string_view table, std::string_view columns,
                 const CopyRows& rows) {
  // Emptied before each load too: within a caller's longer transaction (a whole push page)
  // the rows of the chunk before are still there.
  if (auto st = tx.execScript(ctx, fmt::format("CREATE TEMP TABLE IF NOT EXISTS {} ({}) "
                                               "ON COMMIT DELETE ROWS; DELETE FROM {}",
                                               table, columns, table));
      !st) {
    return st;
  }
  auto n = tx.copyIn(ctx, fmt::format("COPY {} FROM STDIN", table), rows.text());
  if (!n) return fail(n.error());
  return {};
}

// Runs work for the chunks 0..n-1, on two connections at once where the database allows
// it, else one after the other. Chunks hold distinct keys, so they do not wait for each
// other. After a failure no further chunk starts; the first failure is returned.
Status eachChunk(Db& db, std::size_t chunks, const std::function<Status(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  Status first;
  auto loop = [&] {
    while (!stop) {
      const std::size_t c = next++;
      if (c >= chunks) return;
      if (Status st = work(c); !st) {
        std::lock_guard lock(m);
        if (first) first = st;
        stop = true;
      }
    }
  };
  std::thread helper;
  if (db.concurrent() && chunks > 1) helper = std::thread(loop);
  loop();
  if (helper.joinable()) helper.join();
  return first;
}

}  // namespace

// ---- rows still to be pushed ----

Result<std::vector<Participant>> Repo::UnsyncedParticipants(const Context& ctx) {
  return sql::queryAll<Participant>(db_, ctx, unsynced(kParticipantCols, "events_participants"),
                                    {}, scanParticipantSync);
}

Result<std::vector<Barcode>> Repo::UnsyncedBarcodes(const Context& ctx) {
  return sql::queryAll<Barcode>(db_, ctx, unsynced(kBarcodeCols, "barcodes"), {},
                                scanBarcodeSync);
}

namespace {

Status requireListTable(std::string_view table) {
  if (table == "events_participants" || table == "barcodes") return {};
  return failMsg(fmt::format("count rows: unsupported table {}", quoted(table)));
}

}  // namespace

Result<std::int64_t> Repo::CountUnsynced(const Context& ctx, std::string_view table) {
  // The table name reaches the SQL text only after it passed the list of synced tables.
  if (std::find(kSyncedTables.begin(), kSyncedTables.end(), table) == kSyncedTables.end()) {
    return failMsg(fmt::format("count unsynced: unsupported table {}", quoted(table)));
  }
  return sql::queryInt(db_, ctx,
                       fmt::format("SELECT COUNT(*) FROM {} WHERE rev > pushed_rev", table),
                       {}, "count unsynced");
}

Result<std::int64_t> Repo::CountModifiedSince(const Context& ctx, std::string_view table,
                                              SysTime since) {
  if (auto st = requireListTable(table); !st) return fail(st.error());
  const std::string_view stamp = db_.dialect().isPostgres() ? "changed_at" : "updated_at";
  return sql::queryInt(db_, ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE {} > ?", table, stamp),
                       {since}, "count modified since");
}

namespace {

// A page of the rows still to push (limit 0: all of them).
std::string unsyncedPage(std::string_view cols, std::string_view table, std::size_t limit) {
  std::string sql = unsynced(cols, table);
  if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
  return sql;
}

}  // namespace

Status Repo::EachUnsyncedParticipant(const Context& ctx, std::size_t limit,
                                     const ParticipantFn& each) {
  return sql::queryEach<Participant>(
      db_, ctx, unsyncedPage(kParticipantCols, "events_participants", limit), {},
      scanParticipantSync, each);
}

Status Repo::EachUnsyncedBarcode(const Context& ctx, std::size_t limit, const BarcodeFn& each) {
  return sql::queryEach<Barcode>(db_, ctx, unsyncedPage(kBarcodeCols, "barcodes", limit), {},
                                 scanBarcodeSync, each);
}

Status Repo::EachParticipantModifiedSince(const Context& ctx, SysTime since,
                                          const ParticipantFn& each) {
  return sql::queryEach<Participant>(
      db_, ctx, sql::modifiedSince(db_.dialect(), kParticipantCols, "events_participants"),
      {since}, scanParticipantSync, each);
}

Status Repo::EachBarcodeModifiedSince(const Context& ctx, SysTime since, const BarcodeFn& each) {
  return sql::queryEach<Barcode>(db_, ctx,
                                 sql::modifiedSince(db_.dialect(), kBarcodeCols, "barcodes"),
                                 {since}, scanBarcodeSync, each);
}

Result<std::vector<Winner>> Repo::UnsyncedWinners(const Context& ctx) {
  return sql::queryAll<Winner>(db_, ctx, unsynced(kWinnerCols, "winners"), {}, scanWinnerSync);
}

Result<std::vector<Winner>> Repo::WinnersModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<Winner>(db_, ctx, sql::modifiedSince(db_.dialect(), kWinnerCols, "winners"),
                               {since}, scanWinnerSync);
}

Result<std::vector<WinnerExcluded>> Repo::WinnersExcludedModifiedSince(const Context& ctx,
                                                                       SysTime since) {
  return sql::queryAll<WinnerExcluded>(
      db_, ctx, sql::modifiedSince(db_.dialect(), kExcludedCols, "winners_excluded"), {since},
      scanExcludedSync);
}

Result<std::vector<WinnerExcluded>> Repo::UnsyncedWinnersExcluded(const Context& ctx) {
  return sql::queryAll<WinnerExcluded>(db_, ctx, unsynced(kExcludedCols, "winners_excluded"),
                                       {}, scanExcludedSync);
}

// ---- rows changed after an instant (the online side's pull) ----

Result<std::vector<Event>> Repo::EventsModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<Event>(db_, ctx, sql::modifiedSince(db_.dialect(), kEventSyncCols, "events"), {since},
                              sql::scanEvent);
}

Result<std::vector<Participant>> Repo::ParticipantsModifiedSince(const Context& ctx,
                                                                 SysTime since) {
  return sql::queryAll<Participant>(db_, ctx,
                                    sql::modifiedSince(db_.dialect(), kParticipantCols, "events_participants"),
                                    {since}, scanParticipantSync);
}

Result<std::vector<Barcode>> Repo::BarcodesModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<Barcode>(db_, ctx, sql::modifiedSince(db_.dialect(), kBarcodeCols, "barcodes"), {since},
                                scanBarcodeSync);
}

// ---- merges ----

// Event ids are shared between instances, so the incoming id is the key. An incoming
// active event first switches every other one off (one active event at most).
Status Repo::UpsertEvent(const Context& ctx, const Event& e) {
  Value now = nowValue();
  bool pg = db_.dialect().isPostgres();
  return sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
    if (e.IsActive) {
      auto off = sql::execStep(tx, ctx,
                               "UPDATE events SET is_active = FALSE, updated_at = ? "
                               "WHERE is_active = TRUE AND id <> ?",
                               {now, e.ID}, "deactivate other events");
      if (!off) return fail(off.error());
    }
    auto up = sql::execStep(
        tx, ctx,
        "INSERT INTO events (id, name, description, starts_at, series, is_active, "
        "registration_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
        "description = excluded.description, starts_at = excluded.starts_at, "
        "series = excluded.series, is_active = excluded.is_active, "
        "registration_enabled = excluded.registration_enabled, "
        "updated_at = excluded.updated_at",
        {e.ID, e.Name, e.Description, e.StartsAt, e.Series, e.IsActive, e.RegistrationEnabled,
         e.CreatedAt, e.UpdatedAt},
        "upsert event");
    if (!up) return fail(up.error());
    if (pg) {
      // A row inserted with its own id does not move PostgreSQL's id sequence; move it
      // past that id so that events created here later get fresh ids. (SQLite's
      // AUTOINCREMENT follows the largest id by itself.)
      auto seq = sql::execStep(tx, ctx,
                               "SELECT setval('events_id_seq', ?) FROM events_id_seq "
                               "WHERE last_value < ? OR NOT is_called",
                               {e.ID, e.ID}, "upsert event");
      if (!seq) return fail(seq.error());
    }
    return {};
  });
}

// Keyed by (event_id, email), guarded by updated_at (a newer stored row is kept). A stored
// row that already holds what the merge would write is left alone (a pull brings back
// the rows this side pushed; rewriting them would cost a write each and change nothing).
// event_visited is OR-merged: a check-in on either side sticks, also against a newer
// stored row; a deletion does too (there is no undoing one). A stored external id is kept.
namespace {

// The merge of one participant, as the tail of an INSERT: its two parameters are the
// merge's now. Where the guard holds, the incoming values are taken; where it does not
// (the stored row is newer), only an incoming check-in is, and the row's updated_at moves
// to now (if earlier) so that the check-in travels on.
#define EVENKO_GUARD "events_participants.updated_at <= excluded.updated_at"
#define EVENKO_TAKE(col) \
  col " = CASE WHEN " EVENKO_GUARD " THEN excluded." col " ELSE events_participants." col " END, "
constexpr std::string_view kParticipantMergeSet =
    " ON CONFLICT (event_id, email) DO UPDATE SET " EVENKO_TAKE("first_name")
        EVENKO_TAKE("last_name") EVENKO_TAKE("sur_name") EVENKO_TAKE("phone")
            EVENKO_TAKE("age") EVENKO_TAKE("children_count") EVENKO_TAKE("sex")
                EVENKO_TAKE("search_text")
    "event_visited = (events_participants.event_visited OR excluded.event_visited), "
    "deleted_at = COALESCE(events_participants.deleted_at, excluded.deleted_at), "
    "external_id = CASE WHEN " EVENKO_GUARD " THEN COALESCE(events_participants.external_id, "
    "excluded.external_id) ELSE events_participants.external_id END, "
    "updated_at = CASE WHEN " EVENKO_GUARD " THEN excluded.updated_at "
    "WHEN events_participants.updated_at > ? THEN events_participants.updated_at ELSE ? END, "
    "synced_at = CASE WHEN " EVENKO_GUARD " THEN excluded.synced_at "
    "ELSE events_participants.synced_at END, "
    "rev = events_participants.rev + 1, pushed_rev = CASE WHEN events_participants.rev = "
    "events_participants.pushed_rev THEN events_participants.rev + 1 ELSE "
    "events_participants.pushed_rev END "
    "WHERE (excluded.event_visited AND NOT events_participants.event_visited) OR "
    "(excluded.deleted_at IS NOT NULL AND events_participants.deleted_at IS NULL) OR "
    "(" EVENKO_GUARD " AND (events_participants.updated_at <> excluded.updated_at OR "
    "(events_participants.first_name, events_participants.last_name, "
    "events_participants.sur_name, events_participants.phone, events_participants.age, "
    "events_participants.children_count, events_participants.sex) IS DISTINCT FROM "
    "(excluded.first_name, excluded.last_name, excluded.sur_name, excluded.phone, "
    "excluded.age, excluded.children_count, excluded.sex) OR "
    "(events_participants.external_id IS NULL AND excluded.external_id IS NOT NULL)))";
#undef EVENKO_TAKE
#undef EVENKO_GUARD

constexpr std::string_view kParticipantMergeCols =
    "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
    "phone, age, children_count, sex, event_visited, external_id, source_instance, "
    "created_at, updated_at, synced_at, rev, pushed_rev, deleted_at, search_text) ";

constexpr std::string_view kBarcodeMergeCols =
    "INSERT INTO barcodes (event_id, participant_id, participant_email, code, email_status, "
    "created_at, updated_at, synced_at, rev, pushed_rev) ";

constexpr std::string_view kBarcodeMergeSet =
    " ON CONFLICT (code) DO UPDATE SET event_id = excluded.event_id, "
    "participant_id = excluded.participant_id, "
    "participant_email = excluded.participant_email, email_status = excluded.email_status, "
    "updated_at = excluded.updated_at, synced_at = excluded.synced_at, "
    "rev = barcodes.rev + 1, pushed_rev = CASE WHEN barcodes.rev = barcodes.pushed_rev THEN "
    "barcodes.rev + 1 ELSE barcodes.pushed_rev END "
    "WHERE barcodes.updated_at <= excluded.updated_at AND "
    "barcodes.event_id = excluded.event_id AND "
    "barcodes.participant_email = excluded.participant_email AND ("
    "barcodes.updated_at <> excluded.updated_at OR "
    "(barcodes.event_id, barcodes.participant_id, barcodes.participant_email, "
    "barcodes.email_status) IS DISTINCT FROM (excluded.event_id, excluded.participant_id, "
    "excluded.participant_email, excluded.email_status))";

std::string participantMergeOne() {
  return fmt::format("{}VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?){}",
                     kParticipantMergeCols, kParticipantMergeSet);
}

Params participantParams(const Participant& p, const Value& now) {
  return {p.EventID, p.FirstName, p.LastName, p.SurName, p.Email, p.Phone, p.Age,
          p.ChildrenCount, p.Sex, p.EventVisited, p.ExternalID, p.SourceInstance, p.CreatedAt,
          p.UpdatedAt, now, p.DeletedAt,
          participantSearchText(p.FirstName, p.LastName, p.SurName, p.Email, p.Phone)};
}

// One participant merged on conn.
Status mergeParticipant(Conn& conn, const Context& ctx, const std::string& sql,
                        const Participant& p) {
  Value now = nowValue();
  Params params = participantParams(p, now);
  params.push_back(now);
  params.push_back(now);
  auto n = sql::execStep(conn, ctx, sql, params, "upsert participant");
  if (!n) return fail(n.error());
  return {};
}

}  // namespace

Status Repo::UpsertParticipant(const Context& ctx, const Participant& p) {
  return mergeParticipant(db_, ctx, participantMergeOne(), p);
}

// Many rows at once, in chunks that each commit on their own. SQLite runs the one-row
// statements, prepared once, inside the chunk's transaction (it has no cheaper bulk
// path: a JSON row source re-reads each row's text once per column). PostgreSQL copies
// the chunk into a temporary table and merges it with one statement per chunk.
Status Repo::UpsertParticipants(const Context& ctx, const std::vector<Participant>& list) {
  const Dialect& d = db_.dialect();
  // In key order, which the unique index takes far better than scattered keys (and two
  // chunks merged at once then work on apart parts of it); one row per key, the newest
  // of several (a statement cannot change one row twice; on a tie the later one).
  std::deque<Participant> amended;
  std::vector<const Participant*> rows = newestByKey(
      list,
      [](const Participant& p) {
        return std::pair<std::int64_t, std::string_view>(p.EventID, p.Email);
      },
      amended, withEitherCheckIn);
  if (!d.isPostgres()) {
    const std::string one = participantMergeOne();
    for (std::size_t from = 0; from < rows.size(); from += kSqliteMergeChunk) {
      auto st = sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
        for (std::size_t i = from; i < std::min(rows.size(), from + kSqliteMergeChunk); ++i) {
          if (auto m = mergeParticipant(tx, ctx, one, *rows[i]); !m) return m;
        }
        return {};
      });
      if (!st) return fail(wrap(st.error(), "upsert participants"));
    }
    return {};
  }
  constexpr std::string_view kIn = "sync_in_participants";
  const std::string merge = fmt::format(
      "{}SELECT x.event_id, x.first_name, x.last_name, x.sur_name, x.email, x.phone, x.age, "
      "x.children_count, x.sex, x.event_visited, x.external_id, x.source_instance, "
      "x.created_at, x.updated_at, ?, 1, 1, x.deleted_at, x.search_text FROM {} x WHERE true{}",
      kParticipantMergeCols, kIn, kParticipantMergeSet);
  const std::size_t chunks = (rows.size() + kMergeChunk - 1) / kMergeChunk;
  auto st = eachChunk(db_, chunks, [&](std::size_t c) -> Status {
    const std::size_t from = c * kMergeChunk;
    CopyRows chunk;
    for (std::size_t i = from; i < std::min(rows.size(), from + kMergeChunk); ++i) {
      const Participant& p = *rows[i];
      chunk.num(p.EventID)
          .text(p.FirstName)
          .text(p.LastName)
          .text(p.SurName)
          .text(p.Email)
          .text(p.Phone)
          .num(p.Age)
          .num(p.ChildrenCount)
          .text(p.Sex)
          .flag(p.EventVisited)
          .optText(p.ExternalID)
          .text(p.SourceInstance)
          .time(p.CreatedAt)
          .time(p.UpdatedAt)
          .optTime(p.DeletedAt)
          .text(participantSearchText(p.FirstName, p.LastName, p.SurName, p.Email, p.Phone))
          .endRow();
    }
    return sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
      if (auto l = loadChunk(ctx, tx, kIn,
                             "event_id bigint, first_name text, last_name text, sur_name text, "
                             "email text, phone text, age bigint, children_count bigint, "
                             "sex text, event_visited boolean, external_id text, "
                             "source_instance text, created_at timestamptz, "
                             "updated_at timestamptz, deleted_at timestamptz, search_text text",
                             chunk);
          !l) {
        return l;
      }
      Value now = nowValue();
      auto n = sql::execStep(tx, ctx, merge, {now, now, now}, "upsert participants");
      if (!n) return fail(n.error());
      return {};
    });
  });
  if (!st) return fail(wrap(st.error(), "upsert participants"));
  return {};
}

Result<Repo::BarcodeMerge> Repo::UpsertBarcodes(const Context& ctx,
                                                const std::vector<Barcode>& list) {
  const Dialect& d = db_.dialect();
  BarcodeMerge out;
  std::vector<Barcode>& skipped = out.skipped;
  // One row per code, in code order (the newest of several; on a tie the later).
  std::deque<Barcode> amended;
  std::vector<const Barcode*> rows = newestByKey(
      list, [](const Barcode& b) { return std::string_view(b.Code); }, amended,
      keepNewest<Barcode>);
  if (!d.isPostgres()) {
    // In the order they came, so that what is reported keeps it.
    std::sort(rows.begin(), rows.end());
    const std::string one = fmt::format("{}VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1){}", kBarcodeMergeCols,
                                        kBarcodeMergeSet);
    for (std::size_t from = 0; from < rows.size(); from += kSqliteMergeChunk) {
      auto st = sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
        for (std::size_t i = from; i < std::min(rows.size(), from + kSqliteMergeChunk); ++i) {
          const Barcode& b = *rows[i];
          std::optional<std::int64_t> owner;
          auto got = tx.query(ctx,
                              "SELECT id FROM events_participants WHERE event_id = ? AND "
                              "email = ? ORDER BY id LIMIT 1",
                              {b.EventID, b.ParticipantEmail}, [&](const Row& r) -> Status {
                                owner = r.i64(0);
                                return {};
                              });
          if (!got) return fail(got.error());
          if (!owner) {
            skipped.push_back(b);
            continue;
          }
          std::optional<std::string> holder;
          auto held = tx.query(ctx,
                               "SELECT event_id, participant_email FROM barcodes WHERE code = ? "
                               "AND (event_id <> ? OR participant_email <> ?)",
                               {b.Code, b.EventID, b.ParticipantEmail},
                               [&](const Row& r) -> Status {
                                 holder = fmt::format("event={} email={}", r.i64(0), r.text(1));
                                 return {};
                               });
          if (!held) return fail(held.error());
          if (holder) {
            out.taken.push_back({b, *holder});
            continue;
          }
          auto n = sql::execStep(tx, ctx, one,
                                 {b.EventID, *owner, b.ParticipantEmail, b.Code, b.EmailStatus,
                                  b.CreatedAt, b.UpdatedAt, nowValue()},
                                 "upsert barcodes");
          if (!n) return fail(n.error());
        }
        return {};
      });
      if (!st) return fail(wrap(st.error(), "upsert barcodes"));
    }
    return out;
  }
  constexpr std::string_view kIn = "sync_in_barcodes";
  // Each ticket's participant is looked up by its key, one index probe per ticket
  // whatever the planner thinks of the chunk: those found are merged, the others
  // reported as skipped.
  // A code stored for another visitor is never taken over: such a ticket is reported with
  // who holds the code.
  const std::string mergeAndReportMissing = fmt::format(
      "WITH j AS MATERIALIZED (SELECT x.*, (SELECT p.id FROM events_participants p WHERE "
      "p.event_id = x.event_id AND p.email = x.participant_email) AS pid, "
      "(SELECT 'event=' || b.event_id || ' email=' || b.participant_email FROM barcodes b "
      "WHERE b.code = x.code AND (b.event_id <> x.event_id OR "
      "b.participant_email <> x.participant_email)) AS holder FROM {} x), "
      "merged AS ({}SELECT event_id, pid, participant_email, code, email_status, created_at, "
      "updated_at, ?, 1, 1 FROM j WHERE pid IS NOT NULL AND holder IS NULL{}) "
      "SELECT i, holder FROM j WHERE pid IS NULL OR holder IS NOT NULL ORDER BY i",
      kIn, kBarcodeMergeCols, kBarcodeMergeSet);
  const std::size_t chunks = (rows.size() + kMergeChunk - 1) / kMergeChunk;
  // Positions in list, with the code's holder when it is taken.
  std::vector<std::vector<std::pair<std::size_t, std::optional<std::string>>>> skippedBy(chunks);
  auto st = eachChunk(db_, chunks, [&](std::size_t c) -> Status {
    const std::size_t from = c * kMergeChunk;
    CopyRows chunk;
    for (std::size_t k = from; k < std::min(rows.size(), from + kMergeChunk); ++k) {
      const Barcode& b = *rows[k];
      chunk.num(b.EventID)
          .text(b.ParticipantEmail)
          .text(b.Code)
          .text(b.EmailStatus)
          .time(b.CreatedAt)
          .time(b.UpdatedAt)
          .num(static_cast<std::int64_t>(rows[k] - list.data()))
          .endRow();
    }
    auto& mine = skippedBy[c];
    return sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
      mine.clear();  // a failed attempt leaves nothing behind
      if (auto l = loadChunk(ctx, tx, kIn,
                             "event_id bigint, participant_email text, code text, "
                             "email_status text, created_at timestamptz, "
                             "updated_at timestamptz, i bigint",
                             chunk);
          !l) {
        return l;
      }
      auto q = tx.query(ctx, mergeAndReportMissing, {nowValue()}, [&](const Row& r) -> Status {
        mine.emplace_back(static_cast<std::size_t>(r.i64(0)), r.optText(1));
        return {};
      });
      if (!q) return fail(q.error());
      return {};
    });
  });
  if (!st) return fail(wrap(st.error(), "upsert barcodes"));
  // Reported in the order they came.
  std::vector<std::pair<std::size_t, std::optional<std::string>>> missing;
  for (const auto& part : skippedBy) missing.insert(missing.end(), part.begin(), part.end());
  std::sort(missing.begin(), missing.end());
  for (const auto& [i, holder] : missing) {
    if (holder) {
      out.taken.push_back({list[i], *holder});
    } else {
      skipped.push_back(list[i]);
    }
  }
  return out;
}

Status Repo::RegisterSyncInstance(const Context& ctx, const std::string& instanceId,
                                  const std::string& letter) {
  auto n = db_.exec(ctx,
                    "INSERT INTO sync_instances (instance_id, letter, first_seen_at, "
                    "last_seen_at) VALUES (?, ?, ?, ?) ON CONFLICT (instance_id) DO UPDATE "
                    "SET last_seen_at = excluded.last_seen_at",
                    {instanceId, letter, nowValue(), nowValue()});
  if (n) return {};
  if (!db_.dialect().isUniqueViolation(n.error())) {
    return fail(wrap(n.error(), "register sync instance"));
  }
  std::string holder;
  auto got = db_.queryOne(ctx, "SELECT instance_id FROM sync_instances WHERE letter = ?",
                          {letter}, [&](const Row& r) -> Status {
                            holder = r.text(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "register sync instance"));
  return fail(Error::msg(fmt::format("instance letter {} is already used by {}: give this "
                                     "instance an id that begins with another letter",
                                     letter, holder))
                  .absorbKinds(Error::of(ErrInstanceLetterTaken)));
}

Status Repo::RecordSyncConflicts(const Context& ctx, const std::vector<SyncConflict>& list) {
  for (const auto& c : list) {
    auto n = db_.exec(ctx,
                      "INSERT INTO sync_conflicts (kind, event_id, key, stored, incoming, "
                      "instance_id, created_at, stored_instance, stored_at, incoming_at, "
                      "car_event_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (kind, key, instance_id, incoming) DO NOTHING",
                      {c.Kind, c.EventID, c.Key, c.Stored, c.Incoming, c.InstanceID, nowValue(),
                       c.StoredInstance, c.StoredAt, c.IncomingAt, c.CarEventID});
    if (!n) return fail(wrap(n.error(), "record sync conflict"));
  }
  return {};
}

// Keyed by the ticket code. The QR image and the mail error are local: never written.
Status Repo::UpsertBarcode(const Context& ctx, const Barcode& b) {
  auto n = sql::execStep(
      db_, ctx,
      fmt::format("{}VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1){}", kBarcodeMergeCols, kBarcodeMergeSet),
      {b.EventID, b.ParticipantID, b.ParticipantEmail, b.Code, b.EmailStatus, b.CreatedAt,
       b.UpdatedAt, nowValue()},
      "upsert barcode");
  if (!n) return fail(n.error());
  return {};
}

Status Repo::UpsertWinner(const Context& ctx, const Winner& w) {
  auto n = sql::execStep(db_, ctx, winnerUpsert("winners", "won_at"),
                         {w.EventID, w.ParticipantID, w.WonAt, w.ExternalID, w.SourceInstance,
                          w.CreatedAt, w.UpdatedAt, nowValue()},
                         "upsert winner");
  if (!n) return fail(n.error());
  return {};
}

Status Repo::UpsertWinnerExcluded(const Context& ctx, const WinnerExcluded& w) {
  auto n = sql::execStep(db_, ctx, winnerUpsert("winners_excluded", "excluded_at"),
                         {w.EventID, w.ParticipantID, w.ExcludedAt, w.ExternalID,
                          w.SourceInstance, w.CreatedAt, w.UpdatedAt, nowValue()},
                         "upsert winner_excluded");
  if (!n) return fail(n.error());
  return {};
}

// An incoming active car event switches every other one off first, also when the guard
// then keeps the stored copy because it is newer.
Status Repo::UpsertCarEvent(const Context& ctx, const CarEvent& e) {
  if (auto st = requireExternalId(e.ExternalID, "UpsertCarEvent"); !st) return st;
  Value now = nowValue();
  return sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
    if (e.IsActive) {
      auto off = sql::execStep(tx, ctx,
                               "UPDATE car_events SET is_active = FALSE, updated_at = ? "
                               "WHERE is_active = TRUE AND (external_id IS NULL OR external_id <> ?)",
                               {now, *e.ExternalID}, "deactivate others");
      if (!off) return fail(off.error());
    }
    auto up = sql::execStep(
        tx, ctx,
        "INSERT INTO car_events (name, description, is_active, external_id, source_instance, "
        "created_at, updated_at, synced_at, rev, pushed_rev) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1) "
        "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
        "name = excluded.name, description = excluded.description, "
        "is_active = excluded.is_active, updated_at = excluded.updated_at, "
        "synced_at = excluded.synced_at, " + mergedRevs("car_events") +
            " WHERE car_events.updated_at <= excluded.updated_at",
        {e.Name, e.Description, e.IsActive, *e.ExternalID, e.SourceInstance, e.CreatedAt,
         e.UpdatedAt, now},
        "upsert car_event");
    if (!up) return fail(up.error());
    return {};
  });
}

// A card without a photo keeps the stored photo and its type, but takes the incoming
// photo_updated_at as it is (also when absent). An empty type is no type.
Status Repo::UpsertCarQR(const Context& ctx, const CarQR& q) {
  if (auto st = requireExternalId(q.ExternalID, "UpsertCarQR"); !st) return st;
  std::optional<std::string> mime;
  if (!q.PhotoMime.empty()) mime = q.PhotoMime;
  auto n = sql::execStep(
      db_, ctx,
      "INSERT INTO car_qrs (car_event_id, description, photo, photo_mime, photo_updated_at, "
      "external_id, source_instance, created_at, updated_at, synced_at, rev, pushed_rev) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1) "
      "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
      "description = excluded.description, photo = COALESCE(excluded.photo, car_qrs.photo), "
      "photo_mime = COALESCE(excluded.photo_mime, car_qrs.photo_mime), "
      "photo_updated_at = excluded.photo_updated_at, updated_at = excluded.updated_at, "
      "synced_at = excluded.synced_at, " + mergedRevs("car_qrs") +
          " WHERE car_qrs.updated_at <= excluded.updated_at",
      {q.CarEventID, q.Description, photoValue(q.Photo), mime, q.PhotoUpdatedAt, *q.ExternalID,
       q.SourceInstance, q.CreatedAt, q.UpdatedAt, nowValue()},
      "upsert car_qr");
  if (!n) return fail(n.error());
  return {};
}

// A stored vote never changes. A vote whose voter already voted in that car event under
// another external id is a replay from the other side, or a second vote of one browser
// elsewhere: nothing written. No statement fails on it, so that the merge can run within
// a caller's transaction (a failed statement aborts a PostgreSQL one).
Status Repo::UpsertCarVote(const Context& ctx, const CarVote& v) {
  if (auto st = requireExternalId(v.ExternalID, "UpsertCarVote"); !st) return st;
  auto n = db_.exec(ctx,
                    "INSERT INTO car_votes (car_event_id, car_qr_id, voter_token, "
                    "voter_ip_ua_hash, external_id, source_instance, created_at, updated_at, "
                    "synced_at, rev, pushed_rev) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1) "
                    "ON CONFLICT DO NOTHING",
                    {v.CarEventID, v.CarQRID, v.VoterToken, v.VoterIPUAHash, *v.ExternalID,
                     v.SourceInstance, v.CreatedAt, v.UpdatedAt, nowValue()});
  if (!n) return fail(wrap(n.error(), "upsert car_vote"));
  return {};
}

// The same car stored as winner of the car event under another external id is done too
// (left alone, without a failing statement: see UpsertCarVote).
Status Repo::UpsertCarWinner(const Context& ctx, const CarWinner& w) {
  if (auto st = requireExternalId(w.ExternalID, "UpsertCarWinner"); !st) return st;
  auto n = db_.exec(
      ctx,
      "INSERT INTO car_winners (car_event_id, car_qr_id, votes_count, external_id, "
      "source_instance, created_at, updated_at, synced_at, rev, pushed_rev) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, 1, 1 WHERE NOT EXISTS (SELECT 1 FROM car_winners "
      "WHERE car_event_id = ? AND car_qr_id = ? AND external_id IS DISTINCT FROM ?) "
      "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
      "votes_count = excluded.votes_count, updated_at = excluded.updated_at, "
      "synced_at = excluded.synced_at, " + mergedRevs("car_winners") +
          " WHERE car_winners.updated_at <= excluded.updated_at",
      {w.CarEventID, w.CarQRID, w.VotesCount, *w.ExternalID, w.SourceInstance, w.CreatedAt,
       w.UpdatedAt, nowValue(), w.CarEventID, w.CarQRID, *w.ExternalID});
  if (n) return {};
  // Two pushes at once may still meet in the index: the later one's row is the same car.
  if (!db_.dialect().isUniqueViolation(n.error())) {
    return fail(wrap(n.error(), "upsert car_winner"));
  }
  return {};
}

// ---- marking pushed rows ----

// The table name reaches the SQL text only after it passed the list of synced tables.
// The ids are one parameter on both engines, so one statement marks any number of them.
Status Repo::MarkSynced(const Context& ctx, const std::string& table,
                        const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  if (std::find(kSyncedTables.begin(), kSyncedTables.end(), table) == kSyncedTables.end()) {
    return failMsg(fmt::format("mark synced: unsupported table {}", quoted(table)));
  }
  auto n = db_.exec(ctx,
                    fmt::format("UPDATE {} SET synced_at = ?, pushed_rev = rev WHERE {} AND "
                                "pushed_rev < rev",
                                table, db_.dialect().inIds("id")),
                    {nowValue(), Ids{ids}});
  if (!n) return fail(wrap(n.error(), "mark {} synced", table));
  return {};
}

Status Repo::MarkPushed(const Context& ctx, const std::string& table,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
  if (rows.empty()) return {};
  if (std::find(kSyncedTables.begin(), kSyncedTables.end(), table) == kSyncedTables.end()) {
    return failMsg(fmt::format("mark synced: unsupported table {}", quoted(table)));
  }
  // A row is marked only where its change count is still the one that was sent: a row
  // changed since then has moved on and stays unsynced.
  const Dialect& d = db_.dialect();
  const std::string sql = fmt::format(
      "UPDATE {0} SET synced_at = ?, pushed_rev = j.rev FROM ({1}) AS j WHERE {0}.id = j.id "
      "AND {0}.rev = j.rev AND {0}.pushed_rev < j.rev",
      table, jsonRows(d, {{"id", "bigint"}, {"rev", "bigint"}}));
  Status st;
  for (std::size_t from = 0; from < rows.size() && st; from += kMarkChunk) {
    JsonRowsWriter chunk(d);
    for (std::size_t i = from; i < std::min(rows.size(), from + kMarkChunk); ++i) {
      chunk.row();
      chunk.num("id", rows[i].first).num("rev", rows[i].second).endRow();
    }
    auto n = db_.exec(ctx, sql, {nowValue(), chunk.take()});
    if (!n) st = fail(n.error());
  }
  if (!st) return fail(wrap(st.error(), "mark {} synced", table));
  return {};
}

// The server's clock, stepped back to the start of the oldest transaction still running
// on this database: a row written by such a transaction carries a change stamp after
// that start but may commit only after a pull has read, so the next pull must ask from
// there (some rows then come twice; none is missed). SQLite: now.
Result<SysTime> Repo::PullServerTime(const Context& ctx) {
  if (!db_.dialect().isPostgres()) return nowUtc();
  SysTime t = zeroTime();
  auto got = db_.queryOne(ctx,
                          "SELECT LEAST(clock_timestamp(), (SELECT MIN(xact_start) FROM "
                          "pg_stat_activity WHERE datname = current_database() AND "
                          "pid <> pg_backend_pid() AND xact_start IS NOT NULL AND "
                          "application_name <> '" + std::string(sql::kRoundLockName) + "')) "
                          "- interval '1 millisecond'",
                          {}, [&](const Row& r) -> Status {
                            t = r.time(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "read server time"));
  return t;
}

Result<bool> Repo::EventExists(const Context& ctx, std::int64_t id) {
  auto n = sql::queryInt(db_, ctx, "SELECT COUNT(*) FROM events WHERE id = ?", {id},
                         "check event exists");
  if (!n) return fail(n.error());
  return *n > 0;
}

// ---- pull cursor ----

// Never pulled: the zero time.
Result<SysTime> Repo::GetPullCursor(const Context& ctx) {
  SysTime at = zeroTime();
  auto got = db_.queryOne(ctx, "SELECT cursor_at FROM sync_cursor WHERE kind = 'pull'", {},
                          [&](const Row& r) -> Status {
                            at = r.time(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "get pull cursor"));
  return at;
}

Status Repo::SetPullCursor(const Context& ctx, SysTime t) {
  auto n = sql::execStep(db_, ctx,
                         "INSERT INTO sync_cursor (kind, cursor_at) VALUES ('pull', ?) "
                         "ON CONFLICT (kind) DO UPDATE SET cursor_at = excluded.cursor_at",
                         {t}, "set pull cursor");
  if (!n) return fail(n.error());
  return {};
}

// ---- references of the other side ----

Result<std::string> Repo::LookupParticipantEmail(const Context& ctx, std::int64_t participantId) {
  std::optional<std::string> email;
  auto got = db_.queryOne(ctx, "SELECT email FROM events_participants WHERE id = ?",
                          {participantId}, [&](const Row& r) -> Status {
                            email = r.text(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "lookup participant email"));
  if (!email) return failMsg(fmt::format("participant {} not found", participantId));
  return *email;
}

// Soft-deleted registrations count too: the e-mail stays taken in the event.
Result<std::int64_t> Repo::LookupParticipantIDByEmail(const Context& ctx, std::int64_t eventId,
                                                      const std::string& email) {
  std::optional<std::int64_t> id;
  auto got = db_.queryOne(ctx,
                          "SELECT id FROM events_participants WHERE event_id = ? AND email = ? "
                          "ORDER BY id LIMIT 1",
                          {eventId, email}, [&](const Row& r) -> Status {
                            id = r.i64(0);
                            return {};
                          });
  if (!got) return fail(wrap(got.error(), "lookup participant by email"));
  if (!id) {
    return failMsg(
        fmt::format("participant not found by (event={}, email={})", eventId, quoted(email)));
  }
  return *id;
}

}  // namespace evenko::storage
