#pragma once
// The storage test harness: one fixture, run over both engines. Each test gets a fresh,
// empty database: a new SQLite file in a temporary directory, or a new PostgreSQL
// database on the server named by EVENKO_TEST_PG_DSN (dropped afterwards).
//
// Without EVENKO_TEST_PG_DSN the PostgreSQL cases are skipped with a loud message, except
// when the environment variable CI is set: then they fail. scripts/pg-test-cluster starts
// a throwaway server and prints the variable.
//
//   class MyTest : public storage_test::EngineTest {};
//   TEST_P(MyTest, Something) { ASSERT_TRUE(migrate()); ... db() ... }
//   EVENKO_STORAGE_ENGINES(MyTest);

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "storage/migrations.hpp"

namespace evenko::storage_test {

using storage::Engine;

std::string engineName(const testing::TestParamInfo<Engine>& info);

class EngineTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Engine engine() const { return GetParam(); }
  bool isPostgres() const { return GetParam() == Engine::Postgres; }
  storage::Db& db() { return *db_; }
  const Context& ctx() const { return ctx_; }
  // The DSN of this test's database.
  const std::string& dsn() const { return dsn_; }
  // Closes and reopens the database (a restart of the server).
  void reopen();

  // The embedded migrations of this engine.
  std::vector<storage::Migration> migrations() const;
  // Applies the embedded migrations over db(), up to `upTo` when given.
  Status migrate(std::optional<std::int64_t> upTo = std::nullopt);

  // Runs a statement that must succeed (fixture setup inside tests).
  void mustExec(std::string_view sql, const storage::Params& params = {});
  // The single integer a query returns.
  std::int64_t queryInt(std::string_view sql, const storage::Params& params = {});

 private:
  Result<std::unique_ptr<storage::Db>> open();

  Context ctx_ = Context::background();
  std::unique_ptr<storage::Db> db_;
  std::string dsn_;
  std::filesystem::path dir_;  // SQLite
  std::string pgDatabase_;     // PostgreSQL
};

}  // namespace evenko::storage_test

#define EVENKO_STORAGE_ENGINES(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(                                                                \
      Engines, Suite,                                                                      \
      testing::Values(evenko::storage::Engine::Sqlite, evenko::storage::Engine::Postgres), \
      evenko::storage_test::engineName)
