/*
 * Gives a storage test its own database on the engine named by the test's parameter. SetUp chooses
 * the database, stores its address in dsn_ and opens db_, which the helpers then use. open()
 * depends on dsn_ being set, and reopen() relies on it to return to the same data.
 */
#include "storage/harness.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "storage/sqlite_db.hpp"
#include "support/test_databases.hpp"

namespace evenko::storage_test {

namespace {

// Together with the process id this keeps names apart: the third test of process 4242 gets
// evenko_t4242_3.
std::atomic<int> counter{0};

}  // namespace

std::string engineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Postgres ? "Postgres" : "Sqlite";
}

void EngineTest::SetUp() {
  log::setLevel(log::kWarn);  // the migration runner's progress lines are noise here
  int n = ++counter;
  if (isPostgres()) {
    if (!testdb::pgTestDsn()) {
      if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)";
      GTEST_SKIP() << "\n*** PostgreSQL cases SKIPPED: EVENKO_TEST_PG_DSN is not set.\n"
                      "*** Start a server with: eval \"$(scripts/pg-test-cluster)\"\n";
    }
    pgDatabase_ = fmt::format("evenko_t{}_{}", ::getpid(), n);
    auto dsn = testdb::createPgDatabase(pgDatabase_, false);  // empty: tests migrate
    ASSERT_TRUE(dsn) << dsn.error().text();
    dsn_ = testdb::pgKeyValueDsn(testdb::pgTestDsn(), pgDatabase_);  // takes appended options
  } else {
    dir_ =
        std::filesystem::temp_directory_path() / fmt::format("evenko-storage-{}-{}", ::getpid(), n);
    // A directory left by an earlier process with the same id would bring old data into the test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dsn_ = (dir_ / "test.db").string();
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

void EngineTest::TearDown() {
  // Close first: PostgreSQL refuses to drop a database that still has connections. After a skipped
  // SetUp both names are empty, so nothing is removed.
  db_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  if (!pgDatabase_.empty()) testdb::dropPgDatabase(pgDatabase_);
}

Result<std::unique_ptr<storage::Db>> EngineTest::open() {
  if (isPostgres()) return storage::PostgresConnect(ctx_, dsn_, 4);
  return storage::SQLiteConnect(ctx_, dsn_);
}

void EngineTest::reopen() {
  // The old handle goes before the new one opens, as in a real restart.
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
  // ASSERT_TRUE needs a void function, so a failure is recorded here and the caller goes on with
  // -1.
  EXPECT_TRUE(got && *got) << sql << ": " << (got ? "no row" : got.error().text());
  return v;
}

}  // namespace evenko::storage_test
