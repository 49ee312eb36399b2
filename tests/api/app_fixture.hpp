#pragma once
// A fixture for tests of the whole application over real HTTP, on an offline instance
// (SQLite file) and an online one (PostgreSQL from EVENKO_TEST_PG_DSN): one fresh
// database per test, copied from a migrated template, the application built by NewApp
// over it in this process, and the same database opened from outside for setting up and
// checking rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "storage/db.hpp"
#include "storage/repo.hpp"
#include "test_server.hpp"

namespace evenko::testing {

// The database engine a parameterised suite runs on.
using storage::Engine;

class AppTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool online() const { return GetParam() == Engine::Postgres; }

  // The configuration: instance A1 of the engine's type over this test's database,
  // administrator admin/`password` with password hashes of cost bcryptCost_ (the
  // production cost when 0), and `extra` YAML lines appended.
  std::string yaml(const std::string& login, const std::string& password,
                   const std::string& extra = "") const;
  // Builds the application and serves it; the failure of NewApp when it fails.
  Status start(const std::string& login = "admin", const std::string& password = "admin-secret",
               const std::string& extra = "");
  void stop();
  // Logs in and returns the "Cookie" header carrying the session.
  Headers signIn(const std::string& login = "admin", const std::string& password = "admin-secret");

  // Starts with the default configuration plus `extra` and signs in as the administrator.
  void startSignedIn(const std::string& extra = "");
  // A request carrying the session of startSignedIn.
  Reply call(std::string_view method, const std::string& target, std::string body = {}) const;
  // A request without a session.
  Reply anonymous(std::string_view method, const std::string& target, std::string body = {}) const;
  // A verified address's token, by the public endpoints and the code read from the database.
  std::string tokenFor(const std::string& email);
  static boost::json::object object(const Reply& r);
  static std::string errorOf(const Reply& r);

  // The same database seen from outside the server.
  storage::Repo& repo();
  storage::Db& db();
  // The integer the query's first row holds (-1 when it fails or gives no row).
  std::int64_t queryCount(std::string_view sql, const storage::Params& params = {});

  Context ctx_ = Context::background();
  std::string dsn_;
  std::string logLevel_ = "warn";
  // The cheapest bcrypt cost: every start and sign-in hashes a password.
  int bcryptCost_ = 4;
  // Set before start(): what the application uses in place of its random sources.
  app::Hooks hooks_;
  int port_ = 0;
  Headers session_;

 private:
  int savedLevel_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path savedCwd_;
  std::string pgDatabase_;
  RunningApp server_;
  std::unique_ptr<storage::Db> db_;
  std::unique_ptr<storage::Repo> repo_;
};

// The application started and signed in as the administrator before each test.
class SignedInAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startSignedIn();
  }

  // Creates an event through the API and returns its id.
  std::int64_t createEvent(const std::string& name = "Fair") {
    Reply r = call("POST", "/api/events", boost::json::serialize(boost::json::object{{"name", name}}));
    EXPECT_EQ(201, r.status) << r.body;
    auto o = object(r);
    return o.contains("id") ? o.at("id").as_int64() : 0;
  }
};

// "Offline" / "Online" as the parameter's name.
std::string engineName(const ::testing::TestParamInfo<Engine>& info);

#define EVENKO_ON_BOTH_ENGINES(Suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                         \
                           ::testing::Values(::evenko::storage::Engine::Sqlite,    \
                                             ::evenko::storage::Engine::Postgres), \
                           ::evenko::testing::engineName)

}  // namespace evenko::testing
