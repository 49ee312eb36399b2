/*
 * Turns embedded SQL files into Migration values and runs those the database has not recorded yet.
 * embeddedMigrations picks files by path and parseMigration splits each into its up and down text;
 * applyMigrations compares their versions with the rows of schema_migrations and hands the pending
 * ones to applyOne. Those rows are the only progress kept, so a run that was cut short resumes at
 * the first unrecorded version. SQLite uses the caller's database, while the PostgreSQL entry
 * point opens its own one-connection pool and holds an advisory lock from before the rows are read
 * until the run ends.
 */
#include "storage/migrations.hpp"

#include <set>

#include "core/embedded.hpp"
#include "core/strings.hpp"
#include "log/log.hpp"
#include "storage/pg_pool.hpp"

namespace evenko::storage {
namespace {

constexpr std::string_view kUpMarker = "+migrate Up";
constexpr std::string_view kDownMarker = "+migrate Down";

// The marker of a line such as "-- +migrate Up", or "" for any other line.
std::string_view markerOf(std::string_view line) {
  // Blanks are trimmed before and after the dashes, so "--+migrate Up" counts too. The rest must
  // match exactly: "-- +migrate Up now" is an ordinary SQL comment.
  line = str::trimSpace(line);
  if (!line.starts_with("--")) return {};
  line = str::trimSpace(line.substr(2));
  if (line == kUpMarker || line == kDownMarker) return line;
  return {};
}

std::string_view createBookkeeping(const Dialect& d) {
  if (d.isPostgres()) {
    return "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, "
           "name TEXT NOT NULL, applied_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP)";
  }
  return "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
         "name TEXT NOT NULL, applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
}

// Creates the table before reading it, so a new database yields an empty set rather than an error.
// The set is ordered, which schemaVersion relies on.
Result<std::set<std::int64_t>> appliedVersions(const Context& ctx, Db& db) {
  if (auto st = db.execScript(ctx, createBookkeeping(db.dialect())); !st) {
    return fail(wrap(st.error(), "create migrations table"));
  }
  std::set<std::int64_t> versions;
  auto st = db.query(ctx, "SELECT version FROM schema_migrations", {}, [&](const Row& r) {
    versions.insert(r.i64(0));
    return Status{};
  });
  if (!st) return fail(wrap(st.error(), "read applied migrations"));
  return versions;
}

Attrs migrationAttrs(const Migration& m) {
  return {{"migration", boost::json::value(m.version)},
          {"migration_name", boost::json::value(m.name)}};
}

// The script and its bookkeeping row share one transaction: a version recorded without its changes
// would be skipped for good, and changes without a row would be run again.
Status applyOne(const Context& ctx, Db& db, const Migration& m) {
  auto attrs = migrationAttrs(m);
  log::info(ctx, "applying migration", attrs);
  auto st = inTx(ctx, db, [&](Conn& tx) -> Status {
    if (auto s = tx.execScript(ctx, m.up); !s) return s;
    auto n =
        tx.exec(ctx, "INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                {m.version, m.name, nowValue()});
    if (!n) return fail(n.error());
    return {};
  });
  if (!st) {
    // The returned error names the migration in its text; the log entry carries the bare error
    // because its attributes already name it.
    Error e = wrap(st.error(), "migration {} ({})", m.version, m.name);
    attrs.emplace_back("error", log::errValue(st.error()));
    log::error(ctx, "migration failed", attrs);
    return fail(e);
  }
  log::info(ctx, "migration applied", migrationAttrs(m));
  return {};
}

}  // namespace

Result<Migration> parseMigration(std::string_view fileName, std::string_view text) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string_view base = fileName.substr(fileName.rfind('/') + 1);
  if (base.ends_with(".sql")) base.remove_suffix(4);
  // For "migrations/sqlite/00012_users.sql" the base is "00012_users", digits ends at 5, the
  // version is 12 (read as decimal despite the zeros) and the name is "users".
  size_t digits = 0;
  while (digits < base.size() && base[digits] >= '0' && base[digits] <= '9') ++digits;
  if (digits == 0 || digits >= base.size() || base[digits] != '_') {
    return failMsg(fmt::format("migration file {}: name is not VERSION_name.sql", fileName));
  }
  Migration m;
  m.version = std::stoll(std::string(base.substr(0, digits)));
  m.name = std::string(base.substr(digits + 1));
  // Points at the part that receives the lines. It is null until the first marker, so anything
  // above that is dropped.
  std::string* part = nullptr;
  bool sawUp = false;
  auto lines = str::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line break
  for (std::string_view line : lines) {
    auto marker = markerOf(line);
    if (marker == kUpMarker) {
      part = &m.up;
      sawUp = true;
    } else if (marker == kDownMarker) {
      part = &m.down;
    } else if (part) {
      part->append(line).append("\n");
    }
  }
  if (!sawUp)
    return failMsg(fmt::format("migration file {}: no \"-- {}\" line", fileName, kUpMarker));
  return m;
}

Result<std::vector<Migration>> embeddedMigrations(std::string_view dir) {
  std::vector<Migration> out;
  // The closing slash keeps a directory whose name merely begins with dir from matching.
  std::string prefix = std::string(dir) + "/";
  for (const auto& f : embedded::assets()) {
    if (!f.path.starts_with(prefix) || !f.path.ends_with(".sql")) continue;
    auto m = parseMigration(f.path, f.data);
    // One malformed file fails the whole list, so no caller runs an incomplete set.
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

Result<std::int64_t> schemaVersion(const Context& ctx, Db& db) {
  auto applied = appliedVersions(ctx, db);
  if (!applied) return fail(applied.error());
  // The last element of the ordered set is the highest version. With 1, 2 and 5 recorded the
  // answer is 5, which does not mean that 3 and 4 were applied.
  return applied->empty() ? 0 : *applied->rbegin();
}

Status applyMigrations(const Context& ctx, Db& db, std::vector<Migration> all,
                       std::optional<std::int64_t> upTo) {
  auto applied = appliedVersions(ctx, db);
  if (!applied) return fail(applied.error());
  std::sort(all.begin(), all.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Each version is looked up by itself rather than compared with the highest one: with 1 and 3
  // recorded, 2 is still applied. The set is not updated in the loop, so versions in `all` must be
  // unique.
  for (const auto& m : all) {
    // Stopping here is right only because the list was sorted above.
    if (upTo && m.version > *upTo) break;
    if (applied->contains(m.version)) continue;
    if (auto st = applyOne(ctx, db, m); !st) return st;
  }
  return {};
}

Status UpSqliteMigrations(const Context& ctx, Db& db) {
  auto all = embeddedMigrations("migrations/sqlite");
  if (!all) return fail(wrap(all.error(), "read sqlite migrations"));
  return applyMigrations(ctx, db, std::move(*all));
}

// The advisory lock key of the migration runner ("evenkomg" as a number).
constexpr std::int64_t kMigrationLock = 0x6576656e6b6f6d67;

Status UpPostgresMigrations(const Context& ctx, std::string_view dsn) {
  auto all = embeddedMigrations("migrations/postgres");
  if (!all) return fail(wrap(all.error(), "read postgres migrations"));
  // The pool size of 1 matters: an advisory lock belongs to a session, so the lock, the migrations
  // and the unlock must all run on the same connection.
  auto db = NewPool(ctx, dsn, 1);
  if (!db) return fail(wrap(db.error(), "connect to postgres"));
  if (auto st = (*db)->execScript(Context::background(), "SELECT 1"); !st) {
    return fail(wrap(st.error(), "ping postgres"));
  }
  // Replicas started at once: the first takes the lock and applies, the others wait for it
  // and then find every version applied. The lock belongs to this pool's one connection
  // and ends with it.
  if (auto st = (*db)->execScript(ctx, fmt::format("SELECT pg_advisory_lock({})", kMigrationLock));
      !st) {
    return fail(wrap(st.error(), "lock migrations"));
  }
  // The applied versions are read inside this call, after the lock is held. Read earlier, they
  // could miss what another replica has just applied. The result is kept so that the unlock runs
  // after a failure as well.
  auto applied = applyMigrations(ctx, **db, std::move(*all));
  (void)(*db)->execScript(Context::background(),
                          fmt::format("SELECT pg_advisory_unlock({})", kMigrationLock));
  return applied;
}

}  // namespace evenko::storage
