/*
 * Gives each test its own directory and database, runs the application over them and talks to it
 * by HTTP. SetUp settles the DSN, yaml() writes it into the configuration, and start() hands that
 * to the server and keeps the port that the request helpers use. db() and repo() open the same
 * database a second time on first use, so a test can prepare and check rows beside the running
 * server. SetUp has to succeed before any of this works, and TearDown undoes it in an order that
 * matters.
 */
#include "app_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "storage/sqlite_db.hpp"
#include "support/test_databases.hpp"

namespace evenko::testing {

using testdb::copyMigratedSqlite;
using testdb::createPgDatabase;
using testdb::dropPgDatabase;
using testdb::pgTestDsn;

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Postgres ? "Online" : "Offline";
}

void AppTest::SetUp() {
  savedLevel_ = log::currentLevel();
  static std::atomic<int> counter{0};
  // The counter separates tests of one process and the pid separates processes running side by
  // side: the third test of process 812 gets evenko-api-812-3.
  const int n = ++counter;
  dir_ = std::filesystem::temp_directory_path() / fmt::format("evenko-api-{}-{}", ::getpid(), n);
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // An offline instance writes "app.log" into its working directory.
  savedCwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  if (online()) {
    if (!pgTestDsn()) {
      // Both branches return from SetUp before pgDatabase_ is set. GoogleTest still calls TearDown
      // then, which is why that checks the name before dropping anything.
      if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)";
      GTEST_SKIP() << "\n*** PostgreSQL cases SKIPPED: EVENKO_TEST_PG_DSN is not set.\n"
                      "*** Start a server with: eval \"$(scripts/pg-test-cluster)\"\n";
    }
    // The name is stored before the database is created, so TearDown also drops one whose creation
    // failed half-way.
    pgDatabase_ = fmt::format("evenko_api_{}_{}", ::getpid(), n);
    auto dsn = createPgDatabase(pgDatabase_, true);
    ASSERT_TRUE(dsn) << dsn.error().text();
    dsn_ = std::move(*dsn);
  } else {
    dsn_ = (dir_ / "evenko.db").string();
    auto st = copyMigratedSqlite(dsn_);
    ASSERT_TRUE(st) << st.error().text();
  }
}

void AppTest::TearDown() {
  // The server and this fixture's own connection close before the database is dropped, because
  // PostgreSQL by default refuses to drop one in use. repo_ was built over *db_ and goes before
  // it.
  stop();
  repo_.reset();
  db_.reset();
  log::setLevel(savedLevel_);
  log::setDefaultAttrs({});
  std::filesystem::current_path(savedCwd_);
  std::filesystem::remove_all(dir_);
  if (!pgDatabase_.empty()) dropPgDatabase(pgDatabase_);
}

std::string AppTest::yaml(const std::string& login, const std::string& password,
                          const std::string& extra) const {
  // The bcrypt_cost line is indented and has to follow directly on the admin section; `extra`
  // comes last so that it can open new top-level sections. Values are inserted unescaped, so they
  // must not contain quotes or backslashes.
  return fmt::format(
      "instance_id: \"A1\"\n"
      "instance_type: {}\n"
      "dsn: \"{}\"\n"
      "log_level: {}\n"
      "http_port: 0\n"
      "sync:\n"
      "  sync_token: \"sync-secret\"\n"
      "admin:\n"
      "  login: \"{}\"\n"
      "  password: \"{}\"\n"
      "{}"
      "{}",
      online() ? "online" : "offline", dsn_, logLevel_, login, password,
      bcryptCost_ ? fmt::format("  bcrypt_cost: {}\n", bcryptCost_) : "", extra);
}

Status AppTest::start(const std::string& login, const std::string& password,
                      const std::string& extra) {
  auto started = server_.start(yaml(login, password, extra), hooks_);
  port_ = server_.port();
  return started;
}

void AppTest::stop() { server_.stop(); }

Headers AppTest::signIn(const std::string& login, const std::string& password) {
  return evenko::testing::signIn(port_, login, password);
}

void AppTest::startSignedIn(const std::string& extra) {
  auto started = start("admin", "admin-secret", extra);
  // ASSERT_TRUE leaves only this function: after a failed start the caller goes on, with session_
  // unchanged.
  ASSERT_TRUE(started) << started.error().text();
  session_ = signIn();
}

Reply AppTest::call(std::string_view method, const std::string& target, std::string body) const {
  return request(port_, method, target, std::move(body), session_);
}

Reply AppTest::anonymous(std::string_view method, const std::string& target,
                         std::string body) const {
  return request(port_, method, target, std::move(body));
}

std::string AppTest::tokenFor(const std::string& email) {
  Reply r = anonymous("POST", "/api/request-email-verification",
                      boost::json::serialize(boost::json::object{{"email", email}}));
  EXPECT_EQ(201, r.status) << r.body;
  auto v = repo().GetEmailVerification(ctx_, email);
  EXPECT_TRUE(v);
  // A missing code is sent as an empty one, so the test fails by its expectations instead of
  // dereferencing nothing.
  r = anonymous("POST", "/api/verify-email",
                boost::json::serialize(
                    boost::json::object{{"email", email}, {"code", v ? v->Code : ""}}));
  EXPECT_EQ(200, r.status) << r.body;
  auto body = object(r);
  auto* token = body.if_contains("verification_token");
  return token && token->is_string() ? std::string(token->as_string()) : std::string();
}

boost::json::object AppTest::object(const Reply& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << r.body;
    return {};
  }
  return v.as_object();
}

std::string AppTest::errorOf(const Reply& r) {
  auto o = object(r);
  auto* e = o.if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "<no error member: " + r.body + ">";
}

storage::Db& AppTest::db() {
  if (!db_) {
    auto db =
        online() ? storage::PostgresConnect(ctx_, dsn_, 1) : storage::SQLiteConnect(ctx_, dsn_);
    EXPECT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  return *db_;
}

std::int64_t AppTest::queryCount(std::string_view sql, const storage::Params& params) {
  // Starting from -1 keeps a failed query apart from a true count of 0.
  std::int64_t n = -1;
  auto got = db().queryOne(ctx_, sql, params, [&](const storage::Row& row) -> Status {
    n = row.i64(0);
    return {};
  });
  EXPECT_TRUE(got && *got) << sql << ": " << (got ? "no row" : got.error().text());
  return n;
}

storage::Repo& AppTest::repo() {
  if (!repo_) repo_ = std::make_unique<storage::Repo>(db());
  return *repo_;
}

}  // namespace evenko::testing
