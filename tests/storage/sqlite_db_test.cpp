// What only the SQLite layer does: DSN options, in-memory databases, the busy wait.

#include "storage/sqlite_db.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "storage/harness.hpp"

namespace evenko::storage_test {

namespace group_commit_test {

using namespace std::chrono_literals;

// Polls until `done` holds (a guard against a hang, not a measure of time).
template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int writersWaiting(const storage::Db& db) { return storage::SQLiteWriterStats(db)->waiting; }

std::int64_t count(storage::Db& db, const Context& ctx, const std::string& sql,
                   const storage::Params& params = {}) {
  std::int64_t n = -1;
  auto got = db.queryOne(ctx, sql, params, [&](const storage::Row& r) {
    n = r.i64(0);
    return Status{};
  });
  return got ? n : -1;
}

Status insertRow(storage::Conn& c, const Context& ctx, std::int64_t id) {
  auto r = c.exec(ctx, "INSERT INTO t (id) VALUES (?)", {id});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace group_commit_test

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

// Many request workers write at once on a database flushed to disk at every commit:
// their writes meet at the writer and share commits, yet every one is applied, and a
// worker that reads right after its write (on a reader connection) sees it.
TEST_P(SqliteOnly, GroupCommitAnswersEveryWriteOnceItIsCommitted) {
  using namespace group_commit_test;
  auto db = connect(dir() + "/group.db?_journal_mode=WAL&_synchronous=FULL");
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0)"));
  constexpr int kThreads = 16;
  constexpr int kWrites = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const std::int64_t id = 1 + w * 1000 + i * 2;
        Status st;
        if (i % 2 == 0) {
          st = insertRow(d, ctx(), id);
        } else {
          // A transaction of two writes, the second one seeing the first.
          st = storage::inTx(ctx(), d, [&](storage::Tx& tx) -> Status {
            if (auto s = insertRow(tx, ctx(), id); !s) return s;
            auto r = tx.exec(ctx(), "INSERT INTO t (id, n) SELECT id + 1, 7 FROM t WHERE id = ?", {id});
            if (!r) return fail(r.error());
            return *r == 1 ? Status{} : failMsg("the transaction did not see its own write");
          });
        }
        if (!st) {
          ADD_FAILURE() << st.error().text();
          ++failures;
          continue;
        }
        if (count(d, ctx(), "SELECT COUNT(*) FROM t WHERE id = ?", {id}) != 1) {
          ADD_FAILURE() << "write " << id << " not seen by a reader after it returned";
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kWrites * 3 / 2, count(d, ctx(), "SELECT COUNT(*) FROM t"));
  auto stats = storage::SQLiteWriterStats(d);
  ASSERT_TRUE(stats);
  EXPECT_EQ(0, stats->waiting);
  EXPECT_LE(stats->batches, stats->units);
}

// Units that queue for the writer while a transaction holds it all join that
// transaction's batch (its window is made long here, so only "nobody waits any more"
// commits it). Each failing unit is undone alone; the others of the batch commit.
TEST_P(SqliteOnly, AFailingUnitOfABatchChangesNothingAndTheOthersCommit) {
  using namespace group_commit_test;
  auto db = connect(dir() + "/units.db?_journal_mode=WAL&_synchronous=FULL&_group_commit=60000");
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  auto [stopped, stop] = ctx().with_cancel();
  struct Case {
    const char* name;
    std::function<Status()> unit;
    bool succeeds;
    std::vector<std::int64_t> rows;  // the rows it writes
  };
  std::vector<Case> cases = {
      {"write", [&] { return insertRow(d, ctx(), 1); }, true, {1}},
      {"unique violation with the holder's row", [&] { return insertRow(d, ctx(), 0); }, false, {}},
      {"transaction rolled back by its caller",
       [&]() -> Status {
         auto tx = d.begin(ctx());
         if (!tx) return fail(tx.error());
         if (auto st = insertRow(**tx, ctx(), 3); !st) return st;
         if (auto st = (*tx)->rollback(); !st) return st;
         return failMsg("rolled back");
       },
       false,
       {3}},
      {"transaction failing on its second write",
       [&] {
         return storage::inTx(ctx(), d, [&](storage::Tx& tx) -> Status {
           if (auto st = insertRow(tx, ctx(), 4); !st) return st;
           return insertRow(tx, ctx(), 0);
         });
       },
       false,
       {4}},
      {"transaction whose context ends inside the batch",
       [&, c = stopped, cancel = stop] {
         return storage::inTx(c, d, [&](storage::Tx& tx) -> Status {
           if (auto st = insertRow(tx, c, 5); !st) return st;
           cancel();
           return insertRow(tx, c, 6);
         });
       },
       false,
       {5, 6}},
      {"another write", [&] { return insertRow(d, ctx(), 7); }, true, {7}},
  };
  const auto before = *storage::SQLiteWriterStats(d);
  auto holder = d.begin(ctx());
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(insertRow(**holder, ctx(), 0));
  std::vector<Status> results(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = cases[i].unit(); });
    ASSERT_TRUE(eventually([&] { return writersWaiting(d) == static_cast<int>(i) + 1; }));
  }
  ASSERT_TRUE((*holder)->commit());
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.succeeds, results[i].has_value()) << c.name;
    for (auto id : c.rows) {
      EXPECT_EQ(c.succeeds ? 1 : 0, count(d, ctx(), "SELECT COUNT(*) FROM t WHERE id = ?", {id}))
          << c.name << ": row " << id;
    }
  }
  EXPECT_EQ(1, count(d, ctx(), "SELECT COUNT(*) FROM t WHERE id = 0"));
  EXPECT_TRUE(results[1].error().is(storage::ErrUniqueViolation)) << results[1].error().text();
  // One batch: the holder and every unit that queued behind it.
  const auto after = *storage::SQLiteWriterStats(d);
  EXPECT_EQ(before.batches + 1, after.batches);
  EXPECT_EQ(before.units + 1 + static_cast<std::int64_t>(cases.size()), after.units);
}

