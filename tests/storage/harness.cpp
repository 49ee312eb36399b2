#include "storage/harness.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "storage/sqlite_db.hpp"

namespace evenko::storage_test {

namespace {

std::atomic<int> counter{0};

const char* pgDsnFromEnv() {
  const char* v = std::getenv("EVENKO_TEST_PG_DSN");
  return v && *v ? v : nullptr;
}

std::string quoteConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string engineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Postgres ? "Postgres" : "Sqlite";
}

std::string withDatabase(const std::string& dsn, const std::string& database) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return dsn;
  }
  std::string out;
  for (auto* o = opts; o->keyword; ++o) {
    std::string key = o->keyword;
    if (key == "dbname" || !o->val) continue;
    out += key + "=" + quoteConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quoteConnValue(database);
}

void EngineTest::SetUp() {
  log::setLevel(log::kWarn);  // the migration runner's progress lines are noise here
  int n = ++counter;
  if (isPostgres()) {
    const char* base = pgDsnFromEnv();
    if (!base) {
      if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)";
      GTEST_SKIP() << "\n*** PostgreSQL cases SKIPPED: EVENKO_TEST_PG_DSN is not set.\n"
                      "*** Start a server with: eval \"$(scripts/pg-test-cluster)\"\n";
    }
    pgDatabase_ = fmt::format("evenko_t{}_{}", ::getpid(), n);
    auto admin = storage::PostgresConnect(ctx_, base, 1);
    ASSERT_TRUE(admin) << admin.error().text();
    auto st = (*admin)->execScript(ctx_, "CREATE DATABASE " + pgDatabase_);
    ASSERT_TRUE(st) << st.error().text();
    dsn_ = withDatabase(base, pgDatabase_);
  } else {
    dir_ =
        std::filesystem::temp_directory_path() / fmt::format("evenko-storage-{}-{}", ::getpid(), n);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dsn_ = (dir_ / "test.db").string();
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

void EngineTest::TearDown() {
  db_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  if (!pgDatabase_.empty()) {
    auto admin = storage::PostgresConnect(ctx_, pgDsnFromEnv(), 1);
    if (admin) (void)(*admin)->execScript(ctx_, "DROP DATABASE " + pgDatabase_ + " WITH (FORCE)");
  }
}

Result<std::unique_ptr<storage::Db>> EngineTest::open() {
  if (isPostgres()) return storage::PostgresConnect(ctx_, dsn_, 4);
  return storage::SQLiteConnect(ctx_, dsn_);
}

void EngineTest::reopen() {
  db_.reset();
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

std::vector<storage::Migration> EngineTest::migrations() const {
  auto all =
      storage::embeddedMigrations(isPostgres() ? "migrations/postgres" : "migrations/sqlite");
  EXPECT_TRUE(all) << all.error().text();
  return all ? *all : std::vector<storage::Migration>{};
}

Status EngineTest::migrate(std::optional<std::int64_t> upTo) {
  return storage::applyMigrations(ctx_, *db_, migrations(), upTo);
}

void EngineTest::mustExec(std::string_view sql, const storage::Params& params) {
  auto r = db_->exec(ctx_, sql, params);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

std::int64_t EngineTest::queryInt(std::string_view sql, const storage::Params& params) {
  std::int64_t v = -1;
  auto got = db_->queryOne(ctx_, sql, params, [&](const storage::Row& r) {
    v = r.i64(0);
    return Status{};
  });
  EXPECT_TRUE(got && *got) << sql << ": " << (got ? "no row" : got.error().text());
  return v;
}

}  // namespace evenko::storage_test
