#pragma once
// A fresh migrated SQLite database in a temporary directory and its repository, for
// service tests that run over real storage.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/context.hpp"
#include "log/log.hpp"
#include "storage/db.hpp"
#include "storage/migrations.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"

namespace evenko::service {

class SqliteRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = log::currentLevel();
    log::setLevel(log::kWarn);  // the migration runner's progress lines are noise here
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("evenko-service-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = storage::SQLiteConnect(ctx_, (dir_ / "evenko.db").string());
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    auto st = storage::UpSqliteMigrations(ctx_, *db_);
    ASSERT_TRUE(st) << st.error().text();
    repo_ = std::make_unique<storage::Repository>(*db_);
  }

  void TearDown() override {
    repo_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
    log::setLevel(savedLevel_);
  }

  Context ctx_ = Context::background();
  std::filesystem::path dir_;
  std::unique_ptr<storage::Db> db_;
  std::unique_ptr<storage::Repository> repo_;

 private:
  int savedLevel_ = log::kInfo;
};

}  // namespace evenko::service
