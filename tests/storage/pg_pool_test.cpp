// What only the PostgreSQL layer does: the bounded pool, session settings, dropping
// broken connections, and the migrations' own connection.

#include "storage/pg_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "storage/harness.hpp"
#include "storage/pg_listener.hpp"
#include "storage/repo.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;
using storage::Row;

class PostgresOnly : public EngineTest {
 protected:
  std::string show(storage::Conn& c, const std::string& setting) {
    std::string v;
    auto got = c.queryOne(ctx(), "SELECT current_setting(?)", {setting}, [&](const Row& r) {
      v = r.text(0);
      return Status{};
    });
    return got ? v : got.error().text();
  }
};

TEST_P(PostgresOnly, CallerWaitsForAFreeConnectionUntilItsDeadline) {
  auto pool = storage::PostgresConnect(ctx(), dsn(), 1);
  ASSERT_TRUE(pool) << pool.error().text();
  auto tx = (*pool)->begin(ctx());  // takes the only connection
  ASSERT_TRUE(tx) << tx.error().text();
  auto [c, cancel] = ctx().with_timeout(50ms);
  auto r = (*pool)->exec(c, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
  ASSERT_TRUE((*tx)->commit());
  EXPECT_TRUE((*pool)->exec(ctx(), "SELECT 1"));
}

TEST_P(PostgresOnly, SessionRunsInUtcAndKeepsTheDsnOptions) {
  auto pool = storage::PostgresConnect(
      ctx(), dsn() + " options='-c statement_timeout=12345' application_name=evenko_test", 0);
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ("UTC", show(**pool, "TimeZone"));
  EXPECT_EQ("12345ms", show(**pool, "statement_timeout"));
  EXPECT_EQ("evenko_test", show(**pool, "application_name"));
}

TEST_P(PostgresOnly, BrokenConnectionIsNotReused) {
  auto pool = storage::PostgresConnect(ctx(), dsn(), 1);
  ASSERT_TRUE(pool);
  EXPECT_FALSE((*pool)->exec(ctx(), "SELECT pg_terminate_backend(pg_backend_pid())"));
  EXPECT_TRUE((*pool)->exec(ctx(), "SELECT 1"));
}

// A DSN may name several servers, as a URL or as key=value text: with
// target_session_attrs=read-write the pool connects to the first that takes writes. The
// first one named here listens nowhere (a lost primary).
TEST_P(PostgresOnly, ADsnNamingSeveralHostsConnectsToTheOneThatTakesWrites) {
  std::string user, database;
  (void)db().queryOne(ctx(), "SELECT current_user, current_database()", {}, [&](const Row& r) {
    user = r.text(0);
    database = r.text(1);
    return Status{};
  });
  const auto port = queryInt("SELECT inet_server_port()");
  for (const std::string& dsn :
       {fmt::format("postgres://{}@127.0.0.1:1,127.0.0.1:{}/{}?sslmode=disable&"
                    "target_session_attrs=read-write",
                    user, port, database),
        fmt::format("host=127.0.0.1,127.0.0.1 port=1,{} user={} dbname={} sslmode=disable "
                    "target_session_attrs=read-write",
                    port, user, database)}) {
    SCOPED_TRACE(dsn);
    auto pool = storage::PostgresConnect(ctx(), dsn, 1);
    ASSERT_TRUE(pool) << pool.error().text();
    std::int64_t got = 0;
    auto st = (*pool)->queryOne(ctx(), "SELECT inet_server_port()", {}, [&](const Row& r) {
      got = r.i64(0);
      return Status{};
    });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(port, got);
    EXPECT_TRUE((*pool)->exec(ctx(), "CREATE TEMPORARY TABLE written (x BIGINT)"));
  }
}

// A primary demoted to a standby under its open connections refuses their writes as
// read-only (SQLSTATE 25006): such a connection is closed, not reused, and the next
// statement opens a new one (which, with target_session_attrs=read-write, finds the new
// primary). The same session setting stands in for the demotion here.
TEST_P(PostgresOnly, AConnectionWhoseServerRefusesWritesAsReadOnlyIsNotReused) {
  mustExec("CREATE TABLE written (x BIGINT)");
  auto pool = storage::PostgresConnect(ctx(), dsn(), 1);
  ASSERT_TRUE(pool) << pool.error().text();
  auto pid = [&] {
    std::int64_t v = 0;
    (void)(*pool)->queryOne(ctx(), "SELECT pg_backend_pid()", {}, [&](const Row& r) {
      v = r.i64(0);
      return Status{};
    });
    return v;
  };
  for (bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "in a transaction" : "a statement");
    const auto before = pid();
    ASSERT_TRUE((*pool)->execScript(ctx(), "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
    if (inTx) {
      auto tx = (*pool)->begin(ctx());
      ASSERT_TRUE(tx) << tx.error().text();
      auto w = (*tx)->exec(ctx(), "INSERT INTO written (x) VALUES (?)", {1});
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().is(ErrDatabaseUnavailable)) << w.error().text();
      EXPECT_TRUE((*tx)->rollback());
    } else {
      auto w = (*pool)->exec(ctx(), "INSERT INTO written (x) VALUES (?)", {1});
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().is(ErrDatabaseUnavailable)) << w.error().text();
    }
    auto again = (*pool)->exec(ctx(), "INSERT INTO written (x) VALUES (?)", {2});
    EXPECT_TRUE(again) << again.error().text();
    EXPECT_NE(before, pid());
  }
  EXPECT_EQ(2, queryInt("SELECT COUNT(*) FROM written"));
}

