// What only the SQLite layer does: DSN options, in-memory databases, the busy wait.

#include "storage/sqlite_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "storage/harness.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;
using storage::Row;

class SqliteOnly : public EngineTest {
 protected:
  std::string dir() const { return std::filesystem::path(dsn()).parent_path().string(); }
  Result<std::unique_ptr<storage::Db>> connect(const std::string& dsn) {
    return storage::SQLiteConnect(ctx(), dsn);
  }
  static std::string pragma(storage::Conn& c, const Context& ctx, const std::string& name) {
    std::string v;
    auto got = c.queryOne(ctx, "PRAGMA " + name, {}, [&](const Row& r) {
      v = r.text(0);
      return Status{};
    });
    return got ? v : got.error().text();
  }
};

TEST_P(SqliteOnly, DsnOptionsApplyToEveryConnection) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string file;  // the file that must exist afterwards
    std::vector<std::pair<std::string, std::string>> pragmas;
  };
  std::string d = dir();
  std::vector<Case> cases = {
      {"plain file, no pragma issued",
       d + "/a.db",
       d + "/a.db",
       {{"foreign_keys", "0"}, {"journal_mode", "delete"}}},
      {"file name with our options",
       d + "/b.db?_foreign_keys=on&_journal_mode=WAL",
       d + "/b.db",
       {{"foreign_keys", "1"}, {"journal_mode", "wal"}}},
      {"URI with _pragma",
       "file:" + d +
           "/c.db?_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)",
       d + "/c.db",
       {{"foreign_keys", "1"}, {"journal_mode", "wal"}, {"synchronous", "1"}}},
      {"percent-encoded",
       "file:" + d + "/d.db?_pragma=journal_mode%28WAL%29&mode=rwc",
       d + "/d.db",
       {{"journal_mode", "wal"}}},
  };
  for (const auto& c : cases) {
    auto db = connect(c.dsn);
    ASSERT_TRUE(db) << c.name << ": " << db.error().text();
    EXPECT_TRUE(std::filesystem::exists(c.file)) << c.name;
    // The transaction holds one connection, so the plain query opens another.
    auto tx = (*db)->begin(ctx());
    ASSERT_TRUE(tx) << c.name << ": " << tx.error().text();
    for (const auto& [name, want] : c.pragmas) {
      EXPECT_EQ(want, pragma(**tx, ctx(), name)) << c.name << " " << name;
      EXPECT_EQ(want, pragma(**db, ctx(), name)) << c.name << " " << name;
    }
  }
}

TEST_P(SqliteOnly, ConnectReportsSqliteErrorsUnwrapped) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string want;
  };
  std::string d = dir();
  std::vector<Case> cases = {
      {"missing directory", d + "/missing/x.db", "unable to open database file"},
      {"unknown transaction lock", d + "/e.db?_txlock=sometimes",
       "invalid sqlite dsn option _txlock=sometimes"},
      {"statement in a pragma", d + "/f.db?_pragma=foreign_keys(1);DROP TABLE x",
       "invalid sqlite dsn option _pragma=foreign_keys(1);DROP TABLE x"},
  };
  for (const auto& c : cases) {
    auto db = connect(c.dsn);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(c.want, db.error().text()) << c.name;
  }
}

TEST_P(SqliteOnly, InMemoryDatabaseIsOneConnection) {
  for (const char* dsn : {":memory:", "file::memory:"}) {
    auto db = connect(dsn);
    ASSERT_TRUE(db) << dsn << ": " << db.error().text();
    ASSERT_TRUE(storage::UpSqliteMigrations(ctx(), **db)) << dsn;
    ASSERT_TRUE(storage::inTx(ctx(), **db, [&](storage::Conn& tx) -> Status {
      auto r = tx.exec(ctx(), "INSERT INTO users (login, password_hash) VALUES ('a', 'h')");
      if (!r) return fail(r.error());
      return {};
    }));
    std::int64_t n = 0;
    ASSERT_TRUE((*db)->queryOne(ctx(), "SELECT COUNT(*) FROM users", {}, [&](const Row& r) {
      n = r.i64(0);
      return Status{};
    }));
    EXPECT_EQ(1, n) << dsn;
  }
}

