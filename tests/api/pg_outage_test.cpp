// The online server while its PostgreSQL restarts: requests that need the database fail
// at once with a clear answer, the rest keep answering, and once the database is back
// requests and the mail job succeed again without restarting the server.
//
// The outage is real: a PostgreSQL cluster of the test's own (scripts/pg-test-cluster in
// a private directory), stopped and started again on the same port. The shared test
// cluster is left alone, so that tests running beside this one are not disturbed.
//
// A failover too: the server given a primary and its streaming standby (a DSN naming
// both, target_session_attrs=read-write) goes on when the primary is lost and the standby
// promoted, without a restart.

#include <sys/wait.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_server.hpp"
#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "support/smtp_test_server.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;
using std::chrono::steady_clock;

// A PostgreSQL cluster of this test's own: a primary, or a streaming standby of one.
class PrivateCluster {
 public:
  PrivateCluster() : PrivateCluster("outage", "start") {}
  // A standby of `primary`, in step with it from the start.
  static std::unique_ptr<PrivateCluster> standbyOf(const PrivateCluster& primary) {
    return std::unique_ptr<PrivateCluster>(
        new PrivateCluster("standby", fmt::format("standby '{}'", primary.dir_.string())));
  }
  ~PrivateCluster() { run("stop"); }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const std::string& dsn() const { return dsn_; }
  // "127.0.0.1:<port>", for a DSN that names several hosts.
  std::string hostPort() const {
    auto at = dsn_.find("@") + 1;
    return dsn_.substr(at, dsn_.find('/', at) - at);
  }
  bool pause() { return run("pause") == 0; }
  bool resume() { return run("resume") == 0; }
  // Stops the server at once, as a lost machine (immediate: open connections are cut).
  bool crash() { return run("crash") == 0; }
  // Makes a standby the primary.
  bool promote() { return run("promote") == 0; }

 private:
  PrivateCluster(std::string_view role, const std::string& verb)
      : dir_(std::filesystem::temp_directory_path() /
             fmt::format("evenko-pg-{}-{}", role, ::getpid())) {
    std::string out;
    if (run(verb.c_str(), &out) != 0) return;
    const std::string prefix = "export EVENKO_TEST_PG_DSN=";
    if (auto at = out.find(prefix); at != std::string::npos) {
      dsn_ = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    }
  }

  int run(const char* verb, std::string* out = nullptr) const {
    const char* src = std::getenv("EVENKO_SOURCE_DIR");
    const std::string cmd =
        fmt::format("EVENKO_PG_TEST_DIR='{}' bash '{}/scripts/pg-test-cluster' {}", dir_.string(),
                    src ? src : ".", verb);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 512> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
      if (out) out->append(buf.data(), n);
    }
    const int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::filesystem::path dir_;
  std::string dsn_;
};

std::string registration(std::int64_t eventId, const std::string& email) {
  return bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"}, {"last_name", "Lee"},
                                  {"email", email},      {"age", 30},           {"sex", "female"}});
}

std::string onlineConfig(const std::string& dsn, const std::string& extra = "") {
  return fmt::format(
      "instance_id: \"O1\"\ninstance_type: online\ndsn: \"{}\"\nhttp_port: 0\nlog_level: warn\n"
      "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n"
      "features: {{email_verification_enabled: false}}\n"
      "sync: {{sync_token: \"outage-token\"}}\n{}",
      dsn, extra);
}

class PgOutage : public ::testing::Test {
 protected:
  // The application sets the process's log level and attributes; later tests get them back.
  void TearDown() override {
    log::setLevel(savedLevel_);
    log::setDefaultAttrs({});
  }
  void SetUp() override {
    savedLevel_ = log::currentLevel();
    if (!std::getenv("EVENKO_TEST_PG_DSN") && !std::getenv("CI")) {
      GTEST_SKIP() << "PostgreSQL tests are off (EVENKO_TEST_PG_DSN is not set)";
    }
    ASSERT_FALSE(cluster_.dsn().empty()) << "the private PostgreSQL cluster did not start";
  }
  PrivateCluster cluster_;
  int savedLevel_ = 0;
};

