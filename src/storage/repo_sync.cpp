// Synchronisation between an offline instance (SQLite) and the online one (PostgreSQL):
// rows still to be pushed, rows changed since a pull cursor, marking pushed rows,
// merging rows received from the other side, and the lookups that turn the other
// side's references into local ids. The reads of the car tables live with the car
// operations (repo_cars.cpp).
//
// A row is unsynced when synced_at is null or updated_at is later than synced_at. Every
// time written here is the program's now (sub-second, UTC text on SQLite) or a time
// received from the other side; both order correctly against the whole-second
// CURRENT_TIMESTAMP defaults, so a change made in the same second as a push still
// counts as a change.
//
// Merges are idempotent. A guarded merge updates the stored row only when the incoming
// updated_at is the same or later; an older incoming row leaves the stored one exactly as
// it was (synced_at included) and is not an error. Local ids are never taken from the
// other side, except for events, whose ids are shared.

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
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

void scanEventSync(const Row& r, Event& e) {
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

// Soft-deleted participants are included; their deletion does not travel.
constexpr std::string_view kParticipantCols =
    "id, event_id, event_visited, first_name, last_name, sur_name, email, phone, age, "
    "children_count, COALESCE(sex, ''), external_id, source_instance, created_at, updated_at, "
    "synced_at";

void scanParticipantSync(const Row& r, Participant& p) {
  sql::scanParticipantHead(r, p);
  p.ExternalID = r.optText(11);
  p.SourceInstance = r.text(12);
  p.CreatedAt = r.time(13);
  p.UpdatedAt = r.time(14);
  p.SyncedAt = r.optTime(15);
}

constexpr std::string_view kBarcodeCols =
    "id, event_id, participant_id, participant_email, code, email_status, created_at, "
    "updated_at, synced_at";

void scanBarcodeSync(const Row& r, Barcode& b) {
  b.ID = r.i64(0);
  b.EventID = r.i64(1);
  b.ParticipantID = r.i64(2);
  b.ParticipantEmail = r.text(3);
  b.Code = r.text(4);
  b.EmailStatus = r.text(5);
  b.CreatedAt = r.time(6);
  b.UpdatedAt = r.time(7);
  b.SyncedAt = r.optTime(8);
}

constexpr std::string_view kWinnerCols =
    "id, event_id, participant_id, won_at, external_id, source_instance, created_at, "
    "updated_at, synced_at";
constexpr std::string_view kExcludedCols =
    "id, event_id, participant_id, excluded_at, external_id, source_instance, created_at, "
    "updated_at, synced_at";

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
}

void scanWinnerSync(const Row& r, Winner& w) { scanWinnerRow(r, w, &Winner::WonAt); }
void scanExcludedSync(const Row& r, WinnerExcluded& w) {
  scanWinnerRow(r, w, &WinnerExcluded::ExcludedAt);
}