TEST_P(SqliteOnly, WriterWaitsOnALockedDatabaseThenGivesUp) {
  auto db = connect(dir() + "/busy.db?_busy_timeout=50");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->exec(ctx(), "CREATE TABLE t (x INTEGER)"));
  auto tx = (*db)->begin(ctx());  // BEGIN IMMEDIATE: holds the write lock
  ASSERT_TRUE(tx) << tx.error().text();

  auto r = (*db)->exec(ctx(), "INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ("database is locked", r.error().text());

  // A longer wait still ends with the caller's context.
  auto patient = connect(dir() + "/busy.db?_busy_timeout=60000");
  ASSERT_TRUE(patient);
  auto [c, cancel] = ctx().with_timeout(50ms);
  auto late = (*patient)->exec(c, "INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded)) << late.error().text();

  ASSERT_TRUE((*tx)->commit());
  EXPECT_TRUE((*db)->exec(ctx(), "INSERT INTO t (x) VALUES (1)"));
}

// Many threads write and read a file database in WAL mode at once, as request workers do:
// every write is applied once and none fails on a lock, and the write-ahead log is
// checkpointed and started over while readers keep reading, instead of growing with every
// commit (20,000 commits of a page each would make it ~80 MB).
TEST_P(SqliteOnly, ConcurrentWritesAllLandAndTheLogStaysSmall) {
  const std::string file = dir() + "/busy-wal.db";
  auto db = connect(file + "?_journal_mode=WAL&_synchronous=NORMAL");
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)"));
  for (int id = 1; id <= 100; ++id) ASSERT_TRUE(d.exec(ctx(), "INSERT INTO t VALUES (?, 0)", {id}));
  constexpr int kWriters = 4;
  constexpr int kWrites = 5000;
  std::atomic<int> failures{0};
  std::mutex firstErrorMu;
  std::string firstError;
  auto failed = [&](const Error& e) {
    std::lock_guard lock(firstErrorMu);
    if (failures++ == 0) firstError = e.text();
  };
  std::atomic<bool> writing{true};
  std::uintmax_t largestLog = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto r = d.exec(ctx(), "UPDATE t SET n = n + 1 WHERE id = ?", {1 + (w * kWrites + i) % 100});
        if (!r) failed(r.error());
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        auto got = d.queryOne(ctx(), "SELECT SUM(n) FROM t", {}, [](const Row&) { return Status{}; });
        if (!got) failed(got.error());
      }
    });
  }
  std::thread watcher([&] {
    while (writing) {
      std::error_code ec;
      largestLog = std::max(largestLog, std::filesystem::file_size(file + "-wal", ec));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  watcher.join();
  EXPECT_EQ(0, failures.load()) << firstError;
  std::int64_t sum = 0;
  ASSERT_TRUE(d.queryOne(ctx(), "SELECT SUM(n) FROM t", {}, [&](const Row& r) {
    sum = r.i64(0);
    return Status{};
  }));
  EXPECT_EQ(kWriters * kWrites, sum);
  EXPECT_LT(largestLog, std::uintmax_t{16} << 20) << "the log was never started over: " << largestLog;
}

// The statement cache holds 256 statements. While an outer query steps, its row callback
// runs more distinct statements than that on the same connection (a transaction keeps
// them on one): the cache must make room without finalizing the outer statement, which
// then goes on to deliver every row. Run under AddressSanitizer or valgrind, a finalized
// outer statement shows as a use after free; without them, as lost or garbled rows.
TEST_P(SqliteOnly, StatementCacheKeepsARunningStatementThroughNestedQueries) {
  ASSERT_TRUE(db().exec(ctx(), "CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(db().exec(ctx(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 5) INSERT INTO t (x) SELECT i FROM n"));
  std::vector<std::int64_t> outer;
  int nested = 0;
  auto st = storage::inTx(ctx(), db(), [&](storage::Conn& tx) -> Status {
    return tx.query(ctx(), "SELECT x FROM t ORDER BY x", {}, [&](const Row& r) -> Status {
      outer.push_back(r.i64(0));
      for (int i = 0; i < 300; ++i, ++nested) {
        auto n = tx.exec(ctx(), fmt::format("SELECT {} + ?", nested), {1});
        if (!n) return fail(n.error());
      }
      return {};
    });
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3, 4, 5}), outer);
  // Id lists are one parameter: any length, one statement text.
  std::vector<std::int64_t> many(5000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i % 7);
  std::int64_t count = 0;
  ASSERT_TRUE(db().queryOne(ctx(), "SELECT COUNT(*) FROM t WHERE " + db().dialect().inIds("x"),
                            {storage::Ids{many}}, [&](const Row& r) {
                              count = r.i64(0);
                              return Status{};
                            }));
  EXPECT_EQ(5, count);
}

TEST_P(SqliteOnly, EntryPointAppliesTheEmbeddedSeries) {
  ASSERT_TRUE(storage::UpSqliteMigrations(ctx(), db()));
  ASSERT_TRUE(storage::UpSqliteMigrations(ctx(), db()));
  EXPECT_EQ(migrations().back().version, *storage::schemaVersion(ctx(), db()));
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteOnly, testing::Values(storage::Engine::Sqlite), engineName);

}  // namespace
}  // namespace evenko::storage_test