TEST_F(PgOutage, ARestartBetweenRequestsGoesUnnoticed) {
  RunningApp app;
  auto st = app.start(onlineConfig(cluster_.dsn()));
  ASSERT_TRUE(st) << st.error().text();
  const int port = app.port();
  const Headers session = signIn(port);
  // Several requests at once, so that the pool holds several connections.
  std::vector<std::thread> burst;
  for (int t = 0; t < 6; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(200, request(port, "GET", "/api/events", {}, session).status);
    });
  }
  for (auto& t : burst) t.join();

  // The server restarts while nothing asks: every pooled connection is cut.
  ASSERT_TRUE(cluster_.pause());
  ASSERT_TRUE(cluster_.resume());
  for (int i = 0; i < 10; ++i) {
    Reply r = request(port, "GET", "/api/events", {}, session);
    ASSERT_EQ(200, r.status) << "request " << i << " after the restart: " << r.body;
  }
  EXPECT_EQ(201, request(port, "POST", "/api/events", R"({"name":"After"})", session).status);
}

TEST_F(PgOutage, RequestsFailFastWhileTheDatabaseIsDownAndTheMailJobResumes) {
  mailtest::SmtpTestServer smtp({});
  ASSERT_TRUE(smtp.ready()) << smtp.log();
  RunningApp app;
  auto st = app.start(onlineConfig(
      cluster_.dsn(),
      fmt::format("email:\n  host: 127.0.0.1\n  port: {}\n  from_email: tickets@example.org\n"
                  "  emails_per_minute: -1\n  retry_delay: 50ms\n"
                  "jobs:\n  send_barcode_emails: {{enabled: true, name: send_barcode_emails, "
                  "interval: 100ms, timeout: 1m}}\n",
                  smtp.port())));
  ASSERT_TRUE(st) << st.error().text();
  const int port = app.port();
  const Headers session = signIn(port);
  Reply created = request(port, "POST", "/api/events", R"({"name":"Fair"})", session);
  ASSERT_EQ(201, created.status) << created.body;
  const auto eventId = bj::parse(created.body).at("id").as_int64();
  ASSERT_EQ(201, request(port, "POST", "/api/register-participant",
                         registration(eventId, "before@example.org"))
                     .status);
  ASSERT_TRUE(smtp.nextMessage()) << "the ticket before the outage: " << smtp.log();

  ASSERT_TRUE(cluster_.pause());
  // Requests that need the database fail on their own, at once, with a clear error that
  // tells nothing of the database's whereabouts; the health check still answers. (The
  // limit below guards against a hang; it is no measure.)
  for (int i = 0; i < 6; ++i) {
    const auto began = steady_clock::now();
    Reply r = i % 2 ? request(port, "GET", "/api/events", {}, session)
                    : request(port, "POST", "/api/register-participant",
                              registration(eventId, fmt::format("down{}@example.org", i)));
    const auto took = steady_clock::now() - began;
    EXPECT_EQ(503, r.status) << r.body;
    EXPECT_EQ(R"({"error":"database unavailable"})" "\n", r.body);
    EXPECT_EQ("5", r.header("Retry-After"));
    EXPECT_LT(took, std::chrono::seconds(5)) << "a request waited for the database";
  }
  EXPECT_EQ(200, request(port, "GET", "/api/health").status);
  // A failed login cannot be counted while the database is down: the attempt is refused
  // as any request that needs the database, not let through uncounted.
  const std::string guess = R"({"login":"admin","password":"guess"})";
  Reply login = request(port, "POST", "/api/login", guess);
  EXPECT_EQ(503, login.status) << login.body;
  EXPECT_EQ(R"({"error":"database unavailable"})" "\n", login.body);

  ASSERT_TRUE(cluster_.resume());
  EXPECT_EQ(401, request(port, "POST", "/api/login", guess).status);
  for (int i = 0; i < 4; ++i) {
    Reply r = request(port, "GET", "/api/events", {}, session);
    ASSERT_EQ(200, r.status) << "request " << i << " after the return: " << r.body;
  }
  Reply after = request(port, "POST", "/api/register-participant",
                        registration(eventId, "after@example.org"));
  ASSERT_EQ(201, after.status) << after.body;
  // The mail job kept running through the outage and sends the new ticket.
  auto letter = smtp.nextMessage();
  ASSERT_TRUE(letter) << "the ticket after the outage: " << smtp.log();
  EXPECT_EQ(bj::array{"after@example.org"}, letter->at("to").as_array());
}

