/*
 * Hands out PostgreSQL and SQLite test databases, copying migrated ones from a template instead of
 * running the migrations again. The template names live in one process-wide object, filled by
 * pgTemplate() and sqliteTemplate() on first use and emptied by a gtest environment after the last
 * test. Statements for the server go through a connection opened for that call to the DSN in the
 * environment, so it must be set before a database is created or dropped. The DSN helpers only
 * rewrite text and contact no server.
 */
#include "support/test_databases.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "log/log.hpp"
#include "storage/migrations.hpp"
#include "storage/pg_pool.hpp"
#include "storage/sqlite_db.hpp"

namespace evenko::testdb {

namespace {

// libpq reads a quoted value with backslash escapes, so a quote or backslash inside gets one: it's
// becomes 'it\'s'. The outer quotes also keep spaces and an empty value intact.
std::string quoteConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Status onServer(const std::string& sql) {
  auto ctx = Context::background();
  auto admin = storage::PostgresConnect(ctx, pgTestDsn(), 1);
  if (!admin) return fail(admin.error());
  return (*admin)->execScript(ctx, sql);
}

// The migration runner's progress lines are noise in test output.
template <class F>
Status quietly(F&& f) {
  int saved = log::currentLevel();
  log::setLevel(log::kWarn);
  Status st = f();
  log::setLevel(saved);
  return st;
}

// Made on first use, removed after the last test (not by a static destructor: the
// database layer's own process-wide state may be gone by then).
struct Templates {
  std::optional<std::string> pgName;
  std::optional<std::filesystem::path> sqliteFile;

  void remove() {
    // PostgreSQL refuses to drop a database marked as a template, so the mark comes off before the
    // drop.
    if (pgName) {
      (void)onServer(fmt::format("ALTER DATABASE {} IS_TEMPLATE false", *pgName));
      dropPgDatabase(*pgName);
      pgName.reset();
    }
    if (sqliteFile) std::filesystem::remove_all(sqliteFile->parent_path());
    sqliteFile.reset();
  }
};

Templates& templates() {
  static Templates t;
  return t;
}

class TemplatesCleanup : public ::testing::Environment {
 public:
  void TearDown() override { templates().remove(); }
};

// Registered during static initialisation, before main() can start the tests. gtest owns the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const kTemplatesCleanup =
    ::testing::AddGlobalTestEnvironment(new TemplatesCleanup);

Result<std::string> pgTemplate() {
  auto& t = templates();
  if (t.pgName) return *t.pgName;
  // The process id keeps test programs that run at the same time from sharing a template.
  std::string name = fmt::format("evenko_template_{}", ::getpid());
  if (auto st = onServer("CREATE DATABASE " + name); !st) return fail(st.error());
  t.pgName = name;  // dropped at exit even when migrating fails
  auto dsn = pgDsnWithDatabase(pgTestDsn(), name);
  auto st = quietly([&] { return storage::UpPostgresMigrations(Context::background(), dsn); });
  if (!st) return fail(wrap(st.error(), "migrate template"));
  if (auto st2 = onServer(fmt::format("ALTER DATABASE {} IS_TEMPLATE true", name)); !st2) {
    return fail(st2.error());
  }
  return name;
}

Result<std::filesystem::path> sqliteTemplate() {
  auto& t = templates();
  if (t.sqliteFile) return *t.sqliteFile;
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("evenko-template-{}", ::getpid());
  // Clears what an earlier process with the same id may have left, so the migrations start from an
  // empty database.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto file = dir / "template.db";
  t.sqliteFile = file;
  auto ctx = Context::background();
  // The default rollback journal: the whole database is in the one file.
  auto db = storage::SQLiteConnect(ctx, file.string());
  if (!db) return fail(db.error());
  // The result is checked only after close(), so a failed migration closes the database too.
  auto st = quietly([&] { return storage::UpSqliteMigrations(ctx, **db); });
  (*db)->close();
  if (!st) return fail(wrap(st.error(), "migrate template"));
  return file;
}

}  // namespace

const char* pgTestDsn() {
  const char* v = std::getenv("EVENKO_TEST_PG_DSN");
  return v && *v ? v : nullptr;
}

std::string pgDsnWithDatabase(const std::string& dsn, const std::string& database) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    // postgres://user@host:port/db?options: replace the path.
    const std::size_t hostStart = dsn.find("://") + 3;
    const std::size_t pathStart = dsn.find('/', hostStart);
    const std::size_t query = dsn.find('?', hostStart);
    const std::string head = dsn.substr(0, std::min(pathStart, query));
    return head + "/" + database + (query == std::string::npos ? "" : dsn.substr(query));
  }
  return pgKeyValueDsn(dsn, database);
}

std::string pgKeyValueDsn(const std::string& dsn, const std::string& database) {
  char* err = nullptr;
  // Reads both URLs and key=value text. Text it cannot parse is returned unchanged.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return dsn;
  }
  std::string out;
  for (auto* o = opts; o->keyword; ++o) {
    std::string key = o->keyword;
    // A null value marks an option the DSN did not set. The old dbname is left out because the new
    // one is appended at the end.
    if (key == "dbname" || !o->val) continue;
    out += key + "=" + quoteConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quoteConnValue(database);
}

Result<std::string> createPgDatabase(const std::string& name, bool migrated) {
  // The name goes into the SQL unquoted, so it must be a plain lower-case identifier.
  std::string sql = "CREATE DATABASE " + name;
  if (migrated) {
    auto tmpl = pgTemplate();
    if (!tmpl) return fail(tmpl.error());
    sql += " TEMPLATE " + *tmpl;
  }
  if (auto st = onServer(sql); !st) return fail(st.error());
  return pgDsnWithDatabase(pgTestDsn(), name);
}

void dropPgDatabase(const std::string& name) {
  (void)onServer("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

Status copyMigratedSqlite(const std::filesystem::path& path) {
  auto tmpl = sqliteTemplate();
  if (!tmpl) return fail(tmpl.error());
  std::error_code ec;
  std::filesystem::copy_file(*tmpl, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return failMsg(fmt::format("copy template database: {}", ec.message()));
  return {};
}

}  // namespace evenko::testdb