// A unit that leaves a deferred foreign key broken (checked only at COMMIT) fails alone,
// with the error its own COMMIT would give; the batch it was in commits the others.
TEST_P(SqliteOnly, AUnitLeavingADeferredForeignKeyBrokenFailsAlone) {
  using namespace group_commit_test;
  auto db = connect(dir() +
                    "/deferred.db?_journal_mode=WAL&_synchronous=FULL&_foreign_keys=on&_group_commit=60000");
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.execScript(ctx(),
                           "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY,"
                           " p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)"));
  ASSERT_TRUE(d.exec(ctx(), "INSERT INTO p (id) VALUES (1)"));
  struct Case {
    const char* name;
    std::int64_t parent;  // of the first unit's row
  };
  // When the first unit fails, the queued units form a batch of their own.
  const Case cases[] = {
      {"first unit's parent missing", 42},
      {"first unit's parent there", 1},
  };
  for (const auto& c : cases) {
    const auto before = *storage::SQLiteWriterStats(d);
    ASSERT_TRUE(d.exec(ctx(), "DELETE FROM t"));
    // The first unit holds the writer while the others queue behind it.
    auto holder = d.begin(ctx());
    ASSERT_TRUE(holder) << holder.error().text();
    ASSERT_TRUE((*holder)->exec(ctx(), "INSERT INTO t (id, p) VALUES (100, ?)", {c.parent}));
    constexpr int kUnits = 4;  // the third leaves its parent missing
    std::vector<Status> results(kUnits);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUnits; ++i) {
      threads.emplace_back([&, i] {
        auto r = d.exec(ctx(), "INSERT INTO t (id, p) VALUES (?, ?)", {i + 1, i == 2 ? 43 : 1});
        results[i] = r ? Status{} : Status(fail(r.error()));
      });
      ASSERT_TRUE(eventually([&] { return writersWaiting(d) == i + 1; }));
    }
    auto st = (*holder)->commit();
    for (auto& t : threads) t.join();
    const bool holderFails = c.parent != 1;
    EXPECT_EQ(!holderFails, st.has_value()) << c.name;
    if (holderFails) {
      EXPECT_EQ("FOREIGN KEY constraint failed", st.error().text()) << c.name;
    }
    for (int i = 0; i < kUnits; ++i) {
      EXPECT_EQ(i != 2, results[i].has_value()) << c.name << ": unit " << i;
      if (i == 2 && !results[i]) {
        EXPECT_EQ("FOREIGN KEY constraint failed", results[i].error().text()) << c.name;
      }
    }
    EXPECT_EQ(kUnits - 1 + (holderFails ? 0 : 1), count(d, ctx(), "SELECT COUNT(*) FROM t")) << c.name;
    EXPECT_EQ(0, count(d, ctx(), "SELECT COUNT(*) FROM t WHERE p NOT IN (SELECT id FROM p)")) << c.name;
    const auto after = *storage::SQLiteWriterStats(d);
    EXPECT_LT(before.batches, after.batches) << c.name;
  }
}