// A primary and its streaming standby; the server is given both hosts and asks for the
// one that takes writes.
class PgFailover : public PgOutage {
 protected:
  void SetUp() override {
    PgOutage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standby_ = PrivateCluster::standbyOf(cluster_);
    ASSERT_FALSE(standby_->dsn().empty()) << "the standby did not start";
  }
  std::unique_ptr<PrivateCluster> standby_;
};

// The first value a query gives on one server (a direct connection), or the error's text.
std::string firstValue(const std::string& dsn, std::string_view sql) {
  auto db = storage::PostgresConnect(Context::background(), dsn, 1);
  if (!db) return db.error().text();
  std::string v;
  auto got = (*db)->queryOne(Context::background(), sql, {}, [&](const storage::Row& r) {
    v = r.text(0);
    return Status{};
  });
  (*db)->close();
  if (!got) return got.error().text();
  return v;
}

TEST_F(PgFailover, AfterThePrimaryIsLostAndTheStandbyPromotedWritesGoOnWithoutARestart) {
  const std::string dsn =
      fmt::format("postgres://postgres@{},{}/evenko_test?sslmode=disable&"
                  "target_session_attrs=read-write",
                  cluster_.hostPort(), standby_->hostPort());
  RunningApp app;
  auto st = app.start(onlineConfig(dsn));
  ASSERT_TRUE(st) << st.error().text();
  const int port = app.port();
  const Headers session = signIn(port);
  // Several requests at once, so that the pool holds several connections to the primary.
  std::vector<std::thread> burst;
  for (int t = 0; t < 4; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(200, request(port, "GET", "/api/events", {}, session).status);
    });
  }
  for (auto& t : burst) t.join();
  Reply before = request(port, "POST", "/api/events", R"({"name":"Before"})", session);
  ASSERT_EQ(201, before.status) << before.body;
  EXPECT_EQ("t", firstValue(standby_->dsn(), "SELECT pg_is_in_recovery()"));
  // The standby has what the primary answered for (the session above included).
  ASSERT_TRUE(eventually([&] {
    return firstValue(standby_->dsn(),
                      "SELECT COUNT(*) FROM events WHERE name = 'Before'") == "1";
  }));

  ASSERT_TRUE(cluster_.crash());
  ASSERT_TRUE(standby_->promote());
  // The connections to the lost primary are dropped and new ones find the promoted
  // server: the same session works again (a few 503 in between are fine).
  int unavailable = 0;
  ASSERT_TRUE(eventually([&] {
    Reply r = request(port, "GET", "/api/events", {}, session);
    if (r.status == 503) ++unavailable;
    return r.status == 200;
  })) << "the server never recovered";
  Reply after = request(port, "POST", "/api/events", R"({"name":"After"})", session);
  ASSERT_EQ(201, after.status) << after.body;
  // The write landed on the promoted server, which now takes writes.
  EXPECT_EQ("f", firstValue(standby_->dsn(), "SELECT pg_is_in_recovery()"));
  EXPECT_EQ("1", firstValue(standby_->dsn(), "SELECT COUNT(*) FROM events WHERE name = 'After'"));
  Reply listed = request(port, "GET", "/api/events", {}, session);
  ASSERT_EQ(200, listed.status);
  EXPECT_NE(std::string::npos, listed.body.find("Before"));
  EXPECT_NE(std::string::npos, listed.body.find("After"));
  RecordProperty("unavailable_answers", unavailable);
}

}  // namespace
}  // namespace evenko::testing