TEST_P(PostgresOnly, RowsArriveOneByOneAndAnAnswerLeftHalfReadKeepsTheConnection) {
  auto pool = storage::PostgresConnect(ctx(), dsn(), 1);
  ASSERT_TRUE(pool);
  const std::string many = "SELECT i FROM generate_series(1, 20000) AS i";
  std::int64_t sum = 0;
  ASSERT_TRUE((*pool)->query(ctx(), many, {}, [&](const storage::Row& r) -> Status {
    sum += r.i64(0);
    return {};
  }));
  EXPECT_EQ(20000 * 20001 / 2, sum);
  // A row refused midway: the error comes back and the rest of the answer is dropped.
  int seen = 0;
  auto st = (*pool)->query(ctx(), many, {}, [&](const storage::Row&) -> Status {
    if (++seen == 3) return failMsg("enough");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ("enough", st.error().text());
  EXPECT_EQ(3, seen);
  // Only the first row, then the same single connection answers the next statements.
  std::int64_t first = 0;
  auto found = (*pool)->queryOne(ctx(), many, {}, [&](const storage::Row& r) -> Status {
    first = r.i64(0);
    return {};
  });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(1, first);
  // An error after rows were sent fails the statement.
  EXPECT_FALSE((*pool)->query(ctx(), "SELECT 1 / (5000 - i) FROM generate_series(1, 6000) AS i",
                              {}, [](const storage::Row&) -> Status { return {}; }));
  std::int64_t one = 0;
  ASSERT_TRUE((*pool)->query(ctx(), "SELECT 1", {}, [&](const storage::Row& r) -> Status {
    one = r.i64(0);
    return {};
  }));
  EXPECT_EQ(1, one);
}

TEST_P(PostgresOnly, FailedStatementAbortsTheTransaction) {
  auto tx = db().begin(ctx());
  ASSERT_TRUE(tx);
  EXPECT_FALSE((*tx)->exec(ctx(), "SELECT id FROM nope"));
  auto st = (*tx)->commit();
  ASSERT_FALSE(st);
  EXPECT_EQ("commit unexpectedly resulted in rollback", st.error().text());
}

TEST_P(PostgresOnly, EntryPointMigratesOverItsOwnConnection) {
  ASSERT_TRUE(storage::UpPostgresMigrations(ctx(), dsn()));
  ASSERT_TRUE(storage::UpPostgresMigrations(ctx(), dsn()));
  EXPECT_EQ(migrations().back().version, *storage::schemaVersion(ctx(), db()));
  // Its connection is gone again: only the harness's own remains.
  EXPECT_EQ(1,
            queryInt("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database()"));
}

// Replicas started at the same moment on an empty database: every one comes up, the
// schema is applied once, and their administrator writes leave one account.
TEST_P(PostgresOnly, ReplicasStartingAtOnceAllMigrateAndWriteOneAdministrator) {
  constexpr int kReplicas = 4;
  std::vector<Status> migrated(kReplicas), written(kReplicas);
  {
    std::latch start(kReplicas);
    std::vector<std::jthread> replicas;
    for (int i = 0; i < kReplicas; ++i) {
      replicas.emplace_back([&, i] {
        start.arrive_and_wait();
        migrated[i] = storage::UpPostgresMigrations(ctx(), dsn());
        if (!migrated[i]) return;
        auto pool = storage::PostgresConnect(ctx(), dsn(), 1);
        if (!pool) {
          written[i] = fail(pool.error());
          return;
        }
        storage::Repo repo(**pool);
        storage::User admin{.Login = "admin", .PasswordHash = "$2b$04$hash" + std::to_string(i)};
        written[i] = repo.UpsertUser(ctx(), admin);
      });
    }
  }
  for (int i = 0; i < kReplicas; ++i) {
    EXPECT_TRUE(migrated[i]) << migrated[i].error().text();
    EXPECT_TRUE(written[i]) << written[i].error().text();
  }
  EXPECT_EQ(migrations().back().version, *storage::schemaVersion(ctx(), db()));
  EXPECT_EQ(static_cast<std::int64_t>(migrations().size()),
            queryInt("SELECT COUNT(*) FROM schema_migrations"));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM users"));
}

// The live messages' listener, on a connection of its own, gets what the repository
// notifies in commit order: a message sent inside a transaction leaves at its commit, after
// one sent meanwhile outside of it.
TEST_P(PostgresOnly, LiveMessagesReachTheListenerWhenTheirTransactionCommits) {
  std::mutex mu;
  std::vector<std::string> got;
  auto listener = storage::PgListener::Start(
      ctx(), dsn(), "evenko_live",
      storage::PgListenerHooks{.onMessage =
                                   [&](std::string payload) {
                                     std::lock_guard lock(mu);
                                     got.push_back(std::move(payload));
                                   },
                               .onResumed = {}});
  ASSERT_TRUE(listener) << listener.error().text();
  storage::PgRepository repo(db());
  auto st = repo.InTx(ctx(), [&](storage::Repo& tx) -> Status {
    if (auto sent = tx.PublishLive(ctx(), "evenko_live", "inside"); !sent) return sent;
    return repo.PublishLive(ctx(), "evenko_live", "outside");  // another connection
  });
  ASSERT_TRUE(st) << st.error().text();
  auto received = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  // A guard against a hang, not a measure of speed.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (received().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ((std::vector<std::string>{"outside", "inside"}), received());
  (*listener)->Stop();
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresOnly, testing::Values(storage::Engine::Postgres),
                         engineName);

}  // namespace
}  // namespace evenko::storage_test
