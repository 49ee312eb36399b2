// The migration series and runner on both engines: the schema they build, repeat runs,
// failed versions, and the data conversions of versions 13 and 14.

#include "storage/migrations.hpp"

#include <gtest/gtest.h>

#include "core/search_text.hpp"

#include <set>

#include "storage/harness.hpp"

namespace evenko::storage_test {
namespace {

using storage::Params;
using storage::Row;

// The version the embedded series must end at. It is also the expected number of rows in
// schema_migrations, so the versions must run from 1 without a gap. Adding a migration means
// raising this number; the tests use kNewest + 1, now 32, for a version of their own.
constexpr std::int64_t kNewest = 31;

// ---- the final schema, in logical types --------------------------------------------

struct Col {
  const char* name;
  const char* type;  // key, ref, int, text, flag, time, bytes
  bool nullable;
  const char* def;  // normalised: lower case, casts removed; "" = none
};

// The expected columns of one table. Their order here does not matter, because expectedSchema puts
// them into a set of text lines.
struct Table {
  const char* name;
  std::vector<Col> cols;
};

// The columns shared by the tables that are synchronised between instances. A change here changes
// the expectation for each table that is built with syncCols().
std::vector<Col> syncCols() {
  return {{"external_id", "text", true, ""},
          {"source_instance", "text", false, "'local'"},
          {"created_at", "time", false, "current_timestamp"},
          {"updated_at", "time", false, "current_timestamp"},
          {"synced_at", "time", true, ""}};
}

// Takes the first list by value and appends to that copy, so calls can be nested, as
// events_participants does to put three more columns after the shared ones.
std::vector<Col> plus(std::vector<Col> a, const std::vector<Col>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Col kId{"id", "key", false, ""};
const Col kCreated{"created_at", "time", false, "current_timestamp"};
const Col kUpdated{"updated_at", "time", false, "current_timestamp"};

// The part of the schema that both engines share, written in logical types that physicalType
// translates. The change counters, the PostgreSQL-only columns and the limits' table are not here;
// expectedSchema adds them. A "ref" gives the column's type and does not imply a foreign key:
// barcodes.event_id is a "ref" but has no line in kFinalForeignKeys.
std::vector<Table> finalTables() {
  // The two winners tables differ in their name and in the name of their time column, so one
  // lambda describes both.
  auto winners = [](const char* name, const char* timeCol) {
    return Table{name, plus({kId,
                             {"event_id", "ref", false, ""},
                             {"participant_id", "ref", false, ""},
                             {timeCol, "time", false, "current_timestamp"}},
                            syncCols())};
  };
  return {
      {"events",
       {kId,
        {"name", "text", false, ""},
        {"description", "text", false, ""},
        {"starts_at", "time", true, ""},
        kCreated,
        kUpdated,
        {"series", "text", false, "''"},
        {"is_active", "flag", false, "false"},
        {"registration_enabled", "flag", false, "true"}}},
      {"events_participants", plus(plus({kId,
                                         {"event_id", "ref", false, ""},
                                         {"event_visited", "flag", false, "false"},
                                         {"first_name", "text", false, ""},
                                         {"last_name", "text", false, ""},
                                         {"sur_name", "text", false, ""},
                                         {"email", "text", false, ""},
                                         {"phone", "text", false, ""},
                                         {"age", "int", false, ""},
                                         {"children_count", "int", false, ""}},
                                        syncCols()),
                                   {{"deleted_at", "time", true, ""},
                                    {"sex", "text", true, ""},
                                    {"search_text", "text", false, "''"}})},
      {"barcodes",
       {kId,
        {"event_id", "ref", false, ""},
        {"participant_id", "ref", false, ""},
        {"participant_email", "text", false, ""},
        {"code", "text", false, ""},
        kCreated,
        kUpdated,
        {"synced_at", "time", true, ""},
        {"email_status", "text", false, "'pending'"},
        {"email_error", "text", false, "''"},
        {"b64_image", "text", false, "''"},
        {"claimed_until", "time", true, ""}}},
      {"email_verifications",
       {kId,
        {"email", "text", false, ""},
        {"code", "text", false, ""},
        kCreated,
        {"expired_at", "time", false, ""},
        {"token", "text", false, "''"},
        {"is_verified", "flag", false, "false"},
        kUpdated,
        {"email_status", "text", false, "'pending'"},
        {"email_error", "text", false, "''"},
        {"failed_attempts", "int", false, "0"},
        {"claimed_until", "time", true, ""}}},
      {"mail_pace", {{"job", "text", false, ""}, {"last_sent_at", "time", false, ""}}},
      winners("winners", "won_at"),
      winners("winners_excluded", "excluded_at"),
      {"users",
       {kId,
        {"login", "text", false, ""},
        {"password_hash", "text", false, ""},
        kCreated,
        kUpdated}},
      {"sessions",
       {{"id", "text", false, ""},
        {"user_id", "ref", false, ""},
        {"expires_at", "time", false, ""},
        kCreated}},
      {"tasks",
       {kId,
        {"name", "text", false, ""},
        {"description", "text", true, ""},
        {"status", "text", false, "'pending'"},
        {"error", "text", true, ""},
        {"created_at", "time", true, "current_timestamp"},
        {"started_at", "time", true, ""},
        {"completed_at", "time", true, ""}}},
      {"sync_cursor", {{"kind", "text", false, ""}, {"cursor_at", "time", false, ""}}},
      {"sync_instances",
       {{"instance_id", "text", false, ""},
        {"letter", "text", false, ""},
        {"first_seen_at", "time", false, "current_timestamp"},
        {"last_seen_at", "time", false, "current_timestamp"}}},
      {"sync_conflicts",
       {kId,
        {"kind", "text", false, ""},
        {"event_id", "ref", false, ""},
        {"key", "text", false, ""},
        {"stored", "text", false, ""},
        {"incoming", "text", false, ""},
        {"instance_id", "text", false, ""},
        kCreated,
        {"stored_instance", "text", false, "''"},
        {"stored_at", "time", true, ""},
        {"incoming_at", "time", true, ""},
        {"car_event_id", "ref", true, ""}}},
      {"sync_checkins",
       {kId,
        {"event_id", "ref", false, ""},
        {"email", "text", false, ""},
        {"instance_id", "text", false, ""},
        {"checked_in_at", "time", false, ""}}},
      {"sync_status", {{"kind", "text", false, ""}, {"body", "text", false, ""}}},
      {"gate_passes",
       {kId,
        {"event_id", "ref", false, ""},
        {"token_hash", "text", false, ""},
        {"label", "text", false, "''"},
        {"created_at", "time", false, ""},
        {"expires_at", "time", false, ""},
        {"revoked_at", "time", true, ""},
        {"last_seen_at", "time", true, ""}}},
      {"gate_sessions",
       {{"id_hash", "text", false, ""},
        {"gate_pass_id", "ref", false, ""},
        {"expires_at", "time", false, ""},
        {"created_at", "time", false, ""}}},
      {"car_events", plus({kId,
                           {"name", "text", false, ""},
                           {"description", "text", false, "''"},
                           {"is_active", "flag", false, "false"}},
                          syncCols())},
      {"car_qrs", plus({kId,
                        {"car_event_id", "ref", false, ""},
                        {"description", "text", false, "''"},
                        {"photo", "bytes", true, ""},
                        {"photo_mime", "text", true, ""},
                        {"photo_updated_at", "time", true, ""}},
                       syncCols())},
      {"car_votes", plus({kId,
                          {"car_event_id", "ref", false, ""},
                          {"car_qr_id", "ref", false, ""},
                          {"voter_token", "text", false, ""},
                          {"voter_ip_ua_hash", "text", false, "''"}},
                         syncCols())},
      {"car_winners", plus({kId,
                            {"car_event_id", "ref", false, ""},
                            {"car_qr_id", "ref", false, ""},
                            {"votes_count", "int", false, ""}},
                           syncCols())},
  };
}

// Indexes other than primary keys: "table name(columns) [unique] [partial]"; indexes made
// by a UNIQUE constraint have no name of ours and show as "-".
const std::set<std::string> kFinalIndexes = {
    "events idx_events_is_active(is_active)",
    "events idx_events_is_active_uniq(is_active) unique partial",
    "events_participants idx_participants_external(external_id) unique partial",
    "events_participants idx_events_participants_event_email(event_id,email) unique",
    "events_participants idx_participants_deleted_at(deleted_at)",
    "events_participants idx_participants_event_created(event_id,created_at)",
    "barcodes idx_barcodes_code(code) unique",
    "barcodes idx_barcodes_email_status(email_status)",
    "barcodes idx_barcodes_participant(participant_id)",
    "email_verifications -(email) unique",
    "email_verifications idx_email_verifications_email_status(email_status)",
    "winners -(event_id,participant_id) unique",
    "winners idx_winners_event(event_id)",
    "winners idx_winners_external_simplified(external_id) unique partial",
    "winners idx_winners_participant(participant_id)",
    "winners_excluded -(event_id,participant_id) unique",
    "winners_excluded idx_winners_excluded_event(event_id)",
    "winners_excluded idx_winners_excluded_external(external_id) unique partial",
    "users -(login) unique",
    "users idx_users_login(login)",
    "sessions idx_sessions_user_id(user_id)",
    "sessions idx_sessions_expires_at(expires_at)",
    "tasks -(name) unique",
    "tasks idx_tasks_status(status)",
    "car_events idx_car_events_external(external_id) unique partial",
    "car_events idx_car_events_active(is_active) unique partial",
    "car_qrs idx_car_qrs_external(external_id) unique partial",
    "car_qrs idx_car_qrs_event(car_event_id)",
    "car_votes idx_car_votes_external(external_id) unique partial",
    "car_votes idx_car_votes_event_voter(car_event_id,voter_token) unique",
    "car_votes idx_car_votes_qr(car_qr_id)",
    "car_winners -(car_event_id,car_qr_id) unique",
    "car_winners idx_car_winners_external(external_id) unique partial",
    "sync_instances -(letter) unique",
    "sync_conflicts -(kind,key,instance_id,incoming) unique",
    "sync_conflicts idx_sync_conflicts_event(event_id,created_at)",
    "sync_conflicts idx_sync_conflicts_car_event(car_event_id,created_at) partial",
    "sync_checkins -(event_id,email,instance_id) unique",
    "gate_passes -(token_hash) unique",
    "gate_passes idx_gate_passes_event_id(event_id)",
    "gate_sessions idx_gate_sessions_pass(gate_pass_id)",
};

// Foreign keys as "table.column -> table.column action", where the action is what happens on
// delete. Both catalogue readers must produce exactly this spelling.
const std::set<std::string> kFinalForeignKeys = {
    "winners.event_id -> events.id CASCADE",
    "winners.participant_id -> events_participants.id CASCADE",
    "winners_excluded.event_id -> events.id CASCADE",
    "winners_excluded.participant_id -> events_participants.id CASCADE",
    "sessions.user_id -> users.id CASCADE",
    "car_qrs.car_event_id -> car_events.id CASCADE",
    "car_votes.car_event_id -> car_events.id CASCADE",
    "car_votes.car_qr_id -> car_qrs.id CASCADE",
    "car_winners.car_event_id -> car_events.id CASCADE",
    "car_winners.car_qr_id -> car_qrs.id NO ACTION",
    "gate_passes.event_id -> events.id CASCADE",
    "gate_sessions.gate_pass_id -> gate_passes.id CASCADE",
};

// ---- the schema as the engine's catalogue reports it --------------------------------

struct Schema {
  // Four sets of one-line descriptions. Since they are sets, the order in which a catalogue lists
  // things has no effect, and two schemas can be compared line by line as text.
  std::set<std::string> tables, columns, indexes, foreignKeys;
};

// Translates a logical type into the name the engine's catalogue reports; the first of each pair
// is SQLite's, the second PostgreSQL's. The word "serial" is no part of a catalogue's type: the
// readers append it to columns that number themselves, so "key" becomes "bigint serial" on
// PostgreSQL and "INTEGER serial" on SQLite.
std::string physicalType(Engine e, const std::string& logical) {
  static const std::map<std::string, std::pair<std::string, std::string>> m = {
      {"key", {"INTEGER serial", "bigint serial"}},
      {"ref", {"INTEGER", "bigint"}},
      {"int", {"INTEGER", "integer"}},
      {"text", {"TEXT", "text"}},
      {"flag", {"BOOLEAN", "boolean"}},
      {"time", {"TIMESTAMP", "timestamp with time zone"}},
      {"bytes", {"BLOB", "bytea"}},
  };
  // at() throws on a logical type that the table does not list, so a misspelt one in finalTables
  // ends the test instead of being compared.
  const auto& p = m.at(logical);
  return e == Engine::Postgres ? p.second : p.first;
}

// Expected and reported columns both go through this function, so they can differ in content but
// not in layout. The name column of events on SQLite reads "events.name TEXT not-null default[]".
std::string columnLine(const std::string& table, const std::string& name, const std::string& type,
                       bool nullable, std::string def) {
  return fmt::format("{}.{} {} {} default[{}]", table, name, type, nullable ? "null" : "not-null",
                     def);
}

// Lower case, without PostgreSQL's "::type" casts.
std::string normaliseDefault(std::string d) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the step through unsigned char.
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Cuts the text at the first "::": 'pending'::text becomes 'pending', which is how SQLite
  // reports the same default. A default without a cast, such as clock_timestamp(), stays whole.
  if (auto p = d.find("::"); p != std::string::npos) d.resize(p);
  return d;
}

// Builds the full expectation for one engine: the shared tables in that engine's types, then the
// columns and indexes that follow a pattern over several tables, and last what PostgreSQL has in
// addition. The result has the same form as that of sqliteSchema and postgresSchema.
Schema expectedSchema(Engine e) {
  Schema s;
  for (const auto& t : finalTables()) {
    s.tables.insert(t.name);
    for (const auto& c : t.cols) {
      s.columns.insert(columnLine(t.name, c.name, physicalType(e, c.type), c.nullable, c.def));
    }
  }
  // The runner's own table is expected by name alone. Both readers record its name and then leave
  // out its columns and indexes, so these are not compared.
  s.tables.insert("schema_migrations");
  s.indexes = kFinalIndexes;
  s.foreignKeys = kFinalForeignKeys;
  // Every pushed table counts its changes: rev, and the count last pushed.
  for (const char* t : {"events_participants", "barcodes", "winners", "winners_excluded",
                        "car_events", "car_qrs", "car_votes", "car_winners"}) {
    // "ref" is used here for its width, not as a reference: it stands for bigint on PostgreSQL. A
    // new row starts with rev 1 and pushed_rev 0, so by its defaults it counts as not yet pushed.
    s.columns.insert(columnLine(t, "rev", physicalType(e, "ref"), false, "1"));
    s.columns.insert(columnLine(t, "pushed_rev", physicalType(e, "ref"), false, "0"));
    // For barcodes this gives "barcodes idx_barcodes_unpushed(id) partial". The line says that the
    // index has a condition but not which one, so a changed condition would not show up in the
    // comparison.
    s.indexes.insert(fmt::format("{} idx_{}_unpushed(id) partial", t, t));
  }
  if (e == Engine::Postgres) {
    // The per-client limits' counts, shared by the online servers (SQLite's offline
    // server keeps them in memory).
    s.tables.insert("rate_limit_counts");
    s.columns.insert(columnLine("rate_limit_counts", "key", physicalType(e, "text"), false, ""));
    // The window bounds are whole milliseconds since the epoch, which do not fit a 32-bit integer,
    // so they are expected as bigint.
    for (const char* c : {"window_start", "window_end"}) {
      s.columns.insert(columnLine("rate_limit_counts", c, physicalType(e, "ref"), false, ""));
    }
    s.columns.insert(columnLine("rate_limit_counts", "events", physicalType(e, "int"), false, ""));
    // The online server's change stamps of the rows it serves to pulls.
    for (const char* t : {"events", "events_participants", "barcodes", "car_events", "car_qrs",
                          "car_votes", "car_winners", "winners", "winners_excluded"}) {
      // This list also holds events, which has no push counters above.
      s.columns.insert(columnLine(t, "changed_at", physicalType(e, "time"), false,
                                  "clock_timestamp()"));
      s.indexes.insert(fmt::format("{} idx_{}_changed(changed_at)", t, t));
    }
  }
  return s;
}

using Rows = std::vector<std::vector<std::string>>;

// Reads a whole result as text, so that rows of any shape can be compared with literals. If the
// query fails, the failure is recorded with its SQL and the rows read so far are returned; callers
// therefore go on, possibly with an empty list.
Rows textRows(storage::Db& db, const Context& ctx, std::string_view sql,
              const Params& params = {}) {
  Rows out;
  auto st = db.query(ctx, sql, params, [&](const Row& r) {
    std::vector<std::string> row;
    for (int i = 0; i < r.size(); ++i) row.push_back(r.text(i));
    out.push_back(std::move(row));
    return Status{};
  });
  EXPECT_TRUE(st) << sql << ": " << st.error().text();
  return out;
}

Schema sqliteSchema(storage::Db& db, const Context& ctx) {
  Schema s;
  // Names that start with sqlite_ belong to SQLite itself, such as sqlite_sequence, which appears
  // once a table uses AUTOINCREMENT. They are no part of the migrations' schema.
  for (auto& t : textRows(db, ctx,
                          "SELECT name FROM sqlite_master WHERE type = 'table' "
                          "AND name NOT LIKE 'sqlite_%'")) {
    const std::string& table = t[0];
    s.tables.insert(table);
    if (table == "schema_migrations") continue;
    for (auto& c : textRows(db, ctx,
                            "SELECT name, type, \"notnull\", COALESCE(dflt_value, ''), pk "
                            "FROM pragma_table_info(?)",
                            {table})) {
      // pk is 0 for an ordinary column and otherwise the column's position in the primary key,
      // counted from 1, so the test is for "not 0" rather than for "1".
      bool pk = c[4] != "0";
      // An INTEGER primary key is SQLite's row id and numbers itself. A text key such as
      // sessions.id keeps its plain type.
      std::string type = c[1] + (pk && c[1] == "INTEGER" ? " serial" : "");
      // SQLite reports notnull = 0 for a key column that was not declared NOT NULL. Counting key
      // columns as not nullable makes them agree with PostgreSQL, where a primary key implies NOT
      // NULL.
      bool nullable = c[2] == "0" && !pk;
      s.columns.insert(columnLine(table, c[0], type, nullable, normaliseDefault(c[3])));
    }
    for (auto& i :
         textRows(db, ctx, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)",
                  {table})) {
      // A text primary key gets an automatic index with origin "pk", while an INTEGER one has no
      // index at all. Leaving these out keeps the list the same for both kinds of key and for both
      // engines.
      if (i[2] == "pk") continue;
      std::string cols;
      // The order of the columns is part of an index's meaning: (event_id,email) serves other
      // lookups than (email,event_id). Hence the sort by position before the names are joined.
      for (auto& c :
           textRows(db, ctx, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {i[0]})) {
        cols += (cols.empty() ? "" : ",") + c[0];
      }
      // Origin "u" means that a UNIQUE constraint made the index. Its name is then generated and
      // differs between the engines, so "-" takes its place: the constraint on users.login reads
      // "users -(login) unique" on both.
      s.indexes.insert(fmt::format("{} {}({}){}{}", table, i[2] == "u" ? "-" : i[0], cols,
                                   i[1] == "1" ? " unique" : "", i[3] == "1" ? " partial" : ""));
    }
    // The column names from, table and to are SQL keywords, so they are quoted. The action comes
    // back spelled out, as in "NO ACTION", and needs no translation here.
    for (auto& f : textRows(db, ctx,
                            "SELECT \"from\", \"table\", \"to\", on_delete "
                            "FROM pragma_foreign_key_list(?)",
                            {table})) {
      s.foreignKeys.insert(fmt::format("{}.{} -> {}.{} {}", table, f[0], f[1], f[2], f[3]));
    }
  }
  return s;
}

// The PostgreSQL counterpart of sqliteSchema. Columns come from information_schema table by table;
// indexes and foreign keys come from the pg_ catalogues with one query for the whole schema, so
// those queries have to do their own filtering.
Schema postgresSchema(storage::Db& db, const Context& ctx) {
  Schema s;
  for (auto& t : textRows(db, ctx,
                          "SELECT table_name FROM information_schema.tables "
                          "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'")) {
    const std::string& table = t[0];
    s.tables.insert(table);
    if (table == "schema_migrations") continue;
    for (auto& c : textRows(db, ctx,
                            "SELECT column_name, data_type, is_nullable, "
                            "COALESCE(column_default, '') FROM information_schema.columns "
                            "WHERE table_schema = 'public' AND table_name = ?",
                            {table})) {
      // A self-numbering column shows up as a default that calls nextval with the name of its
      // sequence. It is replaced by the word "serial" and an empty default, so that the sequence's
      // name stays out of the comparison and the line matches physicalType's "bigint serial".
      bool serial = c[3].starts_with("nextval(");
      s.columns.insert(columnLine(table, c[0], c[1] + (serial ? " serial" : ""), c[2] == "YES",
                                  serial ? "" : normaliseDefault(c[3])));
    }
  }
  // The left join keeps indexes without a constraint, with an empty contype. Its limit to 'u' and
  // 'p' matters because a foreign key's constraint also points at the index it relies on, and
  // would repeat that index here as if it were an ordinary one. WITH ORDINALITY remembers each
  // column's place in the index, which the join to pg_attribute would otherwise lose.
  for (auto& i : textRows(db, ctx, R"(
      SELECT t.relname, i.relname, ix.indisunique::text, (ix.indpred IS NOT NULL)::text,
             COALESCE(c.contype::text, ''),
             array_to_string(ARRAY(
               SELECT a.attname FROM unnest(ix.indkey) WITH ORDINALITY k(attnum, ord)
               JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum
               ORDER BY k.ord), ',')
      FROM pg_index ix
      JOIN pg_class i ON i.oid = ix.indexrelid
      JOIN pg_class t ON t.oid = ix.indrelid
      JOIN pg_namespace n ON n.oid = t.relnamespace
      LEFT JOIN pg_constraint c ON c.conindid = ix.indexrelid AND c.contype IN ('u', 'p')
      WHERE n.nspname = 'public' AND NOT ix.indisprimary AND t.relname <> 'schema_migrations')")) {
    // The booleans were cast to text in the query, so they arrive as "true" or "false", not as the
    // "1" or "0" that the SQLite reader tests for.
    s.indexes.insert(fmt::format("{} {}({}){}{}", i[0], i[4] == "u" ? "-" : i[1], i[5],
                                 i[2] == "true" ? " unique" : "",
                                 i[3] == "true" ? " partial" : ""));
  }
  // The CASE turns PostgreSQL's one-letter actions into SQLite's words, so one expected list
  // serves both engines; another action would show as its bare letter. conkey[1] is the first
  // column of the key, arrays being counted from 1 here, which is enough for the single-column
  // keys in kFinalForeignKeys.
  for (auto& f : textRows(db, ctx, R"(
      SELECT t.relname, a.attname, rt.relname, ra.attname,
             CASE c.confdeltype WHEN 'c' THEN 'CASCADE' WHEN 'a' THEN 'NO ACTION'
                                ELSE c.confdeltype::text END
      FROM pg_constraint c
      JOIN pg_class t ON t.oid = c.conrelid
      JOIN pg_class rt ON rt.oid = c.confrelid
      JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[1]
      WHERE c.contype = 'f')")) {
    s.foreignKeys.insert(fmt::format("{}.{} -> {}.{} {}", f[0], f[1], f[2], f[3], f[4]));
  }
  return s;
}

// Lines of `want` missing from `got` and lines of `got` not in `want`.
std::string difference(const std::set<std::string>& want, const std::set<std::string>& got) {
  // An empty result means that the sets are equal. Tests compare it with "", so a failure prints
  // just the differing lines. A column whose default changed shows up twice: its expected line as
  // missing and its actual line as unexpected.
  std::string out;
  for (const auto& w : want) {
    if (!got.contains(w)) out += "  missing: " + w + "\n";
  }
  for (const auto& g : got) {
    if (!want.contains(g)) out += "  unexpected: " + g + "\n";
  }
  return out;
}

// Adds to the engine fixture what these tests share: the schema as the catalogue reports it, the
// runner's records, and a migration that must fail. The database starts empty, so a test can
// choose the version to stop at and place rows there before going on.
class Migrations : public EngineTest {
 protected:
  // Asks the catalogue anew at each call, so results taken before and after a step can be
  // compared.
  Schema schema() { return isPostgres() ? postgresSchema(db(), ctx()) : sqliteSchema(db(), ctx()); }
  // applied_at is read too, so a version that was applied and recorded a second time would show
  // even if its number and name stayed the same.
  Rows bookkeeping() {
    return textRows(db(), ctx(),
                    "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  }
  // The first statement works and the second fails. A runner that does not undo the first would
  // leave the table half_done behind, which is what the test looks for.
  storage::Migration broken(std::int64_t version) {
    return {version, "broken",
            "CREATE TABLE half_done (x INTEGER);\nINSERT INTO no_such_table VALUES (1);\n", ""};
  }
};

TEST_P(Migrations, FreshDatabaseEndsAtTheNewestVersionWithExactlyTheFinalSchema) {
  ASSERT_TRUE(migrate());
  auto v = storage::schemaVersion(ctx(), db());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(kNewest, *v);
  // Together with the newest version being 31, 31 records mean that no number was skipped.
  EXPECT_EQ(static_cast<size_t>(kNewest), bookkeeping().size());

  // The parts are compared one by one, so a failure says which kind of thing differs.
  Schema want = expectedSchema(engine()), got = schema();
  EXPECT_EQ("", difference(want.tables, got.tables)) << "tables";
  EXPECT_EQ("", difference(want.columns, got.columns)) << "columns";
  EXPECT_EQ("", difference(want.indexes, got.indexes)) << "indexes";
  EXPECT_EQ("", difference(want.foreignKeys, got.foreignKeys)) << "foreign keys";
}

TEST_P(Migrations, SecondRunAfterRestartChangesNothing) {
  ASSERT_TRUE(migrate());
  Schema before = schema();
  Rows booked = bookkeeping();
  // With a new connection, the second run has to learn from the database itself what was applied.
  reopen();
  ASSERT_TRUE(migrate());
  Schema after = schema();
  EXPECT_EQ(before.columns, after.columns);
  EXPECT_EQ(before.indexes, after.indexes);
  EXPECT_EQ(booked, bookkeeping());
}

TEST_P(Migrations, FailedVersionLeavesNoTraceAndIsRetriedNextStart) {
  auto files = migrations();
  // The broken version follows the real ones, so a single run applies 31 versions and then fails
  // at 32.
  files.push_back(broken(kNewest + 1));
  auto st = storage::applyMigrations(ctx(), db(), files);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(fmt::format("migration {} (broken): ", kNewest + 1)))
      << st.error().text();
  // The database's own message must come through, so that an operator can see which statement
  // failed.
  EXPECT_NE(std::string::npos, st.error().text().find("no_such_table")) << st.error().text();

  // Everything before it stays applied; nothing of it remains, bookkeeping included.
  EXPECT_EQ(kNewest, *storage::schemaVersion(ctx(), db()));
  EXPECT_FALSE(schema().tables.contains("half_done"));

  // The next start retries it; once fixed it goes through.
  reopen();
  // Failing again proves that version 32 was not recorded as applied; otherwise this run would
  // skip it and succeed.
  ASSERT_FALSE(storage::applyMigrations(ctx(), db(), files));
  // Only the SQL changes, while version and name stay. Creating half_done again also shows that
  // the failed attempts left no such table in the way.
  files.back().up = "CREATE TABLE half_done (x INTEGER);\n";
  ASSERT_TRUE(storage::applyMigrations(ctx(), db(), files));
  EXPECT_EQ(kNewest + 1, *storage::schemaVersion(ctx(), db()));
  EXPECT_TRUE(schema().tables.contains("half_done"));
}

TEST_P(Migrations, MigrateUpToStopsAtTheGivenVersion) {
  ASSERT_TRUE(migrate(5));
  EXPECT_EQ(5, *storage::schemaVersion(ctx(), db()));
  auto tables = schema().tables;
  // Neither table is in finalTables, so finding them shows that the later versions which remove
  // them have not run.
  EXPECT_TRUE(tables.contains("jackpots"));
  EXPECT_TRUE(tables.contains("sync_state"));
  // The test inserts nothing itself, so this row must have been put there by one of the first five
  // versions.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM sync_state WHERE sync_status = 'initialized'"));
}

// Version 13 rebuilds barcodes on SQLite (and drops columns in place on PostgreSQL);
// version 14 turns email_sent into email_status. Rows seeded at version 12 must come
// through both with their ids, and ids must not be handed out twice.
TEST_P(Migrations, TicketsSurviveVersions13And14WithTheirIds) {
  // At version 12 the column email_sent still exists, so the old form of the rows can be inserted.
  ASSERT_TRUE(migrate(12));
  mustExec(
      "INSERT INTO barcodes (event_id, participant_id, participant_email, code, email_sent, "
      "external_id, source_instance) VALUES "
      "(1, 10, 'a@x.org', 'A0010001', TRUE, 'ext-1', 'other'), "
      "(1, 11, 'b@x.org', 'A0010002', FALSE, NULL, 'local'), "
      "(1, 12, 'c@x.org', 'A0010003', FALSE, NULL, 'local')");
  // Deletes the row with the highest id, 3. The highest id left is 2, so a rebuilt table that
  // numbered on from its rows would hand out 3 again.
  mustExec("DELETE FROM barcodes WHERE code = 'A0010003'");
  mustExec(
      "INSERT INTO email_verifications (email, code, expired_at, email_sent) VALUES "
      "('a@x.org', '123456', '2030-01-01 00:00:00', TRUE), "
      "('b@x.org', '654321', '2030-01-01 00:00:00', FALSE)");

  ASSERT_TRUE(migrate());

  Rows tickets = textRows(db(), ctx(),
                          "SELECT id, participant_id, code, email_status, email_error, b64_image "
                          "FROM barcodes ORDER BY id");
  // TRUE became "sent" and FALSE became "pending"; the columns added later hold their empty
  // defaults.
  Rows want = {{"1", "10", "A0010001", "sent", "", ""}, {"2", "11", "A0010002", "pending", "", ""}};
  EXPECT_EQ(want, tickets);
  // The next id must be 4, not 3: the numbering has to remember the deleted row across the
  // rebuild.
  EXPECT_EQ(4, *db().insertId(ctx(),
                              "INSERT INTO barcodes (event_id, participant_id, participant_email, "
                              "code) VALUES (1, 13, 'd@x.org', 'A0010004') RETURNING id"));

  Rows verifications =
      textRows(db(), ctx(), "SELECT email, email_status FROM email_verifications ORDER BY email");
  EXPECT_EQ((Rows{{"a@x.org", "sent"}, {"b@x.org", "pending"}}), verifications);
}

// Version 28 fills the search text of stored registrations exactly as the server folds it,
// and leaves their change counters and stamps alone.
TEST_P(Migrations, StoredRegistrationsGetTheServersSearchText) {
  // Stops just before the version that fills search_text, so the rows below are stored without it.
  ASSERT_TRUE(migrate(27));
  // In a new database this event gets id 1, which the registrations below refer to.
  mustExec("INSERT INTO events (name, description) VALUES ('Fair', '')");
  // First, last and sur name, email and phone, in the order participantSearchText takes them. The
  // rows cover Cyrillic with ё, Latin letters with marks, Greek, and empty fields.
  const char* rows[][5] = {
      {"Ёжиков", "ПЁТР", "Qwerty-Ёлкин", "Pyotr.Ezh@Example.ORG", "+7 (916) 123-45.67"},
      {"Anna", "Smith", "", "anna@example.org", ""},
      {"Ünal", "ŽIŽEK", "Ω", "x@y.z", "8-800"},
  };
  for (const auto& r : rows) {
    // rev and pushed_rev are both 3, which differs from their defaults 1 and 0. A migration that
    // reset the counters, or counted its own update as a change, would therefore be noticed.
    mustExec("INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
             "phone, age, children_count, rev, pushed_rev) VALUES (1, ?, ?, ?, ?, ?, 30, 0, 3, 3)",
             {r[0], r[1], r[2], r[3], r[4]});
  }
  const Rows before = textRows(db(), ctx(), "SELECT rev, pushed_rev, updated_at FROM events_participants ORDER BY id");
  ASSERT_TRUE(migrate());
  const Rows stored = textRows(db(), ctx(), "SELECT search_text FROM events_participants ORDER BY id");
  ASSERT_EQ(3u, stored.size());
  for (std::size_t i = 0; i < 3; ++i) {
    // The expectation comes from the server's own function, so the SQL and the C++ folding cannot
    // drift apart unnoticed for these rows.
    EXPECT_EQ(participantSearchText(rows[i][0], rows[i][1], rows[i][2], rows[i][3], rows[i][4]),
              stored[i][0]);
  }
  // One result is also written out, in case both sides change in the same way. Ё is folded to е,
  // the hyphen in the name stays, and the phone keeps its digits alone: +7 (916) 123-45.67 gives
  // 79161234567.
  EXPECT_EQ("ежиков петр qwerty-елкин pyotr.ezh@example.org 79161234567", stored[0][0]);
  EXPECT_EQ(before, textRows(db(), ctx(), "SELECT rev, pushed_rev, updated_at FROM events_participants ORDER BY id"));
}

// The down parts are not used by the server, but they must still undo their versions:
// every one is run in reverse order over the newest schema.
TEST_P(Migrations, DownPartsUndoEveryVersion) {
  ASSERT_TRUE(migrate());
  auto files = migrations();
  // Newest first, because a later version may build on tables and columns of an earlier one.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    // The scripts run directly and not through the runner, so the records in schema_migrations are
    // not touched.
    auto st = db().execScript(ctx(), it->down);
    ASSERT_TRUE(st) << "down " << it->version << ": " << st.error().text();
  }
  // The runner's table is not created by a migration, so it is what remains once the down parts
  // have run.
  EXPECT_EQ((std::set<std::string>{"schema_migrations"}), schema().tables);
}

TEST(MigrationFiles, ParsesNamesAndMarkers) {
  // The directory and the ending are dropped, and 00007 is read as 7. The header before the Up
  // marker belongs to neither part, and the second marker has an extra space, which must be
  // accepted.
  auto m = storage::parseMigration("migrations/x/00007_auth_sessions.sql",
                                   "-- header\n-- +migrate Up\nA;\n--  +migrate Down\nB;\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(7, m->version);
  EXPECT_EQ("auth_sessions", m->name);
  EXPECT_EQ("A;\n", m->up);
  EXPECT_EQ("B;\n", m->down);
  // Without a number in the file name there is no version to apply.
  EXPECT_FALSE(storage::parseMigration("x/auth.sql", "-- +migrate Up\n"));
  // Without an Up marker the file is refused, even though it contains valid SQL.
  EXPECT_FALSE(storage::parseMigration("x/00001_a.sql", "CREATE TABLE a (x INT);\n"));
}

// Runs the TEST_P cases once per engine; the parsing test above is a plain TEST and runs once,
// without a database.
EVENKO_STORAGE_ENGINES(Migrations);

}  // namespace
}  // namespace evenko::storage_test