// A state that may change once changes once, however many writers race for it inside
// shared batches: each unit's conditional update sees the earlier units' changes.
TEST_P(SqliteOnly, SimultaneousConditionalUpdatesOfOneRowGiveOneSuccess) {
  using namespace group_commit_test;
  auto db = connect(dir() + "/once.db?_journal_mode=WAL&_synchronous=FULL");
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE tickets (id INTEGER PRIMARY KEY, visited INTEGER NOT NULL)"));
  constexpr int kRows = 3;
  constexpr int kThreads = 50;
  for (int id = 1; id <= kRows; ++id) {
    ASSERT_TRUE(d.exec(ctx(), "INSERT INTO tickets VALUES (?, 0)", {id}));
  }
  std::atomic<int> ready{0};
  std::vector<std::array<std::atomic<int>, 2>> outcomes(kRows);  // [row] {took effect, failed}
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int id = 1; id <= kRows; ++id) {
        auto n = d.exec(ctx(), "UPDATE tickets SET visited = 1 WHERE id = ? AND NOT visited", {id});
        if (!n) {
          ++outcomes[id - 1][1];
        } else if (*n == 1) {
          ++outcomes[id - 1][0];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int id = 1; id <= kRows; ++id) {
    EXPECT_EQ(1, outcomes[id - 1][0].load()) << "row " << id;
    EXPECT_EQ(0, outcomes[id - 1][1].load()) << "row " << id;
  }
  EXPECT_EQ(kRows, count(d, ctx(), "SELECT COUNT(*) FROM tickets WHERE visited"));
}

// A lone write or transaction is committed by the time it returns: another connection
// that opens the file afterwards finds it.
TEST_P(SqliteOnly, ALoneWriteIsCommittedWhenItReturns) {
  using namespace group_commit_test;
  const std::string dsn = dir() + "/lone.db?_journal_mode=WAL&_synchronous=FULL";
  auto db = connect(dsn);
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  std::vector<Case> cases = {
      {"statement", [&] { return insertRow(d, ctx(), 1); }},
      {"transaction",
       [&] { return storage::inTx(ctx(), d, [&](storage::Tx& tx) { return insertRow(tx, ctx(), 2); }); }},
  };
  std::int64_t want = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.write()) << c.name;
    ++want;
    auto fresh = connect(dsn);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(want, count(**fresh, ctx(), "SELECT COUNT(*) FROM t")) << c.name;
  }
}

// A unit that left its batch open for a writer queued behind it is answered even when
// that writer gives up (its context ends) before its turn: the batch does not stay open.
TEST_P(SqliteOnly, ABatchLeftOpenForAWriterThatGaveUpIsStillCommitted) {
  using namespace group_commit_test;
  auto db = connect(dir() + "/left.db?_journal_mode=WAL&_synchronous=FULL");
  ASSERT_TRUE(db) << db.error().text();
  storage::Db& d = **db;
  ASSERT_TRUE(d.exec(ctx(), "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  for (int round = 0; round < 20; ++round) {
    auto holder = d.begin(ctx());
    ASSERT_TRUE(holder) << holder.error().text();
    ASSERT_TRUE(insertRow(**holder, ctx(), round));
    auto [c, cancel] = ctx().with_cancel();
    std::thread queued([&, c = c] { (void)insertRow(d, c, 1000 + round); });
    ASSERT_TRUE(eventually([&] { return writersWaiting(d) == 1; }));
    // The holder ends while the queued writer gives up: in some rounds it has left the
    // batch open for a writer that never takes it.
    std::thread giveUp([cancel = cancel] { cancel(); });
    EXPECT_TRUE((*holder)->commit());
    giveUp.join();
    queued.join();
    EXPECT_EQ(1, count(d, ctx(), "SELECT COUNT(*) FROM t WHERE id = ?", {round}));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteOnly, testing::Values(storage::Engine::Sqlite), engineName);

}  // namespace
}  // namespace evenko::storage_test