std::string unsynced(std::string_view cols, std::string_view table) {
  return fmt::format(
      "SELECT {} FROM {} WHERE synced_at IS NULL OR updated_at > synced_at "
      "ORDER BY updated_at, id",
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

// The guarded merge of winners and excluded winners: one statement, `at` names the time
// column of the table.
std::string winnerUpsert(std::string_view table, std::string_view at) {
  return fmt::format(
      "INSERT INTO {0} (event_id, participant_id, {1}, external_id, source_instance, "
      "created_at, updated_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (event_id, participant_id) DO UPDATE SET {1} = excluded.{1}, "
      "external_id = COALESCE({0}.external_id, excluded.external_id), "
      "updated_at = excluded.updated_at, synced_at = excluded.synced_at "
      "WHERE {0}.updated_at <= excluded.updated_at",
      table, at);
}

}  // namespace

// ---- many rows in one statement ----

namespace {

// Rows sent to the database as one JSON array parameter per chunk.
constexpr std::size_t kMergeChunk = 5000;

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

Result<std::vector<Winner>> Repo::UnsyncedWinners(const Context& ctx) {
  return sql::queryAll<Winner>(db_, ctx, unsynced(kWinnerCols, "winners"), {}, scanWinnerSync);
}

Result<std::vector<WinnerExcluded>> Repo::UnsyncedWinnersExcluded(const Context& ctx) {
  return sql::queryAll<WinnerExcluded>(db_, ctx, unsynced(kExcludedCols, "winners_excluded"),
                                       {}, scanExcludedSync);
}

// ---- rows changed after an instant (the online side's pull) ----

Result<std::vector<Event>> Repo::EventsModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<Event>(db_, ctx, sql::modifiedSince(db_.dialect(), kEventSyncCols, "events"), {since},
                              scanEventSync);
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

// Keyed by (event_id, email), guarded by updated_at (a newer stored row is kept).
// event_visited is OR-merged: a check-in on either side sticks, also against a newer
// stored row. A stored external id is kept. deleted_at is never written.
Status Repo::UpsertParticipant(const Context& ctx, const Participant& p) {
  auto n = sql::execStep(
      db_, ctx,
      "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
      "phone, age, children_count, sex, event_visited, external_id, source_instance, "
      "created_at, updated_at, synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (event_id, email) DO UPDATE SET first_name = excluded.first_name, "
      "last_name = excluded.last_name, sur_name = excluded.sur_name, phone = excluded.phone, "
      "age = excluded.age, children_count = excluded.children_count, sex = excluded.sex, "
      "event_visited = (events_participants.event_visited OR excluded.event_visited), "
      "external_id = COALESCE(events_participants.external_id, excluded.external_id), "
      "updated_at = excluded.updated_at, synced_at = excluded.synced_at "
      "WHERE events_participants.updated_at <= excluded.updated_at",
      {p.EventID, p.FirstName, p.LastName, p.SurName, p.Email, p.Phone, p.Age, p.ChildrenCount,
       p.Sex, p.EventVisited, p.ExternalID, p.SourceInstance, p.CreatedAt, p.UpdatedAt,
       nowValue()},
      "upsert participant");
  if (!n) return fail(n.error());
  if (!p.EventVisited) return {};
  // A check-in is never lost to the guard: when the stored row is newer (its names were
  // changed here meanwhile) it still takes the visit, and counts as changed so that it
  // travels on.
  Value now = nowValue();
  auto visited = sql::execStep(db_, ctx,
                               "UPDATE events_participants SET event_visited = TRUE, "
                               "updated_at = CASE WHEN updated_at > ? THEN updated_at ELSE ? END "
                               "WHERE event_id = ? AND email = ? AND event_visited = FALSE",
                               {now, now, p.EventID, p.Email}, "upsert participant");
  if (!visited) return fail(visited.error());
  return {};
}

Status Repo::UpsertParticipants(const Context& ctx, const std::vector<Participant>& list) {
  const Dialect& d = db_.dialect();
  // One row per key: the newest of several (a statement cannot change one row twice).
  std::map<std::pair<std::int64_t, std::string_view>, const Participant*> newest;
  for (const auto& p : list) {
    auto& slot = newest[{p.EventID, p.Email}];
    if (!slot || slot->UpdatedAt <= p.UpdatedAt) slot = &p;
  }
  const std::string rows = jsonRows(
      d, {{"event_id", "bigint"}, {"first_name", "text"}, {"last_name", "text"},
          {"sur_name", "text"}, {"email", "text"}, {"phone", "text"}, {"age", "bigint"},
          {"children_count", "bigint"}, {"sex", "text"}, {"event_visited", "boolean"},
          {"external_id", "text"}, {"source_instance", "text"}, {"created_at", "timestamptz"},
          {"updated_at", "timestamptz"}});
  const std::string merge = fmt::format(
      "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
      "phone, age, children_count, sex, event_visited, external_id, source_instance, "
      "created_at, updated_at, synced_at) "
      "SELECT x.event_id, x.first_name, x.last_name, x.sur_name, x.email, x.phone, x.age, "
      "x.children_count, x.sex, x.event_visited, x.external_id, x.source_instance, "
      "x.created_at, x.updated_at, ? FROM ({}) x WHERE true "
      "ON CONFLICT (event_id, email) DO UPDATE SET first_name = excluded.first_name, "
      "last_name = excluded.last_name, sur_name = excluded.sur_name, phone = excluded.phone, "
      "age = excluded.age, children_count = excluded.children_count, sex = excluded.sex, "
      "event_visited = (events_participants.event_visited OR excluded.event_visited), "
      "external_id = COALESCE(events_participants.external_id, excluded.external_id), "
      "updated_at = excluded.updated_at, synced_at = excluded.synced_at "
      "WHERE events_participants.updated_at <= excluded.updated_at",
      rows);
  // Check-ins stick also where the guard kept a newer stored row (see UpsertParticipant).
  const std::string visits = fmt::format(
      "UPDATE events_participants SET event_visited = TRUE, "
      "updated_at = CASE WHEN updated_at > ? THEN updated_at ELSE ? END "
      "WHERE event_visited = FALSE AND (event_id, email) IN (SELECT x.event_id, x.email FROM "
      "({}) x)",
      jsonRows(d, {{"event_id", "bigint"}, {"email", "text"}}));
  auto it = newest.begin();
  while (it != newest.end()) {
    JsonRowsWriter chunk(d), visited(d);
    for (; it != newest.end() && chunk.rows() < kMergeChunk; ++it) {
      const Participant& p = *it->second;
      chunk.row();
      chunk.num("event_id", p.EventID)
          .text("first_name", p.FirstName)
          .text("last_name", p.LastName)
          .text("sur_name", p.SurName)
          .text("email", p.Email)
          .text("phone", p.Phone)
          .num("age", p.Age)
          .num("children_count", p.ChildrenCount)
          .text("sex", p.Sex)
          .flag("event_visited", p.EventVisited)
          .optText("external_id", p.ExternalID)
          .text("source_instance", p.SourceInstance)
          .time("created_at", p.CreatedAt)
          .time("updated_at", p.UpdatedAt)
          .endRow();
      if (p.EventVisited) {
        visited.row();
        visited.num("event_id", p.EventID).text("email", p.Email).endRow();
      }
    }
    Value now = nowValue();
    auto n = sql::execStep(db_, ctx, merge, {now, chunk.take()}, "upsert participants");
    if (!n) return fail(n.error());
    if (visited.rows() == 0) continue;
    auto v = sql::execStep(db_, ctx, visits, {now, now, visited.take()}, "upsert participants");
    if (!v) return fail(v.error());
  }
  return {};
}

Result<std::vector<Barcode>> Repo::UpsertBarcodes(const Context& ctx,
                                                  const std::vector<Barcode>& list) {
  const Dialect& d = db_.dialect();
  const std::string rows =
      jsonRows(d, {{"event_id", "bigint"}, {"participant_email", "text"}, {"code", "text"},
                   {"email_status", "text"}, {"created_at", "timestamptz"},
                   {"updated_at", "timestamptz"}, {"i", "bigint"}});
  const std::string merge = fmt::format(
      "INSERT INTO barcodes (event_id, participant_id, participant_email, code, email_status, "
      "created_at, updated_at, synced_at) "
      "SELECT x.event_id, p.id, x.participant_email, x.code, x.email_status, x.created_at, "
      "x.updated_at, ? FROM ({}) x JOIN events_participants p "
      "ON p.event_id = x.event_id AND p.email = x.participant_email WHERE true "
      "ON CONFLICT (code) DO UPDATE SET event_id = excluded.event_id, "
      "participant_id = excluded.participant_id, "
      "participant_email = excluded.participant_email, email_status = excluded.email_status, "
      "updated_at = excluded.updated_at, synced_at = excluded.synced_at "
      "WHERE barcodes.updated_at <= excluded.updated_at",
      rows);
  const std::string missing = fmt::format(
      "SELECT x.i FROM ({}) x WHERE NOT EXISTS (SELECT 1 FROM events_participants p "
      "WHERE p.event_id = x.event_id AND p.email = x.participant_email) ORDER BY x.i",
      rows);
  std::vector<Barcode> skipped;
  for (std::size_t from = 0; from < list.size(); from += kMergeChunk) {
    JsonRowsWriter chunk(d);
    for (std::size_t i = from; i < std::min(list.size(), from + kMergeChunk); ++i) {
      const Barcode& b = list[i];
      chunk.row();
      chunk.num("event_id", b.EventID)
          .text("participant_email", b.ParticipantEmail)
          .text("code", b.Code)
          .text("email_status", b.EmailStatus)
          .time("created_at", b.CreatedAt)
          .time("updated_at", b.UpdatedAt)
          .num("i", static_cast<std::int64_t>(i))
          .endRow();
    }
    const std::string json = chunk.take();
    auto st = db_.query(ctx, missing, {json}, [&](const Row& r) -> Status {
      skipped.push_back(list[static_cast<std::size_t>(r.i64(0))]);
      return {};
    });
    if (!st) return fail(wrap(st.error(), "upsert barcodes"));
    auto n = sql::execStep(db_, ctx, merge, {nowValue(), json}, "upsert barcodes");
    if (!n) return fail(n.error());
  }
  return skipped;
}

// Keyed by the ticket code. The QR image and the mail error are local: never written.
Status Repo::UpsertBarcode(const Context& ctx, const Barcode& b) {
  auto n = sql::execStep(
      db_, ctx,
      "INSERT INTO barcodes (event_id, participant_id, participant_email, code, email_status, "
      "created_at, updated_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (code) DO UPDATE SET event_id = excluded.event_id, "
      "participant_id = excluded.participant_id, "
      "participant_email = excluded.participant_email, email_status = excluded.email_status, "
      "updated_at = excluded.updated_at, synced_at = excluded.synced_at "
      "WHERE barcodes.updated_at <= excluded.updated_at",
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
        "created_at, updated_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
        "name = excluded.name, description = excluded.description, "
        "is_active = excluded.is_active, updated_at = excluded.updated_at, "
        "synced_at = excluded.synced_at WHERE car_events.updated_at <= excluded.updated_at",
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
      "external_id, source_instance, created_at, updated_at, synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
      "description = excluded.description, photo = COALESCE(excluded.photo, car_qrs.photo), "
      "photo_mime = COALESCE(excluded.photo_mime, car_qrs.photo_mime), "
      "photo_updated_at = excluded.photo_updated_at, updated_at = excluded.updated_at, "
      "synced_at = excluded.synced_at WHERE car_qrs.updated_at <= excluded.updated_at",
      {q.CarEventID, q.Description, photoValue(q.Photo), mime, q.PhotoUpdatedAt, *q.ExternalID,
       q.SourceInstance, q.CreatedAt, q.UpdatedAt, nowValue()},
      "upsert car_qr");
  if (!n) return fail(n.error());
  return {};
}

// A stored vote never changes. A vote whose voter already voted in that car event under
// another external id is a replay from the other side: done, nothing written.
Status Repo::UpsertCarVote(const Context& ctx, const CarVote& v) {
  if (auto st = requireExternalId(v.ExternalID, "UpsertCarVote"); !st) return st;
  auto n = db_.exec(ctx,
                    "INSERT INTO car_votes (car_event_id, car_qr_id, voter_token, "
                    "voter_ip_ua_hash, external_id, source_instance, created_at, updated_at, "
                    "synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO NOTHING",
                    {v.CarEventID, v.CarQRID, v.VoterToken, v.VoterIPUAHash, *v.ExternalID,
                     v.SourceInstance, v.CreatedAt, v.UpdatedAt, nowValue()});
  if (!n && !db_.dialect().isUniqueViolation(n.error())) {
    return fail(wrap(n.error(), "upsert car_vote"));
  }
  return {};
}

// The same car stored as winner of the car event under another external id is done too.
Status Repo::UpsertCarWinner(const Context& ctx, const CarWinner& w) {
  if (auto st = requireExternalId(w.ExternalID, "UpsertCarWinner"); !st) return st;
  auto n = db_.exec(
      ctx,
      "INSERT INTO car_winners (car_event_id, car_qr_id, votes_count, external_id, "
      "source_instance, created_at, updated_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (external_id) WHERE external_id IS NOT NULL DO UPDATE SET "
      "votes_count = excluded.votes_count, updated_at = excluded.updated_at, "
      "synced_at = excluded.synced_at WHERE car_winners.updated_at <= excluded.updated_at",
      {w.CarEventID, w.CarQRID, w.VotesCount, *w.ExternalID, w.SourceInstance, w.CreatedAt,
       w.UpdatedAt, nowValue()});
  if (!n && !db_.dialect().isUniqueViolation(n.error())) {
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
                    fmt::format("UPDATE {} SET synced_at = ? WHERE {}", table,
                                db_.dialect().inIds("id")),
                    {nowValue(), Ids{ids}});
  if (!n) return fail(wrap(n.error(), "mark {} synced", table));
  return {};
}

Status Repo::MarkPushed(const Context& ctx, const std::string& table,
                        const std::vector<std::pair<std::int64_t, SysTime>>& rows) {
  if (rows.empty()) return {};
  if (std::find(kSyncedTables.begin(), kSyncedTables.end(), table) == kSyncedTables.end()) {
    return failMsg(fmt::format("mark synced: unsupported table {}", quoted(table)));
  }
  const std::string sql = fmt::format("UPDATE {} SET synced_at = ? WHERE id = ?", table);
  auto st = sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
    for (const auto& [id, updatedAt] : rows) {
      auto n = tx.exec(ctx, sql, {updatedAt, id});
      if (!n) return fail(n.error());
    }
    return {};
  });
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
                          "pid <> pg_backend_pid() AND xact_start IS NOT NULL)) "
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
