// A venue and the online server in sync, over real HTTP: an offline instance on SQLite
// and an online instance on PostgreSQL, both built by NewApp in this process.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cli/evenko_process.hpp"
#include "core/gzip.hpp"
#include "core/http_client.hpp"
#include "http/stream.hpp"
#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "storage/sqlite_db.hpp"
#include "support/test_databases.hpp"
#include "test_server.hpp"

namespace evenko::testing {

using testdb::copyMigratedSqlite;
using testdb::createPgDatabase;
using testdb::dropPgDatabase;
using testdb::pgTestDsn;
namespace {

namespace bj = boost::json;

// Goes into the configuration of both instances. Tests also send it themselves in X-Sync-Token, to
// speak to the sync endpoints as a venue that does not run.
constexpr const char* kToken = "sync-secret";

// Each test gets a fresh pair: W1 online on its own PostgreSQL database and V1 as the venue on a
// SQLite file, joined by the URL and the token in the venue's YAML. Tests act on one side through
// onlineCall() or venueCall(), let data cross with sync(), which presses the venue's trigger, and
// then look at the other side. raw() skips the venue and posts to the online sync endpoints as
// whatever instance the body names.
class SyncApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything can end SetUp early. gtest runs TearDown after a failed or skipped
    // SetUp as well, and TearDown puts this level back.
    savedLevel_ = log::currentLevel();
    if (!pgTestDsn()) {
      // Both macros return from SetUp. Without a database a developer's run skips these tests,
      // while CI must not pass by skipping them.
      if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)";
      GTEST_SKIP() << "PostgreSQL cases skipped: EVENKO_TEST_PG_DSN is not set";
    }
    static std::atomic<int> counter{0};
    // Together with the process id this names the folder and the database, so neither the tests of
    // one process nor two processes at once share them.
    const int n = ++counter;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("evenko-sync-{}-{}", ::getpid(), n);
    // A folder left behind by an earlier process with the same id would bring old databases into
    // the test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    savedCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // the venue writes app.log here
    pgDatabase_ = fmt::format("evenko_sync_{}_{}", ::getpid(), n);
    auto dsn = createPgDatabase(pgDatabase_, true);
    ASSERT_TRUE(dsn) << dsn.error().text();
    onlineDsn_ = *dsn;
    // The file name has to match what venueYaml() derives from the instance id: "V1" opens V1.db
    // in this folder.
    ASSERT_TRUE(copyMigratedSqlite(dir_ / "V1.db"));
    // The online instance goes first. Its http_port of 0 lets the system pick a port, and
    // venueYaml() writes that port into remote_url, so it must be known by then.
    ASSERT_TRUE(online_.start(onlineYaml())) << "online instance";
    ASSERT_TRUE(venue_.start(venueYaml(kToken))) << "venue";
    onlineSession_ = signIn(online_.port());
    venueSession_ = signIn(venue_.port());
  }

  // Also runs after a SetUp that stopped halfway, hence the checks for empty members. The venue
  // stops before the server it talks to, the working directory is left before it is deleted, and
  // the database is dropped once both instances are down.
  void TearDown() override {
    venue_.stop();
    online_.stop();
    log::setLevel(savedLevel_);
    log::setDefaultAttrs({});
    if (!savedCwd_.empty()) std::filesystem::current_path(savedCwd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!pgDatabase_.empty()) dropPgDatabase(pgDatabase_);
  }

  // Doubled braces are fmt's way to write a single one. A bcrypt cost of 4 is the lowest the
  // algorithm has, which keeps the many sign-ins of these tests quick.
  std::string onlineYaml() const {
    return fmt::format(
        "instance_id: \"W1\"\ninstance_type: online\ndsn: \"{}\"\nlog_level: info\n"
        "http_port: 0\nsync: {{sync_token: \"{}\"}}\n"
        "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
        onlineDsn_, kToken);
  }
  // The id sets both the instance id and the database file, so another venue needs its migrated
  // copy first: "K2" opens K2.db. The online port is read at the time of the call, so YAML made
  // before a restart of the online instance points to the old port.
  std::string venueYaml(const std::string& token, const std::string& id = "V1") const {
    return fmt::format(
        "instance_id: \"{}\"\ninstance_type: offline\ndsn: \"{}\"\nlog_level: info\n"
        "http_port: 0\nsync: {{enabled: true, remote_url: \"http://127.0.0.1:{}/api\", "
        "sync_token: \"{}\", http_timeout: 10s}}\n"
        "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
        id, (dir_ / (id + ".db")).string(), online_.port(), token);
  }

  Reply onlineCall(std::string_view method, const std::string& target, std::string body = {}) {
    return request(online_.port(), method, target, std::move(body), onlineSession_);
  }
  Reply venueCall(std::string_view method, const std::string& target, std::string body = {}) {
    return request(venue_.port(), method, target, std::move(body), venueSession_);
  }
  Reply sync() { return venueCall("POST", "/api/sync/trigger"); }
  // Sends the given headers and no session, so a test decides alone what the sync guard gets to
  // see.
  Reply raw(std::string_view path, std::string body, const Headers& headers) {
    return request(online_.port(), "POST", path, std::move(body), headers);
  }

  static bj::object object(const Reply& r) {
    boost::system::error_code ec;
    auto v = bj::parse(r.body, ec);
    if (ec || !v.is_object()) {
      // Marks the test as failed but lets it go on with an empty object. A later at() on that
      // object throws, which ends the test with the body already printed.
      ADD_FAILURE() << "not a JSON object: " << r.body;
      return {};
    }
    return v.as_object();
  }

  static std::string registration(std::int64_t eventId, const std::string& email,
                                  const std::string& first = "Ann") {
    return bj::serialize(bj::object{{"event_id", eventId},
                                    {"first_name", first},
                                    {"last_name", "Lee"},
                                    {"email", email},
                                    {"age", 30},
                                    {"sex", "female"}});
  }

  // The participants of an event as one instance lists them, by e-mail.
  std::map<std::string, bj::object> participants(bool online, std::int64_t eventId) {
    // Default arguments are not part of a member pointer, which is why the call below passes an
    // empty body explicitly.
    auto get = online ? &SyncApi::onlineCall : &SyncApi::venueCall;
    Reply r =
        (this->*get)("GET", fmt::format("/api/participants?event_id={}&limit=100", eventId), {});
    EXPECT_EQ(200, r.status) << r.body;
    std::map<std::string, bj::object> out;
    const bj::object page = object(r);
    for (const auto& p : page.at("data").as_array()) {
      // Rows are keyed by e-mail because an id means something only at the instance that gave it.
      // Two rows with one address would fall together here, so tests that look for doubles use
      // counts() or the list's total.
      out[std::string(p.at("email").as_string())] = p.as_object();
    }
    return out;
  }

  // Events are made online, since a venue that syncs refuses to create them with 409. A test that
  // goes on at the venue has to call sync() after this, or the venue does not know the event yet.
  std::int64_t onlineEvent(const std::string& name = "Fair") {
    Reply r = onlineCall("POST", "/api/events", bj::serialize(bj::object{{"name", name}}));
    EXPECT_EQ(201, r.status) << r.body;
    return object(r).at("id").as_int64();
  }

  // A folder for a venue that runs as its own process ("P1", database venue.db), listening
  // on `port` and syncing with the server at `remotePort` (by its job when `job`).
  void processVenue(const std::filesystem::path& venueDir, int port, int remotePort, bool job) {
    std::filesystem::create_directories(venueDir);
    // A failing ASSERT leaves just this helper, not the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_TRUE(copyMigratedSqlite(venueDir / "venue.db"));
    // The dsn is a bare file name, so the process has to be started with venueDir as its working
    // directory to open the copy made above.
    clitest::writeFile(
        venueDir / "config.yml",
        fmt::format("instance_id: \"P1\"\ninstance_type: offline\ndsn: \"venue.db\"\n"
                    "log_level: info\nhttp_port: {}\nsync: {{enabled: {}, remote_url: "
                    "\"http://127.0.0.1:{}/api\", sync_token: \"{}\", http_timeout: 10s}}\n"
                    "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
                    port, job, remotePort, kToken));
  }

  RunningApp online_, venue_;
  Headers onlineSession_, venueSession_;
  std::string onlineDsn_;
  std::filesystem::path dir_;

 private:
  int savedLevel_ = 0;
  std::filesystem::path savedCwd_;
  std::string pgDatabase_;
};

TEST_F(SyncApi, WebRegistrationsReachTheVenueAndTheVenuesWorkReachesOnline) {
  const auto eventId = onlineEvent();
  Reply web = onlineCall("POST", "/api/register-participant-manual",
                         registration(eventId, "web@example.org"));
  ASSERT_EQ(201, web.status) << web.body;
  const std::string webCode(object(web).at("code").as_string());

  Reply first = sync();
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_EQ("{\"message\":\"Synchronization completed\"}\n", first.body);

  // The event and the web registration are at the venue: the ticket checks in there.
  Reply scan = venueCall("POST", "/api/scan-barcode",
                         bj::serialize(bj::object{{"barcode", webCode}, {"event_id", eventId}}));
  ASSERT_EQ(200, scan.status) << scan.body;
  Reply desk = venueCall("POST", "/api/register-participant-manual",
                         registration(eventId, "desk@example.org", "Bob"));
  ASSERT_EQ(201, desk.status) << desk.body;
  // Winners are confirmed by the venue's own ids, so both are taken from the venue's answers.
  // Across the sync the test finds the same people again by e-mail and ticket code.
  const auto webAtVenue = object(scan).at("participant").as_object().at("id").as_int64();
  const auto deskAtVenue = object(desk).at("participant_id").as_int64();
  Reply deskScan = venueCall(
      "POST", "/api/scan-barcode",
      bj::serialize(bj::object{{"barcode", object(desk).at("code")}, {"event_id", eventId}}));
  ASSERT_EQ(200, deskScan.status);
  ASSERT_EQ(
      200,
      venueCall("POST", "/api/winners",
                bj::serialize(bj::object{{"event_id", eventId}, {"participant_id", webAtVenue}}))
          .status);
  ASSERT_EQ(
      200,
      venueCall("POST", "/api/winners/skip",
                bj::serialize(bj::object{{"event_id", eventId}, {"participant_id", deskAtVenue}}))
          .status);

  // One run has to carry every kind of change made at the venue: two check-ins, a new registration
  // with its ticket, a winner and a skipped visitor. The checks below look for each of them
  // online.
  Reply second = sync();
  ASSERT_EQ(200, second.status) << second.body;
  auto online = participants(true, eventId);
  ASSERT_EQ(2u, online.size());
  EXPECT_TRUE(online.at("web@example.org").at("event_visited").as_bool()) << "check-in reached";
  EXPECT_TRUE(online.at("desk@example.org").at("event_visited").as_bool());
  EXPECT_EQ("Bob", online.at("desk@example.org").at("first_name").as_string());
  EXPECT_EQ(object(desk).at("code"), online.at("desk@example.org").at("code"))
      << "the venue's ticket is known online";
  Reply winners = onlineCall("GET", fmt::format("/api/events/{}/winners", eventId));
  auto list = bj::parse(winners.body).as_array();
  ASSERT_EQ(1u, list.size()) << winners.body;
  EXPECT_EQ("web@example.org", list[0].at("email").as_string());
  // Of the two visitors one has won and one was skipped, which leaves 0 to draw. Were either mark
  // lost on the way, the count would be 1.
  Reply eligible = onlineCall("GET", fmt::format("/api/events/{}/eligible", eventId));
  EXPECT_EQ("{\"count\":0}\n", eligible.body) << "the skipped visitor left the pool online too";

  // Nothing changed since: the next run sends no push.
  LogCapture logs;
  ASSERT_EQ(200, sync().status);
  // The capture starts after the two earlier runs, so it sees this run alone. A run with nothing
  // to send logs no push, but it still pulls.
  EXPECT_TRUE(logs.withMsg("sync push done").empty());
  EXPECT_EQ(1u, logs.withMsg("sync pull done").size());
}

TEST_F(SyncApi, ACheckInSurvivesALaterChangeOfNamesOnTheOtherSide) {
  const auto eventId = onlineEvent();
  Reply web = onlineCall("POST", "/api/register-participant-manual",
                         registration(eventId, "ann@example.org"));
  ASSERT_EQ(201, web.status);
  ASSERT_EQ(200, sync().status);
  ASSERT_EQ(200, venueCall("POST", "/api/scan-barcode",
                           bj::serialize(bj::object{{"barcode", object(web).at("code")},
                                                    {"event_id", eventId}}))
                     .status);
  // Online, the names change after the check-in happened at the venue.
  auto db = storage::PostgresConnect(Context::background(), onlineDsn_, 1);
  ASSERT_TRUE(db);
  // updated_at is set a minute ahead, so the online row is clearly the newer one. If the newest
  // row simply replaced the older, the check-in made at the venue would be lost together with the
  // old names; the test shows that the two are merged separately.
  ASSERT_TRUE((*db)->exec(Context::background(),
                          "UPDATE events_participants SET first_name = 'Anna', "
                          "updated_at = now() + interval '1 minute' WHERE email = ?",
                          {"ann@example.org"}));
  ASSERT_EQ(200, sync().status);
  auto online = participants(true, eventId).at("ann@example.org");
  EXPECT_TRUE(online.at("event_visited").as_bool()) << "the venue's check-in reached online";
  EXPECT_EQ("Anna", online.at("first_name").as_string()) << "the newer names stay";
  // With another full run before looking at the venue, the check does not depend on whether a run
  // pushes or pulls first.
  ASSERT_EQ(200, sync().status);
  auto venue = participants(false, eventId).at("ann@example.org");
  EXPECT_TRUE(venue.at("event_visited").as_bool());
  EXPECT_EQ("Anna", venue.at("first_name").as_string()) << "the newer names reach the venue";
}

TEST_F(SyncApi, EndpointAnswersAndGuards) {
  const Headers token = {{"X-Sync-Token", kToken}};
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    Headers headers;
    int status;
    std::string answer;  // the whole body, or its start when it ends with "..."
  };
  // The rows go from the guard to the parser to the answer: no token and a wrong one, broken JSON,
  // a member of the wrong type, and a push with nothing to store. The last also carries a member
  // that nobody knows, which must not make it fail.
  const Case cases[] = {
      {"missing token",
       "/api/sync/push",
       "{}",
       {},
       401,
       "{\"error\":\"unauthorized: missing sync token\"}\n"},
      {"wrong token",
       "/api/sync/pull",
       "{}",
       {{"X-Sync-Token", "nope"}},
       401,
       "{\"error\":\"unauthorized: invalid sync token\"}\n"},
      {"malformed push", "/api/sync/push", "{\"participants\":", token, 400,
       "{\"error\":\"validation error: ..."},
      {"wrong type", "/api/sync/pull", "{\"since\":7}", token, 400,
       "{\"error\":\"validation error: ..."},
      {"empty push", "/api/sync/push", "{\"instance_id\":\"X\",\"unknown\":[1]}", token, 200,
       "{\"ok\":true,\"accepted\":{\"participants\":0,\"barcodes\":0,\"winners\":0,"
       "\"winners_excluded\":0,\"car_events\":0,\"car_qrs\":0,\"car_votes\":0,"
       "\"car_winners\":0},\"conflicts\":0}\n"},
  };
  for (const auto& c : cases) {
    Reply r = raw(c.path, c.body, c.headers);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.body;
    // Cuts the three dots off and compares the start. Error rows use this because the parser's own
    // wording follows the part that is fixed.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 3)))
          << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(c.answer, r.body) << c.name;
    }
  }

  // A pull selects by the instant `since` denotes, whatever its zone.
  const auto eventId = onlineEvent();
  ASSERT_EQ(201, onlineCall("POST", "/api/register-participant-manual",
                            registration(eventId, "ann@example.org"))
                     .status);
  Reply all =
      raw("/api/sync/pull", R"({"instance_id":"V9","since":"0001-01-01T00:00:00Z"})", token);
  ASSERT_EQ(200, all.status) << all.body;
  auto answer = object(all);
  // A since in the year 1 selects all there is: the event, the visitor, and the ticket that came
  // with the registration.
  EXPECT_EQ(1u, answer.at("events").as_array().size());
  EXPECT_EQ(1u, answer.at("participants").as_array().size());
  EXPECT_EQ(1u, answer.at("barcodes").as_array().size());
  EXPECT_FALSE(answer.contains("car_events")) << "no car rows: no car members";
  // With its zone this is just after midnight UTC on 1 January 2999, later than any row stored
  // here, so nothing may come back. The nine digits of the fraction have to be read as well.
  const std::string later = "2999-01-01T03:00:00.123456789+03:00";
  Reply none = raw("/api/sync/pull", R"({"since":")" + later + R"("})", token);
  ASSERT_EQ(200, none.status);
  EXPECT_EQ(0u, object(none).at("participants").as_array().size());

  // A stranger's large body is refused from its head, before any byte of it arrives.
  Client stranger(online_.port());
  stranger.sendRaw(
      "POST /api/sync/push HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 67108864\r\n\r\n");
  // The client has sent the head alone and still promises 64 MiB, so an answer that waited for the
  // body would not come. Closing afterwards spares the server from reading that body.
  Reply refused = stranger.read();
  EXPECT_EQ(401, refused.status);
  EXPECT_TRUE(stranger.closedByServer());

  // The trigger: a session is needed at the venue, and the online server has no such route.
  EXPECT_EQ(401, request(venue_.port(), "POST", "/api/sync/trigger").status);
  EXPECT_EQ(404, onlineCall("POST", "/api/sync/trigger").status);
  // A venue that syncs takes its events from the online instance.
  Reply made = venueCall("POST", "/api/events", R"({"name":"Local"})");
  EXPECT_EQ(409, made.status);
  EXPECT_EQ("{\"error\":\"events are created on the online instance\"}\n", made.body);
}

TEST_F(SyncApi, RowsOfAnEventTheOnlineServerDoesNotKnowAreSkipped) {
  const Headers token = {{"X-Sync-Token", kToken}};
  const auto eventId = onlineEvent();
  // {0} stands for the known event in both places, and the doubled braces become single ones. The
  // unknown event comes last among the participants and first among the winners, so skipping a row
  // must neither undo the rows before it nor stop those after it.
  const std::string push = fmt::format(
      R"({{"instance_id":"V1","participants":[
        {{"event_id":{0},"email":"known@example.org","first_name":"K","updated_at":"2026-01-01T00:00:00Z"}},
        {{"event_id":987654,"email":"lost@example.org","first_name":"L","updated_at":"2026-01-01T00:00:00Z"}}],
      "winners":[{{"event_id":987654,"participant_email":"lost@example.org","won_at":"2026-01-01T00:00:00Z"}},
                 {{"event_id":{0},"participant_email":"known@example.org","won_at":"2026-01-01T00:00:00Z"}}]}})",
      eventId);
  Reply r = raw("/api/sync/push", push, token);
  ASSERT_EQ(200, r.status) << r.body;
  auto accepted = object(r).at("accepted").as_object();
  EXPECT_EQ(1, accepted.at("participants").as_int64());
  EXPECT_EQ(1, accepted.at("winners").as_int64());
  // The same again changes nothing and still succeeds.
  Reply again = raw("/api/sync/push", push, token);
  // The whole answer is compared: rows that are already there count as accepted again, and no
  // conflict appears. A venue that repeats a push after a lost answer depends on this.
  EXPECT_EQ(r.body, again.body);
}

// Venue A records a registration, venue B pulls, then A pushes it (with its old
// updated_at): B's next pull still brings it, because the online server serves rows by
// when it stored them.
TEST_F(SyncApi, ARowPushedLateByOneVenueStillReachesAnother) {
  const auto eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  // The second venue's id begins with another letter than V1, because the online server gives each
  // letter of ticket codes to one instance and refuses the push of a second one.
  ASSERT_TRUE(copyMigratedSqlite(dir_ / "K2.db"));
  RunningApp other;
  ASSERT_TRUE(other.start(venueYaml(kToken, "K2")));
  const Headers otherSession = signIn(other.port());
  auto otherSync = [&] {
    return request(other.port(), "POST", "/api/sync/trigger", {}, otherSession).status;
  };
  ASSERT_EQ(200, otherSync());

  Reply desk = venueCall("POST", "/api/register-participant-manual",
                         registration(eventId, "early@example.org"));
  ASSERT_EQ(201, desk.status) << desk.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // B's cursor is later
  ASSERT_EQ(200, otherSync());
  ASSERT_EQ(200, sync().status);  // A pushes the registration only now
  ASSERT_EQ(200, otherSync());

  Reply list = request(other.port(), "GET", fmt::format("/api/participants?event_id={}", eventId),
                       {}, otherSession);
  ASSERT_EQ(200, list.status);
  auto data = object(list).at("data").as_array();
  ASSERT_EQ(1u, data.size()) << list.body;
  EXPECT_EQ("early@example.org", data[0].at("email").as_string());
  other.stop();
}

TEST_F(SyncApi, AWrongTokenFailsTheRunWithTheServersAnswer) {
  venue_.stop();
  // Started again on the same V1.db, with just the token changed. The port and the session are
  // new, so it has to sign in once more.
  ASSERT_TRUE(venue_.start(venueYaml("wrong-token")));
  venueSession_ = signIn(venue_.port());
  Reply r = sync();
  EXPECT_EQ(502, r.status) << "a fault of the link, not of the trigger";
  // The text is nested: the trigger's JSON holds the error of the run, and that quotes the JSON
  // which the online server answered. This is why the inner quotes and the newline are escaped
  // twice.
  EXPECT_EQ(
      "{\"error\":\"sync failed: sync pull: pull request: status 401: "
      "{\\\"error\\\":\\\"unauthorized: invalid sync token\\\"}\\n\"}\n",
      r.body);
}

// A gzip body written a part at a time: next() fills the next part and says whether more
// follow, so that a body of hundreds of megabytes is never held unpacked.
std::string gzipOfParts(const std::function<bool(std::string&)>& next) {
  z_stream zs{};
  // For zlib a window of 15 bits is the full 32 KiB, and adding 16 asks for a gzip header and
  // trailer in place of zlib's own.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string part, out;
  char buf[1 << 16];
  bool more = true;
  while (more) {
    // One buffer serves all parts and is emptied before each call. next() runs at least once, so
    // even a body without content becomes a complete gzip stream.
    part.clear();
    more = next(part);
    zs.next_in = reinterpret_cast<Bytef*>(part.data());
    zs.avail_in = static_cast<uInt>(part.size());
    const int flush = more ? Z_NO_FLUSH : Z_FINISH;
    int rc = Z_OK;
    // The output buffer may fill before the input is used up, so deflate runs again until nothing
    // is left to read. On the last part, input at zero is not enough: zlib may still hold data
    // back, and only Z_STREAM_END says that the trailer is out.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return out;
}

// A small gzip body that unpacks to `size` blank bytes, written a mebibyte at a time.
std::string gzipOfSpaces(std::size_t size) {
  std::size_t left = size;
  return gzipOfParts([&](std::string& part) {
    // A full mebibyte, or what remains for the last part. For 513 MiB that makes 513 parts, and
    // the last one returns false, which finishes the stream.
    const std::size_t n = std::min<std::size_t>(left, 1u << 20);
    part.assign(n, ' ');
    left -= n;
    return left > 0;
  });
}

// The peak resident size of this process so far, in kibibytes (VmHWM).
std::int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoll() skips the blanks after the label and stops at the unit, so the plain number is left.
    // Where /proc has no such line the result is 0.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// Sync bodies travel compressed both ways; plain ones (older venues) still do. An unpacked
// body may not grow past the route's limit, and what is not gzip is refused.
TEST_F(SyncApi, BodiesTravelCompressedBothWays) {
  const auto eventId = onlineEvent();
  const Headers token = {{"X-Sync-Token", kToken}};
  auto gz = [](const std::string& s) { return *gzipCompress(s); };
  const std::string push =
      R"({"instance_id":"V1","participants":[],"barcodes":[],"winners":[],"winners_excluded":[]})";
  auto with = [&](const char* coding) {
    Headers h = token;
    h.emplace_back("Content-Encoding", coding);
    return h;
  };
  EXPECT_EQ(200, raw("/api/sync/push", gz(push), with("gzip")).status);
  EXPECT_EQ(200, raw("/api/sync/push", push, token).status) << "plain, from an older venue";
  // Blanks shrink to a tiny part of their size, so the bytes received are few. What has to earn
  // the 413 is the size of the body as it is unpacked.
  Reply bomb = raw("/api/sync/push", gzipOfSpaces(513u << 20), with("gzip"));
  EXPECT_EQ(413, bomb.status) << bomb.body;
  // A gzip header takes 10 bytes, so the first 20 begin properly and break off inside the data.
  // This is a fault of the body, 400, and not one of size.
  Reply broken = raw("/api/sync/push", gz(push).substr(0, 20), with("gzip"));
  EXPECT_EQ(400, broken.status);
  EXPECT_EQ("validation error: body is not valid gzip", object(broken).at("error").as_string());
  // A coding other than gzip is refused outright, although the body itself is plain and would
  // parse.
  EXPECT_EQ(400, raw("/api/sync/push", push, with("br")).status);

  ASSERT_EQ(201, onlineCall("POST", "/api/register-participant-manual",
                            registration(eventId, "web@example.org"))
                     .status);
  Headers accepting = token;
  // The pull is answered compressed because this header asks for it. The coding of the request
  // body, added in the lambda below, is a separate matter.
  accepting.emplace_back("Accept-Encoding", "gzip");
  Reply pull = raw("/api/sync/pull", gz(R"({"instance_id":"V1"})"), [&] {
    Headers h = accepting;
    h.emplace_back("Content-Encoding", "gzip");
    return h;
  }());
  ASSERT_EQ(200, pull.status);
  EXPECT_EQ("gzip", pull.header("Content-Encoding"));
  auto unpacked = gzipDecompress(pull.body, 1u << 20);
  ASSERT_TRUE(unpacked) << unpacked.error().text();
  EXPECT_NE(std::string::npos, unpacked->find("web@example.org"));
  EXPECT_FALSE(pull.header("X-Server-Time").empty());
  ASSERT_EQ(200, sync().status) << "and a venue speaks it";
  EXPECT_EQ(1u, participants(false, eventId).size());
}

// ---- faults on the line ----

// What the line between the venue and the online server does to the next exchanges.
enum class Line { Up, Fails, DropsAnswer, Slow, Resets, KillsVenue, Held };

// A flaky line: an HTTP server in front of the online instance that forwards each
// request, or fails it the way networks and servers fail.
class FlakyLine {
 public:
  explicit FlakyLine(int onlinePort)
      : onlinePort_(onlinePort),
        server_(
            http::Root{[this](http::Request& req, http::Response& res) { serve(req, res); }, {}}) {}
  int port() { return server_.port(); }
  // Wakes nobody: requests that wait under Line::Held go on through release().
  void set(Line l) { line_ = l; }
  // The venue's process, killed by Line::KillsVenue once the online server stored a push.
  void venueProcess(clitest::Child* child) { venue_ = child; }
  // Requests that reached the online server while the line was not up.
  int forwardedWhileBroken() const { return forwardedWhileBroken_; }
  // Requests whose body came gzip-compressed.
  int compressed() const { return compressed_; }
  // Requests held by Line::Held, by path, until release().
  int held(std::string_view path) {
    std::lock_guard lock(holdMu_);
    // The list is not emptied by release(), so this counts every request held so far and not those
    // still waiting. A test that holds the line a second time goes on counting from the first.
    return static_cast<int>(std::count(heldPaths_.begin(), heldPaths_.end(), path));
  }
  void release() {
    std::lock_guard lock(holdMu_);
    // Changed under the mutex, so a request that has just tested the condition but does not sleep
    // yet cannot miss the wake-up.
    line_ = Line::Up;
    holdCv_.notify_all();
  }

 private:
  void serve(http::Request& req, http::Response& res) {
    // Read once, so that one exchange follows one rule to its end even when the test switches the
    // line meanwhile.
    const Line line = line_;
    if (line == Line::Fails) return answer(res, 500, R"({"error":"upstream failure"})");
    if (line == Line::Resets) {
      // Gone mid-request: the answer never comes and the connection is reset.
      return res.takeOver([](http::Stream stream, http::Request) {
        auto& socket = stream.socket();
        boost::system::error_code ignored;
        // Closing with a linger time of zero makes TCP send a reset in place of an orderly end, so
        // the venue sees a broken connection and not an empty answer.
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      });
    }
    if (line == Line::Held) {
      std::unique_lock lock(holdMu_);
      heldPaths_.push_back(req.path());
      // The predicate guards against waking without cause. The request is forwarded afterwards, so
      // being held delays it but does not lose it.
      holdCv_.wait(lock, [this] { return line_ != Line::Held; });
    }
    http::ClientRequest fwd;
    fwd.url = fmt::format("http://127.0.0.1:{}{}", onlinePort_, req.target());
    // Accept-Encoding is not among the headers passed on, and answer() returns status and body
    // without a Content-Encoding. A compressed body handed to answer() would therefore reach the
    // venue unmarked.
    fwd.headers = {{"Content-Type", "application/json"},
                   {"X-Sync-Token", std::string(req.header("X-Sync-Token"))}};
    if (auto coding = req.header("Content-Encoding"); !coding.empty()) {
      fwd.headers.emplace_back("Content-Encoding", std::string(coding));
      if (coding == "gzip") ++compressed_;
    }
    fwd.body = req.body();
    auto got = http::post(Context::background(), fwd);
    if (!got) return answer(res, 502, R"({"error":"bad gateway"})");
    // Uses the state from the start of the exchange: a request that was held and then released
    // still counts here, although the line is up by now.
    if (line != Line::Up) ++forwardedWhileBroken_;
    // The online server stored the push; its answer is lost on the way back.
    if (line == Line::DropsAnswer) return answer(res, 502, R"({"error":"bad gateway"})");
    // ... or the venue dies before the answer reaches it.
    clitest::Child* venue = venue_;
    // Other requests go through as on a whole line, so that the venue dies exactly between the
    // storing of its push and the answer to it. The null check covers a line with no process set.
    if (line == Line::KillsVenue && req.path() == "/api/sync/push" && venue) {
      venue->signal(SIGKILL);
      return answer(res, 502, R"({"error":"bad gateway"})");
    }
    // Longer than the 1 s that throughLine() gives the venue by default. The online server has
    // handled the request by then, and just the answer comes too late.
    if (line == Line::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    answer(res, got->status, got->body);
  }
  static void answer(http::Response& res, int status, const std::string& body) {
    res.setStatus(status);
    res.setHeader("Content-Type", "application/json");
    res.setBody(body);
  }

  const int onlinePort_;
  // Atomic because the test switches the line from its own thread while the server's threads read
  // it.
  std::atomic<Line> line_{Line::Up};
  std::atomic<int> forwardedWhileBroken_{0};
  std::atomic<int> compressed_{0};
  std::atomic<clitest::Child*> venue_{nullptr};
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  std::vector<std::string> heldPaths_;
  // The last member, so it starts after the fields that serve() uses and is torn down before them.
  RunningServer server_;
};

// Adds what fault tests need on top of the pair: the venue can be moved behind a line that breaks,
// and counts() looks into both databases directly. The tests break the line, let a run fail, mend
// the line and then compare the two sides, so rows that were lost or doubled show up as different
// numbers.
class SyncFaults : public SyncApi {
 protected:
  // Restarts the venue so that it talks to the online server through `line`.
  void throughLine(FlakyLine& line, std::string_view httpTimeout = "1s") {
    venue_.stop();
    std::string yaml = venueYaml(kToken);
    const std::string direct = fmt::format("127.0.0.1:{}/api", online_.port());
    // The text looked for has to match what venueYaml() writes, letter for letter. Otherwise
    // find() returns npos and replace() throws.
    yaml.replace(yaml.find(direct), direct.size(), fmt::format("127.0.0.1:{}/api", line.port()));
    // 17 is the length of "http_timeout: 10s", so the whole setting is replaced. A short time
    // keeps the tests with a late answer quick; a test that holds the line needs a long one.
    yaml.replace(yaml.find("http_timeout: 10s"), 17, fmt::format("http_timeout: {}", httpTimeout));
    ASSERT_TRUE(venue_.start(yaml));
    // The restarted venue listens on a new port, as its http_port is 0, and the session is made
    // anew for it.
    venueSession_ = signIn(venue_.port());
  }

  // How many rows each side holds, by kind, for the event.
  std::map<std::string, std::int64_t> counts(bool online, std::int64_t eventId) {
    // Both kinds of database answer the same SQL with the same placeholders, so the two maps have
    // the same keys and can be compared as a whole.
    auto db = online ? storage::PostgresConnect(Context::background(), onlineDsn_, 1)
                     : storage::SQLiteConnect(Context::background(), (dir_ / "V1.db").string());
    EXPECT_TRUE(db);
    std::map<std::string, std::int64_t> out;
    // Table names cannot be bound as parameters, so they are put into the text; the event id is
    // bound. The key "visited" is added further down and is no table of its own.
    for (const char* table : {"events_participants", "barcodes", "winners", "winners_excluded"}) {
      (void)(*db)->queryOne(Context::background(),
                            fmt::format("SELECT COUNT(*) FROM {} WHERE event_id = ?", table),
                            {eventId}, [&](const storage::Row& r) -> Status {
                              out[table] = r.i64(0);
                              return {};
                            });
    }
    (void)(*db)->queryOne(Context::background(),
                          "SELECT COUNT(*) FROM events_participants WHERE event_id = ? AND "
                          "event_visited = TRUE",
                          {eventId}, [&](const storage::Row& r) -> Status {
                            out["visited"] = r.i64(0);
                            return {};
                          });
    return out;
  }

  // Registers and checks in one visitor at the venue; confirms the first as a winner and
  // skips the others.
  void venueWork(std::int64_t eventId, const std::string& email, bool winner) {
    // The visitor registers first because the check-in needs the ticket code from that answer, and
    // the draw needs the participant's id from it.
    Reply r = venueCall("POST", "/api/register-participant-manual", registration(eventId, email));
    ASSERT_EQ(201, r.status) << r.body;
    auto body = object(r);
    ASSERT_EQ(
        200,
        venueCall("POST", "/api/scan-barcode",
                  bj::serialize(bj::object{{"barcode", body.at("code")}, {"event_id", eventId}}))
            .status);
    ASSERT_EQ(200,
              venueCall("POST", winner ? "/api/winners" : "/api/winners/skip",
                        bj::serialize(bj::object{{"event_id", eventId},
                                                 {"participant_id", body.at("participant_id")}}))
                  .status);
  }
};

// Organisers pressing the sync button while the online server hangs stall nothing at the
// entrance: the run goes on its own thread, the four triggers (as many as the venue has
// request workers) wait for that one run, and check-ins are answered meanwhile. Triggers
// whose clients go away cancel the run they waited for.
TEST_F(SyncFaults, TriggersWaitingOnAHeldRunStallNoCheckIn) {
  FlakyLine line(online_.port());
  // Longer than the line is held, so the run waits and does not end by its own timeout in the
  // middle of the test.
  throughLine(line, "60s");
  const std::int64_t eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  std::vector<std::string> codes;
  // Twelve registrations give the run something to push. Without them it would send none, and the
  // wait for a held push below would fail.
  for (int i = 0; i < 12; ++i) {
    Reply r = venueCall("POST", "/api/register-participant-manual",
                        registration(eventId, fmt::format("gate{}@example.org", i)));
    ASSERT_EQ(201, r.status) << r.body;
    codes.emplace_back(object(r).at("code").as_string());
  }
  line.set(Line::Held);
  std::vector<std::future<Reply>> triggers;
  for (int i = 0; i < 4; ++i)
    triggers.push_back(std::async(std::launch::async, [&] { return sync(); }));
  // Four triggers are on their way, but one push arrives. From here on the run is surely stuck at
  // the line, so the check-ins that follow meet the state the test is about.
  ASSERT_TRUE(eventually([&] { return line.held("/api/sync/push") == 1; }));
  for (const auto& code : codes) {
    Reply r = venueCall("POST", "/api/scan-barcode",
                        bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}));
    EXPECT_EQ(200, r.status) << r.body;
  }
  // A wait of zero just looks: after twelve check-ins none of the triggers has been answered yet.
  // That shows the check-ins did not simply wait for the run to end.
  for (auto& t : triggers) EXPECT_EQ(std::future_status::timeout, t.wait_for(0s));
  line.release();
  for (auto& t : triggers) {
    Reply r = t.get();
    EXPECT_EQ(200, r.status) << r.body;
    EXPECT_EQ("Synchronization completed", object(r).at("message").as_string());
  }
  EXPECT_EQ(1, line.held("/api/sync/push")) << "one run answered all four";
  // The check-ins made during the run go with the next.
  ASSERT_EQ(200, sync().status);
  EXPECT_EQ(12, counts(true, eventId)["visited"]);

  // Every waiting client goes away: the run is cancelled while the line still hangs.
  line.set(Line::Held);
  // A new row, so that the next run has something to push and gets stuck at the line again.
  venueCall("POST", "/api/register-participant-manual", registration(eventId, "late@example.org"));
  {
    std::vector<std::unique_ptr<Client>> leaving;
    for (int i = 0; i < 2; ++i) {
      // Plain connections, since these clients have to vanish without reading an answer; sync()
      // would wait for one. The session goes out as written header lines.
      leaving.push_back(std::make_unique<Client>(venue_.port()));
      std::string cookie;
      for (const auto& [name, value] : venueSession_) cookie += name + ": " + value + "\r\n";
      leaving.back()->sendRaw("POST /api/sync/trigger HTTP/1.1\r\nHost: x\r\n" + cookie +
                              "Content-Length: 0\r\n\r\n");
    }
    // Two and not one, as the count still includes the push held in the first half of the test.
    // Both clients wait for the same new run.
    ASSERT_TRUE(eventually([&] { return line.held("/api/sync/push") == 2; }));
  }
  EXPECT_TRUE(eventually([&] {
    return !object(venueCall("GET", "/api/sync/status")).at("running").as_bool();
  })) << "nobody waits: the run ended";
  // The cancelled run has left, but the line's own handler still waits in serve() for the state to
  // change.
  line.release();
}

TEST_F(SyncFaults, AfterEveryKindOfBrokenLineEachRowExistsOnceOnBothSides) {
  const auto eventId = onlineEvent();
  ASSERT_EQ(201, onlineCall("POST", "/api/register-participant-manual",
                            registration(eventId, "web@example.org"))
                     .status);
  FlakyLine line(online_.port());
  // The macro stops the test if an ASSERT inside the helper failed; without it the test would go
  // on with a venue that is not running.
  ASSERT_NO_FATAL_FAILURE(throughLine(line));
  ASSERT_EQ(200, sync().status);  // the event and the web registration reach the venue

  struct Case {
    const char* name;
    Line line;
    std::string error;  // the start of the failed run's error
  };
  // A broken line hits both halves of a run. The trigger reports the error of the pull, so every
  // text starts with it, while the failed push is looked for in the log. The texts are starts
  // only, because what follows depends on the system and the server.
  const Case cases[] = {
      {"server error", Line::Fails, "sync failed: sync pull: pull request: status 500: "},
      {"answer lost after the push was stored", Line::DropsAnswer,
       "sync failed: sync pull: pull request: status 502: "},
      {"answer later than the timeout", Line::Slow,
       "sync failed: sync pull: pull request: do request: "},
      {"connection broken mid-request", Line::Resets, "sync failed: sync pull: pull request: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n == 0 makes the first visitor the winner, and the later ones are skipped. Each kind of
    // fault thus has fresh rows of its own to carry.
    ASSERT_NO_FATAL_FAILURE(venueWork(eventId, fmt::format("v{}@example.org", n), n == 0));
    ++n;
    line.set(c.line);
    LogCapture logs;
    Reply failed = sync();
    EXPECT_EQ(502, failed.status);
    EXPECT_TRUE(object(failed).at("error").as_string().starts_with(c.error)) << failed.body;
    EXPECT_EQ(1u, logs.withMsg("sync push failed").size());
    line.set(Line::Up);
    // The same rows are sent again. After a lost or late answer the online server has them
    // already, so this run has to merge them; after the other faults they arrive for the first
    // time.
    Reply healed = sync();
    ASSERT_EQ(200, healed.status) << healed.body;
    const auto venue = counts(false, eventId);
    const auto online = counts(true, eventId);
    EXPECT_EQ(venue, online);
    // n is raised before the checks, and the web registration adds one. After the first fault that
    // makes 2 registrations, 1 visited, 1 winner and 0 skipped; after the fourth it is 5, 4, 1 and
    // 3.
    EXPECT_EQ(n + 1, online.at("events_participants"));
    EXPECT_EQ(n + 1, online.at("barcodes"));
    EXPECT_EQ(n, online.at("visited"));
    EXPECT_EQ(1, online.at("winners"));
    EXPECT_EQ(n - 1, online.at("winners_excluded"));
  }
  EXPECT_GT(line.forwardedWhileBroken(), 0) << "some pushes were stored before the line broke";
  EXPECT_GT(line.compressed(), 0) << "the venue's bodies travel compressed";
  // And the venue has nothing left to send.
  LogCapture logs;
  ASSERT_EQ(200, sync().status);
  EXPECT_TRUE(logs.withMsg("sync push done").empty());
}

TEST_F(SyncFaults, WithTheOnlineServerDownNothingIsMarkedAndAllArrivesLater) {
  const auto eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  ASSERT_NO_FATAL_FAILURE(venueWork(eventId, "first@example.org", true));
  // Stopped after the work at the venue, so the run finds no server at all, where the broken line
  // above still accepted connections.
  online_.stop();
  LogCapture logs;
  Reply down = sync();
  EXPECT_EQ(502, down.status);
  EXPECT_TRUE(object(down).at("error").as_string().starts_with(
      "sync failed: sync pull: pull request: do request: "))
      << down.body;
  EXPECT_EQ(1u, logs.withMsg("sync push failed").size());
  // The same database comes back on another port; the venue is pointed at it.
  ASSERT_TRUE(online_.start(onlineYaml()));
  onlineSession_ = signIn(online_.port());
  venue_.stop();
  // The venue's file is the same as before the restart. Rows that were not marked as sent are
  // still waiting in it, and the new YAML carries the new port of the online server.
  ASSERT_TRUE(venue_.start(venueYaml(kToken)));
  venueSession_ = signIn(venue_.port());
  ASSERT_EQ(200, sync().status);
  const auto online = counts(true, eventId);
  EXPECT_EQ(counts(false, eventId), online);
  EXPECT_EQ(1, online.at("events_participants"));
  EXPECT_EQ(1, online.at("visited"));
  EXPECT_EQ(1, online.at("winners"));
}

// The venue as its own process, killed after the online server stored its push and
// before the answer arrived: nothing was marked, so the restarted venue sends the rows
// again, and the online server merges them into what it already has.
TEST_F(SyncFaults, AVenueKilledBeforeThePushAnswerLosesNothingAndDoublesNothing) {
  const auto eventId = onlineEvent();
  FlakyLine line(online_.port());
  // A fixed port and not 0, since the test must know where the separate process listens, and the
  // restarted one uses the same configuration.
  const int port = unusedPort();
  const auto venueDir = dir_ / "process";
  ASSERT_NO_FATAL_FAILURE(processVenue(venueDir, port, line.port(), true));
  auto start = [&] {
    auto child = std::make_unique<clitest::Child>(
        clitest::Launch{.args = {"-config", "config.yml"}, .cwd = venueDir});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the child.
    EXPECT_TRUE(child->waitForOutput("http server listening")) << child->err();
    EXPECT_TRUE(waitHealthy(port));
    return child;
  };
  auto child = start();
  Headers session = signIn(port);
  auto trigger = [&] { return request(port, "POST", "/api/sync/trigger", {}, session); };
  ASSERT_EQ(200, trigger().status);  // the event reaches the venue
  for (int i = 0; i < 3; ++i) {
    Reply r = request(port, "POST", "/api/register-participant-manual",
                      registration(eventId, fmt::format("p{}@example.org", i)), session);
    ASSERT_EQ(201, r.status) << r.body;
    ASSERT_EQ(
        200,
        request(port, "POST", "/api/scan-barcode",
                bj::serialize(bj::object{{"barcode", object(r).at("code")}, {"event_id", eventId}}),
                session)
            .status);
  }
  line.venueProcess(child.get());
  line.set(Line::KillsVenue);
  // No HTTP status exists for a connection that ended without an answer; the helper reports that
  // as 0.
  EXPECT_EQ(0, trigger().status) << "the venue died during its run";
  // Death by a signal is reported the way shells do it, as 128 plus its number: 137 for SIGKILL. A
  // venue that had ended by itself would give another code.
  EXPECT_EQ(128 + SIGKILL, child->wait());
  // Cleared before child is replaced below, so that the line does not keep a pointer to a Child
  // that is gone.
  line.venueProcess(nullptr);
  EXPECT_EQ(3, participants(true, eventId).size()) << "the push was stored online";

  line.set(Line::Up);
  // The new process opens the same folder and database. Its rows were not marked when the first
  // one died, so the next trigger sends them again.
  child = start();
  session = signIn(port);
  ASSERT_EQ(200, trigger().status);
  auto online = participants(true, eventId);
  ASSERT_EQ(3u, online.size());
  for (const auto& [email, p] : online) EXPECT_TRUE(p.at("event_visited").as_bool()) << email;
  // participants() keys by e-mail and could hide a double, so the tickets are counted by SQL. One
  // per visitor means that the repeated push was merged.
  EXPECT_EQ(3, counts(true, eventId).at("barcodes"));
  ASSERT_EQ(200, trigger().status);
  Reply venueList =
      request(port, "GET", fmt::format("/api/participants?event_id={}", eventId), {}, session);
  // The total comes from the venue's own list, for the same reason. It is read after one more run,
  // which gives the rows the chance to come back from the online server.
  EXPECT_EQ(3, object(venueList).at("total").as_int64()) << "and nothing doubled at the venue";
}

// A row whose text holds a control character can never be stored online: a push that
// carries one is refused whole, by the row's name; a venue whose database holds one from
// before the checks on input leaves it out, names it once and pushes the rest.
TEST_F(SyncApi, ARowWithAControlCharacterIsRefusedByNameAndBlocksNothing) {
  const auto eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  // Stands for a row as a venue would push it. All members except the e-mail and the first name
  // are fixed, so a refusal can only come from the name under test.
  auto row = [&](const std::string& email, const std::string& first) {
    return bj::object{{"event_id", eventId},
                      {"email", email},
                      {"first_name", first},
                      {"last_name", "Lee"},
                      {"source_instance", "V9"},
                      {"age", 30},
                      {"created_at", "2026-01-01T10:00:00Z"},
                      {"updated_at", "2026-01-01T10:00:00Z"}};
  };
  // The first string is built with its length of 3, as the zero byte would otherwise end it.
  // PostgreSQL cannot store a zero byte in text; an escape character it could, yet both are
  // refused the same way.
  for (const std::string& bad : {std::string("B\0d", 3), std::string("B\x1b[0md")}) {
    const std::string body = bj::serialize(bj::object{
        {"instance_id", "V9"},
        {"participants", bj::array{row("ok@example.org", "Ok"), row("bad@example.org", bad)}},
        {"barcodes", bj::array{}}});
    Reply r = raw("/api/sync/push", body, {{"X-Sync-Token", kToken}});
    EXPECT_EQ(400, r.status) << r.body;
    EXPECT_EQ(fmt::format("validation error: participant (event={} email=\"bad@example.org\"): "
                          "first_name contains a control character",
                          eventId),
              object(r).at("error").as_string());
    EXPECT_TRUE(participants(true, eventId).empty()) << "nothing of the push is stored";
  }

  for (const char* email : {"one@example.org", "two@example.org", "three@example.org"}) {
    ASSERT_EQ(
        201,
        venueCall("POST", "/api/register-participant-manual", registration(eventId, email)).status);
  }
  {
    auto db = storage::SQLiteConnect(Context::background(), (dir_ / "V1.db").string());
    ASSERT_TRUE(db);
    // Written to the file directly, with char(0) putting the zero byte into the name. The second
    // row gets its escape character in phone, which shows that more than one field is checked.
    ASSERT_TRUE((*db)->exec(Context::background(),
                            "UPDATE events_participants SET first_name = 'A' || char(0) || 'n' "
                            "WHERE email = 'one@example.org'",
                            {}));
    ASSERT_TRUE((*db)->exec(Context::background(),
                            "UPDATE events_participants SET phone = char(27) || '[2J' "
                            "WHERE email = 'two@example.org'",
                            {}));
  }
  LogCapture logs;
  Reply run = sync();
  ASSERT_EQ(200, run.status) << run.body;
  auto online = participants(true, eventId);
  // Of the three registrations one is fit to send. The two others must not hold it back, and the
  // run still counts as a success.
  EXPECT_EQ(1u, online.size());
  EXPECT_TRUE(online.contains("three@example.org"));
  auto skipped = logs.withMsg("skip row in push: control character");
  ASSERT_EQ(2u, skipped.size());
  std::set<std::string> named;
  // Collected into a set because the order in which the rows are named does not matter. The text
  // carries the event, the e-mail and the field, which is what somebody needs to find the row.
  for (const auto& rec : skipped) {
    named.insert(fmt::format("{} {}", rec.at("row").as_string().c_str(),
                             rec.at("field").as_string().c_str()));
  }
  EXPECT_EQ((std::set<std::string>{
                fmt::format("participant (event={} email=\"one@example.org\") first_name", eventId),
                fmt::format("participant (event={} email=\"two@example.org\") phone", eventId)}),
            named);
  ASSERT_EQ(200, sync().status);
  EXPECT_EQ(2u, logs.withMsg("skip row in push: control character").size()) << "named once";
  {
    // The organiser sees them too, with the reason, and nothing is left waiting.
    Reply got = venueCall("GET", "/api/sync/status");
    ASSERT_EQ(200, got.status) << got.body;
    const bj::object status = object(got);
    SCOPED_TRACE(got.body);
    std::set<std::string> reasons;
    for (const auto& r : status.at("refused").as_array()) {
      reasons.insert(fmt::format("{}: {}", r.at("row").as_string().c_str(),
                                 r.at("reason").as_string().c_str()));
    }
    EXPECT_EQ((std::set<std::string>{
                  fmt::format("participant (event={} email=\"one@example.org\"): control "
                              "character in first_name",
                              eventId),
                  fmt::format("participant (event={} email=\"two@example.org\"): control "
                              "character in phone",
                              eventId)}),
              reasons);
    // Refused rows are listed apart and not counted as waiting, so a venue with nothing else to
    // send shows 0 and a run that went well.
    EXPECT_EQ(0, status.at("waiting").as_int64());
    EXPECT_TRUE(status.at("last_run").at("ok").as_bool());
  }
  // Mended at the venue, the row goes with the next run.
  {
    auto db = storage::SQLiteConnect(Context::background(), (dir_ / "V1.db").string());
    ASSERT_TRUE(db);
    // Just the first of the two rows is mended. Having been refused once must not keep it back for
    // good: the next run has to notice the change and send it.
    ASSERT_TRUE((*db)->exec(Context::background(),
                            "UPDATE events_participants SET first_name = 'Ann' "
                            "WHERE email = 'one@example.org'",
                            {}));
  }
  ASSERT_EQ(200, sync().status);
  EXPECT_TRUE(participants(true, eventId).contains("one@example.org"));
}

// A ticket code belongs to one visitor forever, and the letter of a venue's codes to that
// venue alone.
TEST_F(SyncApi, KeysNeverMoveACodeOrALetterToAnother) {
  const auto eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  Reply desk = venueCall("POST", "/api/register-participant-manual",
                         registration(eventId, "first@example.org"));
  ASSERT_EQ(201, desk.status) << desk.body;
  const std::string code(object(desk).at("code").as_string());
  ASSERT_EQ(200, sync().status);

  // Another venue pushes a ticket with the same code for its own visitor.
  auto at = [](const char* t) { return bj::value(t); };
  // The ticket's updated_at lies in 2099, later than the stored one. If the newest row won, the
  // code would pass to the second visitor, so the test shows that time does not decide who owns a
  // code.
  const std::string push = bj::serialize(bj::object{
      {"instance_id", "Q1"},
      {"participants", bj::array{bj::object{{"event_id", eventId},
                                            {"email", "second@example.org"},
                                            {"first_name", "Bo"},
                                            {"source_instance", "Q1"},
                                            {"age", 30},
                                            {"created_at", at("2026-01-01T10:00:00Z")},
                                            {"updated_at", at("2026-01-01T10:00:00Z")}}}},
      {"barcodes", bj::array{bj::object{{"event_id", eventId},
                                        {"participant_email", "second@example.org"},
                                        {"code", code},
                                        {"email_status", "sent"},
                                        {"created_at", at("2026-01-01T10:00:00Z")},
                                        {"updated_at", at("2099-01-01T10:00:00Z")}}}}});
  Reply r = raw("/api/sync/push", push, {{"X-Sync-Token", kToken}});
  ASSERT_EQ(200, r.status) << r.body;
  // The push as a whole succeeds. The ticket alone is counted as a conflict and not as accepted,
  // so the sender learns of it without being stopped.
  EXPECT_EQ(1, object(r).at("conflicts").as_int64());
  EXPECT_EQ(0, object(r).at("accepted").at("barcodes").as_int64());
  Reply scan = onlineCall("POST", "/api/scan-barcode",
                          bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}));
  ASSERT_EQ(200, scan.status) << scan.body;
  auto online = participants(true, eventId);
  // Scanning the code online lets in its first owner. The second visitor is registered by the push
  // but is not checked in by a code that belongs to somebody else.
  EXPECT_TRUE(online.at("first@example.org").at("event_visited").as_bool());
  EXPECT_FALSE(online.at("second@example.org").at("event_visited").as_bool());
  {
    auto db = storage::PostgresConnect(Context::background(), onlineDsn_, 1);
    ASSERT_TRUE(db);
    std::string seen;
    // Joining the columns in SQL gives one string to compare, with the stored side before the
    // slash and the incoming side after it. A NULL in any of the columns would make the whole
    // string NULL.
    ASSERT_TRUE((*db)->queryOne(Context::background(),
                                "SELECT kind || ' ' || key || ' ' || stored || ' / ' || incoming "
                                "|| ' ' || instance_id FROM sync_conflicts",
                                {}, [&](const storage::Row& row) -> Status {
                                  seen = row.text(0);
                                  return {};
                                }));
    EXPECT_EQ(fmt::format("ticket_code {} event={} email=first@example.org / event={} "
                          "email=second@example.org Q1",
                          code, eventId, eventId),
              seen);
  }
  {
    // The organisers' report names both sides, as JSON and as CSV.
    Reply report = onlineCall("GET", fmt::format("/api/sync/conflicts?event_id={}", eventId));
    ASSERT_EQ(200, report.status) << report.body;
    const bj::object answer = object(report);
    const auto& list = answer.at("conflicts").as_array();
    ASSERT_EQ(1u, list.size()) << report.body;
    const auto& c = list.at(0);
    EXPECT_EQ("ticket_code", c.at("kind").as_string());
    EXPECT_EQ(code, c.at("key").as_string());
    // "first" is the side that was stored already and "second" the one that came later, here with
    // the time taken from the pushed row.
    EXPECT_EQ("V1", c.at("first").at("instance").as_string());
    EXPECT_EQ("Q1", c.at("second").at("instance").as_string());
    EXPECT_EQ("2026-01-01T10:00:00Z", c.at("second").at("at").as_string());
    EXPECT_FALSE(c.at("first").at("at").is_null());
    Reply csv =
        onlineCall("GET", fmt::format("/api/sync/conflicts?event_id={}&format=csv", eventId));
    ASSERT_EQ(200, csv.status);
    EXPECT_EQ("text/csv; charset=utf-8", csv.header("Content-Type"));
    // The compared start ends at V1, because the time that follows it is set during the test and
    // cannot be known here. The second half of the row has fixed values and is looked for
    // separately.
    EXPECT_TRUE(csv.body.starts_with(
        "kind,key,first_instance,first_at,first_detail,second_instance,second_at,"
        "second_detail\r\nticket_code," +
        code + ",V1,"))
        << csv.body;
    EXPECT_NE(std::string::npos,
              csv.body.find(",Q1,2026-01-01T10:00:00Z,event=" + std::to_string(eventId) +
                            " email=second@example.org\r\n"))
        << csv.body;
    // The report is asked for one event; without an id it is refused and does not list them all.
    EXPECT_EQ(400, onlineCall("GET", "/api/sync/conflicts").status);
  }

  // A second venue whose id begins with the letter of the first is refused and told why.
  ASSERT_TRUE(copyMigratedSqlite(dir_ / "v2.db"));
  RunningApp second;
  // "v2" and "V1" share their letter although the case differs. The file and the instance id both
  // come from this name.
  ASSERT_TRUE(second.start(venueYaml(kToken, "v2")));
  const Headers secondSession = signIn(second.port());
  Reply refused = request(second.port(), "POST", "/api/sync/trigger", {}, secondSession);
  // Its first run has nothing to push; its first registration is.
  ASSERT_EQ(200, refused.status) << refused.body;
  ASSERT_EQ(201, request(second.port(), "POST", "/api/register-participant-manual",
                         registration(eventId, "third@example.org"), secondSession)
                     .status);
  // Now the venue has a registration with a ticket to push, so this run meets the refusal that the
  // first, empty one did not.
  refused = request(second.port(), "POST", "/api/sync/trigger", {}, secondSession);
  EXPECT_EQ(502, refused.status);
  EXPECT_NE(std::string::npos,
            refused.body.find("instance letter V is already used by V1: give this instance an "
                              "id that begins with another letter"))
      << refused.body;
  {
    const bj::object status =
        object(request(second.port(), "GET", "/api/sync/status", {}, secondSession));
    EXPECT_FALSE(status.at("last_run").at("ok").as_bool());
    EXPECT_EQ(
        "instance letter V is already used by V1: give this instance an id that begins "
        "with another letter",
        status.at("last_run").at("error").as_string());
    // A refused push marks nothing as sent. Both rows stay in the count and can go out once the id
    // has been changed.
    EXPECT_EQ(2, status.at("waiting").as_int64()) << "the registration and its ticket wait";
  }
  // Even a push without rows gets 409, so it is the instance id that is refused and not its
  // content.
  Reply direct =
      raw("/api/sync/push",
          bj::serialize(bj::object{{"instance_id", "v2"}, {"participants", bj::array{}}}),
          {{"X-Sync-Token", kToken}});
  EXPECT_EQ(409, direct.status) << direct.body;
  EXPECT_EQ(
      "instance letter V is already used by V1: give this instance an id that begins "
      "with another letter",
      object(direct).at("error").as_string());
  // The online instance is W1, so a venue whose id begins with w would take the letter that the
  // online server's own tickets use.
  EXPECT_EQ(409,
            raw("/api/sync/push", R"({"instance_id":"w7"})", {{"X-Sync-Token", kToken}}).status)
      << "the online server's own letter";
  second.stop();
}

// What the organisers must sort out by hand: one address registered at two places, one
// visitor let in at two places, one browser's vote cast at two places.
TEST_F(SyncApi, TheConflictReportNamesEachSide) {
  const auto eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  // Registered at the venue first and online afterwards, without a run between the two, so each
  // side gives the same address a ticket of its own.
  ASSERT_EQ(201, venueCall("POST", "/api/register-participant-manual",
                           registration(eventId, "both@example.org"))
                     .status);
  Reply gate = onlineCall("POST", "/api/register-participant-manual",
                          registration(eventId, "gate@example.org"));
  ASSERT_EQ(201, gate.status) << gate.body;
  const std::string code(object(gate).at("code").as_string());
  ASSERT_EQ(201, onlineCall("POST", "/api/register-participant-manual",
                            registration(eventId, "both@example.org"))
                     .status);
  ASSERT_EQ(200, sync().status);
  // The visitor registered online came to the venue with the run above, so the ticket can be
  // scanned at both places. It is scanned online first, and the report names the sides in that
  // order, W1/V1.
  const std::string scan = bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}});
  ASSERT_EQ(200, onlineCall("POST", "/api/scan-barcode", scan).status);
  ASSERT_EQ(200, venueCall("POST", "/api/scan-barcode", scan).status);
  ASSERT_EQ(200, sync().status);

  Reply report = onlineCall("GET", fmt::format("/api/sync/conflicts?event_id={}", eventId));
  ASSERT_EQ(200, report.status) << report.body;
  std::map<std::string, std::string> seen;
  const bj::object answer = object(report);
  for (const auto& c : answer.at("conflicts").as_array()) {
    // The kind is the key, so this map holds one entry per kind. That is enough here, where each
    // kind is caused once.
    seen[std::string(c.at("kind").as_string())] =
        fmt::format("{} {}/{}", c.at("key").as_string().c_str(),
                    c.at("first").at("instance").as_string().c_str(),
                    c.at("second").at("instance").as_string().c_str());
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"two_tickets", "both@example.org V1/W1"},
                                                {"two_checkins", "gate@example.org W1/V1"}}),
            seen)
      << report.body;

  // A car show made online; one browser votes through two venues.
  Reply show = onlineCall("POST", "/api/car-events", R"({"name":"Show"})");
  ASSERT_EQ(201, show.status) << show.body;
  const auto showId = object(show).at("id").as_int64();
  // Two cards, so that the two votes go to different cars. The cards' external ids are then read
  // from the database, as the pushed votes refer to cards by them.
  ASSERT_EQ(201, onlineCall("POST", fmt::format("/api/car-events/{}/qrs?count=2", showId)).status);
  std::vector<std::string> cards;
  {
    auto db = storage::PostgresConnect(Context::background(), onlineDsn_, 1);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->query(Context::background(), "SELECT external_id FROM car_qrs ORDER BY id",
                             {}, [&](const storage::Row& r) -> Status {
                               cards.push_back(r.text(0));
                               return {};
                             }));
  }
  ASSERT_EQ(2u, cards.size());
  // Acts as the venue named in from. The voter's token is the same each time, while external_id
  // and source_instance differ, as they would when one browser votes at two places. The show is
  // named by its external id, the online instance's id and the row's number, such as W1:1.
  auto vote = [&](const char* from, const std::string& card) {
    const std::string body = bj::serialize(bj::object{
        {"instance_id", from},
        {"car_votes", bj::array{bj::object{{"voter_token", "browser-0123456789"},
                                           {"external_id", std::string(from) + ":1"},
                                           {"source_instance", from},
                                           {"created_at", "2026-01-01T10:00:00Z"},
                                           {"updated_at", "2026-01-01T10:00:00Z"},
                                           {"car_event_external_id", fmt::format("W1:{}", showId)},
                                           {"car_qr_external_id", card}}}}});
    return raw("/api/sync/push", body, {{"X-Sync-Token", kToken}});
  };
  Reply first = vote("Q1", cards[0]);
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_EQ(1, object(first).at("accepted").at("car_votes").as_int64());
  Reply second = vote("R1", cards[1]);
  ASSERT_EQ(200, second.status) << second.body;
  // The first vote stays. The second is answered with 200 but not accepted, and it appears in the
  // report.
  EXPECT_EQ(0, object(second).at("accepted").at("car_votes").as_int64());
  Reply votes = onlineCall("GET", fmt::format("/api/sync/conflicts?car_event_id={}", showId));
  ASSERT_EQ(200, votes.status) << votes.body;
  const bj::object voteAnswer = object(votes);
  const auto& list = voteAnswer.at("conflicts").as_array();
  ASSERT_EQ(1u, list.size()) << votes.body;
  EXPECT_EQ("two_votes", list.at(0).at("kind").as_string());
  // The token is cut to its first 8 characters, so the report lets organisers tell voters apart
  // without giving the full token away.
  EXPECT_EQ("voter browser-", list.at(0).at("key").as_string()) << "a part of the token only";
  EXPECT_EQ("Q1", list.at(0).at("first").at("instance").as_string());
  EXPECT_EQ("R1", list.at(0).at("second").at("instance").as_string());
}

// A push page is stored whole or not at all: a row the database refuses at its end leaves
// nothing of the page, and the venue sends it all again.
TEST_F(SyncApi, APushPageIsStoredWholeOrNotAtAll) {
  const auto eventId = onlineEvent();
  Reply show = onlineCall("POST", "/api/car-events", R"({"name":"Show"})");
  ASSERT_EQ(201, show.status) << show.body;
  const auto showId = object(show).at("id").as_int64();
  // The winner's row below has to name a show and a card that exist. With unknown ones it could be
  // passed over before the database gets to see its vote count.
  ASSERT_EQ(201, onlineCall("POST", fmt::format("/api/car-events/{}/qrs?count=1", showId)).status);
  std::string card;
  {
    auto db = storage::PostgresConnect(Context::background(), onlineDsn_, 1);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->queryOne(Context::background(), "SELECT external_id FROM car_qrs", {},
                                [&](const storage::Row& r) -> Status {
                                  card = r.text(0);
                                  return {};
                                }));
  }
  bj::array people;
  for (int i = 0; i < 3; ++i) {
    // These rows are sound in themselves and would be accepted in a push of their own, so if they
    // are missing afterwards, the cause is the bad row at the end.
    people.push_back(bj::object{{"event_id", eventId},
                                {"email", fmt::format("p{}@example.org", i)},
                                {"first_name", "P"},
                                {"source_instance", "Q1"},
                                {"created_at", "2026-01-01T10:00:00Z"},
                                {"updated_at", "2026-01-01T10:00:00Z"}});
  }
  // The car's vote count does not fit the column: the database refuses the last row.
  const std::string body = bj::serialize(bj::object{
      {"instance_id", "Q1"},
      {"participants", people},
      {"car_winners", bj::array{bj::object{{"votes_count", std::int64_t{9000000000}},
                                           {"external_id", "Q1:1"},
                                           {"source_instance", "Q1"},
                                           {"created_at", "2026-01-01T10:00:00Z"},
                                           {"updated_at", "2026-01-01T10:00:00Z"},
                                           {"car_event_external_id", fmt::format("W1:{}", showId)},
                                           {"car_qr_external_id", card}}}}});
  // The vote count of 9000000000 is more than a 32-bit integer holds, whose largest value is
  // 2147483647. The error comes from the database and not from a check of the input, hence 500 and
  // not 400.
  Reply r = raw("/api/sync/push", body, {{"X-Sync-Token", kToken}});
  EXPECT_EQ(500, r.status) << r.body;
  EXPECT_TRUE(participants(true, eventId).empty()) << "nothing of the page is stored";
}

// A hostile push of rows of unknown events and cars (a million in the field; the size is
// EVENKO_HOSTILE_ROWS) is answered, stores nothing and writes a few log lines, not one per
// row. The online server's peak memory is reported (checked by the figures, not here).
TEST_F(SyncApi, AHostilePushOfUnknownRowsWritesAFewLogLines) {
  const char* sized = std::getenv("EVENKO_HOSTILE_ROWS");
  // Must be 2 or more, so that each of the two sections gets a row: the first half are
  // participants, the rest car votes.
  const std::int64_t rows = sized ? std::atoll(sized) : 100000;
  std::int64_t made = 0;
  int section = 0;  // 0 participants, 1 car votes, 2 done
  // made and section live outside the lambda, so each call goes on where the last one stopped.
  // With 100000 rows and 5000 per call, ten calls write participants and ten more write votes, and
  // the last returns false to finish the stream.
  const std::string body = gzipOfParts([&](std::string& part) {
    if (made == 0 && section == 0) part += R"({"instance_id":"Z9","participants":[)";
    const std::int64_t half = rows / 2;
    for (int i = 0; i < 5000 && section < 2; ++i) {
      if (section == 0) {
        // The rows spread over seven event ids, so even one warning per event would go past the
        // four lines allowed below. The votes are spread over shows and cars in the same way.
        part += fmt::format(
            R"({{"event_id":{},"email":"h{}@example.org","first_name":"H","last_name":"L",)"
            R"("source_instance":"Z9","created_at":"2026-01-01T10:00:00Z",)"
            R"("updated_at":"2026-01-01T10:00:00Z"}})",
            900000 + made % 7, made);
      } else {
        part += fmt::format(
            R"({{"voter_token":"t{}","external_id":"Z9:{}","source_instance":"Z9",)"
            R"("created_at":"2026-01-01T10:00:00Z","updated_at":"2026-01-01T10:00:00Z",)"
            R"("car_event_external_id":"Z9:show{}","car_qr_external_id":"Z9:car{}"}})",
            made, made, made % 3, made % 11);
      }
      ++made;
      // The last row of a section gets no comma: JSON allows none there, and the closing bracket
      // with the opening of the next section follows in its place.
      const bool last = section == 0 ? made == half : made == rows;
      if (!last) {
        part += ',';
        continue;
      }
      part += section == 0 ? R"(],"car_votes":[)" : "]}";
      ++section;
    }
    return section < 2;
  });
  RecordProperty("rows", std::to_string(rows));
  RecordProperty("gzip_bytes", std::to_string(body.size()));
  // Read after the body is built, because the peak does not fall again and building must not
  // count. The online server runs in this process, so its memory is in the figure, together with
  // that of the client and the captured log.
  const std::int64_t before = peakKiB();
  LogCapture logs;
  Reply r = raw("/api/sync/push", body, {{"X-Sync-Token", kToken}, {"Content-Encoding", "gzip"}});
  ASSERT_EQ(200, r.status) << r.body;
  const bj::object answer = object(r);
  EXPECT_EQ(0, answer.at("accepted").at("participants").as_int64());
  EXPECT_EQ(0, answer.at("accepted").at("car_votes").as_int64());
  std::size_t warnings = 0;
  // Records of any level other than INFO are counted, so errors would go against the limit of four
  // as well as warnings.
  for (const auto& rec : logs.records()) {
    if (rec.contains("level") && rec.at("level").as_string() != "INFO") ++warnings;
  }
  EXPECT_LE(warnings, 4u) << "one line per reason";
  EXPECT_EQ(1u, logs.withMsg("skip participant in push: event not found").size());
  EXPECT_EQ(1u, logs.withMsg("skip car_vote in push: parent event not found").size());
  const std::int64_t grown = peakKiB() - before;
  RecordProperty("peak_growth_mib", std::to_string(grown / 1024));
  std::printf("hostile push: %lld rows, %zu bytes gzip, peak memory grew %lld MiB\n",
              static_cast<long long>(rows), body.size(), static_cast<long long>(grown / 1024));
}

// A deletion travels like a change, both ways, and sticks: the ticket of a registration
// deleted online answers as deleted at the venue.
TEST_F(SyncApi, DeletionsTravelBothWays) {
  const auto eventId = onlineEvent();
  Reply web = onlineCall("POST", "/api/register-participant-manual",
                         registration(eventId, "gone@example.org"));
  ASSERT_EQ(201, web.status) << web.body;
  const std::string code(object(web).at("code").as_string());
  ASSERT_EQ(200, sync().status);  // the event reaches the venue
  Reply desk = venueCall("POST", "/api/register-participant-manual",
                         registration(eventId, "left@example.org"));
  ASSERT_EQ(201, desk.status) << desk.body;
  ASSERT_EQ(200, sync().status);
  ASSERT_EQ(2u, participants(true, eventId).size());

  // Looks the id up at the side that deletes, as the same person may have another id at the other
  // one.
  auto remove = [&](bool online, const std::string& email) {
    const auto id = participants(online, eventId).at(email).at("id").as_int64();
    const std::string body = bj::serialize(bj::object{{"ids", bj::array{id}}});
    Reply r = online ? onlineCall("DELETE", "/api/participants", body)
                     : venueCall("DELETE", "/api/participants", body);
    EXPECT_EQ(200, r.status) << r.body;
  };
  remove(true, "gone@example.org");
  remove(false, "left@example.org");
  // One run has to carry a deletion in each direction. Each side still holds the row that the
  // other one deleted, and neither may bring it back.
  ASSERT_EQ(200, sync().status);
  EXPECT_TRUE(participants(true, eventId).empty());
  EXPECT_TRUE(participants(false, eventId).empty());
  Reply scan = venueCall("POST", "/api/scan-barcode",
                         bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}));
  // The venue still knows the ticket and says what became of it. Had it merely dropped the row, it
  // could not tell a deleted ticket from a code that has never existed.
  EXPECT_EQ(410, scan.status) << scan.body;
  EXPECT_EQ("deleted", object(scan).at("status").as_string());
}

// Winners and skipped visitors travel to every venue: one who won at venue A is not in
// venue B's pool once B has synced.
TEST_F(SyncApi, AWinnerAnywhereIsNotDrawnAgainElsewhere) {
  const auto eventId = onlineEvent();
  std::map<std::string, std::string> codes;
  for (const char* email : {"won@example.org", "left@example.org", "skipped@example.org"}) {
    Reply r = onlineCall("POST", "/api/register-participant-manual", registration(eventId, email));
    ASSERT_EQ(201, r.status) << r.body;
    codes[email] = std::string(object(r).at("code").as_string());
  }
  ASSERT_EQ(200, sync().status);
  ASSERT_TRUE(copyMigratedSqlite(dir_ / "K2.db"));
  RunningApp other;
  ASSERT_TRUE(other.start(venueYaml(kToken, "K2")));
  const Headers otherSession = signIn(other.port());
  auto atOther = [&](std::string_view method, const std::string& target, std::string body = {}) {
    return request(other.port(), method, target, std::move(body), otherSession);
  };
  ASSERT_EQ(200, atOther("POST", "/api/sync/trigger").status);

  auto venue = participants(false, eventId);
  // Each visitor is checked in at both venues, so nobody is missing from the second venue's pool
  // for want of a check-in. What takes two of them out has to come through the sync.
  for (const auto& [email, code] : codes) {
    ASSERT_EQ(200, venueCall("POST", "/api/scan-barcode",
                             bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}))
                       .status);
    ASSERT_EQ(200, atOther("POST", "/api/scan-barcode",
                           bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}))
                       .status);
  }
  ASSERT_EQ(
      200,
      venueCall("POST", "/api/winners",
                bj::serialize(bj::object{{"event_id", eventId},
                                         {"participant_id", venue.at("won@example.org").at("id")}}))
          .status);
  ASSERT_EQ(200, venueCall("POST", "/api/winners/skip",
                           bj::serialize(bj::object{
                               {"event_id", eventId},
                               {"participant_id", venue.at("skipped@example.org").at("id")}}))
                     .status);
  // The order matters: the first venue sends its winner and its skipped visitor, and only then
  // does the second one fetch them.
  ASSERT_EQ(200, sync().status);
  ASSERT_EQ(200, atOther("POST", "/api/sync/trigger").status);

  Reply pool = atOther("GET", fmt::format("/api/events/{}/eligible", eventId));
  ASSERT_EQ(200, pool.status) << pool.body;
  EXPECT_EQ(1, object(pool).at("count").as_int64());
  // Draws are a matter of chance, so a single one could pick the right visitor by luck. The draw
  // alone confirms nobody, so the pool stays the same over all five.
  for (int i = 0; i < 5; ++i) {
    Reply drawn = atOther("POST", fmt::format("/api/events/{}/draw", eventId));
    ASSERT_EQ(200, drawn.status) << drawn.body;
    EXPECT_NE(std::string::npos, drawn.body.find("left@example.org")) << drawn.body;
  }
  other.stop();
}

// A slow uplink: a TCP relay between the venue and the online server that passes bytes
// both ways at a fixed rate (a mobile link's, not a measure of anything), counting them.
class SlowLine {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port, which getsockname()
  // then reads back. The accepting thread starts last, when the listener and the port are ready.
  SlowLine(int targetPort, std::size_t bytesPerSecond)
      : target_(targetPort), rate_(bytesPerSecond) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(listener_, 16));
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SlowLine() {
    // The flag and the shutdown of the listener end the accepting thread, and once it is joined no
    // new connections can be added. Shutting the open sockets down then wakes the relays from
    // recv(). Their descriptors are closed after the relays have ended, as a number closed earlier
    // could be given to another file while a relay still uses it.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  std::size_t up() const { return up_; }
  std::size_t down() const { return down_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      // With no server behind it the client's connection is closed, and the loop goes on to the
      // next one.
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // The destructor reads these lists too. Nothing is put into them before both sockets are
      // connected, so it finds complete pairs.
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      // One thread per direction, each with its own counter, so up_ has what the venue sends and
      // down_ what it gets back.
      relays_.emplace_back([this, client, server] { relay(client, server, up_); });
      relays_.emplace_back([this, client, server] { relay(server, client, down_); });
    }
  }
  // Copies from one socket to the other, never faster than the line's rate.
  void relay(int from, int to, std::atomic<std::size_t>& counted) {
    char buf[4096];
    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Without MSG_NOSIGNAL, writing to a connection that the other side has closed would raise
      // SIGPIPE and end the whole test process. A short or failed write ends the relay.
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      sent += static_cast<std::size_t>(n);
      counted += static_cast<std::size_t>(n);
      // Sleeps until the moment by which all bytes so far should have passed. At 250000 bytes a
      // second the first 4096 take 16384 microseconds. Since the time is measured from the start
      // of the connection, the delays of single sleeps do not add up.
      std::this_thread::sleep_until(started + std::chrono::microseconds(sent * 1000000 / rate_));
    }
    ::shutdown(to, SHUT_WR);
  }

  const int target_;
  const std::size_t rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> up_{0}, down_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

// A backlog that does not fit one request over a mobile uplink (2 Mbit/s) arrives whole:
// pages, each answered and marked before the next, and bodies compressed both ways.
// EVENKO_SYNC_BACKLOG sets the number of registrations (each with its ticket).
TEST_F(SyncFaults, ABacklogReachesTheOnlineServerOverASlowUplink) {
  const char* wanted = std::getenv("EVENKO_SYNC_BACKLOG");
  // Each registration brings a ticket, so the default means 12000 rows to send.
  const std::int64_t n = wanted ? std::atoll(wanted) : 6000;
  const auto eventId = onlineEvent();
  ASSERT_EQ(200, sync().status);
  SlowLine line(online_.port(), 2'000'000 / 8);
  // The rows are written into the venue's file by SQL, with the venue stopped meanwhile.
  // Registering thousands of visitors through the API would take far longer than the sync under
  // test.
  venue_.stop();
  {
    auto db = storage::SQLiteConnect(Context::background(), (dir_ / "V1.db").string());
    ASSERT_TRUE(db);
    // The recursive query counts from 1 to the first parameter and makes one visitor per number;
    // the second parameter is the event. Each number goes into the e-mail, so no address appears
    // twice.
    ASSERT_TRUE((*db)->exec(Context::background(),
                            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k "
                            "WHERE i < ?) INSERT INTO events_participants (event_id, first_name, "
                            "last_name, sur_name, email, phone, age, children_count, sex) "
                            "SELECT ?, 'Visitor', 'Number ' || i, 'Ivanovna', "
                            "'visitor' || i || '@example.org', '+7 900 000 00 00', 30, 1, "
                            "'female' FROM k",
                            {n, eventId}));
    // The code is the letter V, the event in three digits and the participant's id in seven: event
    // 1 and id 12 give V0010000012. It begins with the venue's own letter, which the online server
    // checks the instance by.
    ASSERT_TRUE((*db)->exec(Context::background(),
                            "INSERT INTO barcodes (event_id, participant_id, participant_email, "
                            "code, email_status) SELECT event_id, id, email, "
                            "printf('V%03d%07d', event_id, id), 'sent' FROM events_participants "
                            "WHERE event_id = ?",
                            {eventId}));
  }
  std::string yaml = venueYaml(kToken);
  const std::string direct = fmt::format("http://127.0.0.1:{}/api", online_.port());
  yaml.replace(yaml.find(direct), direct.size(),
               fmt::format("http://127.0.0.1:{}/api", line.port()));
  ASSERT_TRUE(venue_.start(yaml));
  venueSession_ = signIn(venue_.port());

  const auto started = std::chrono::steady_clock::now();
  int runs = 0;
  std::int64_t left = n;
  // One run need not carry everything: it may end with 502 on the slow line, and the next one goes
  // on with the rows not yet marked. The bound of ten keeps a sync that makes no progress from
  // looping for ever.
  while (left > 0 && runs < 10) {
    ++runs;
    Reply r = sync();
    EXPECT_TRUE(r.status == 200 || r.status == 502) << r.body;
    auto db = storage::SQLiteConnect(Context::background(), (dir_ / "V1.db").string());
    (void)(*db)->queryOne(Context::background(),
                          "SELECT (SELECT COUNT(*) FROM events_participants WHERE rev > "
                          "pushed_rev) + (SELECT COUNT(*) FROM barcodes WHERE rev > pushed_rev)",
                          {}, [&](const storage::Row& row) -> Status {
                            // A row waits as long as its rev is ahead of its pushed_rev. Both
                            // tables are counted, so the loop ends when the registrations and
                            // their tickets have all been marked at the venue.
                            left = row.i64(0);
                            return {};
                          });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto online = counts(true, eventId);
  EXPECT_EQ(n, online.at("events_participants"));
  EXPECT_EQ(n, online.at("barcodes"));
  std::printf(
      "backlog of %lld registrations with tickets at 2 Mbit/s: %d runs, %.1f s, "
      "%zu bytes up, %zu bytes down\n",
      static_cast<long long>(n), runs, seconds, line.up(), line.down());
  // Allows 300 bytes for a registration with its ticket, which is 1800000 for the default backlog.
  // HTTP heads and repeated requests are counted too, since the relay sees every byte.
  EXPECT_LT(line.up(), static_cast<std::size_t>(n) * 300) << "the bodies go compressed";
}

// A venue whose clock is off, as a box without a network clock is: its own process under
// libfaketime, beside the online server and a second venue on the real clock.
class VenueClock : public SyncApi, public ::testing::WithParamInterface<const char*> {
 protected:
  // The newest change stamp of the online server's registrations and tickets.
  std::string onlineStamp() {
    // The stamp is taken as text because the test just compares two of them for equality: the same
    // value before and after a run means that no registration or ticket was written again.
    auto db = storage::PostgresConnect(Context::background(), onlineDsn_, 1);
    EXPECT_TRUE(db);
    std::string out;
    (void)(*db)->queryOne(Context::background(),
                          "SELECT CAST(GREATEST((SELECT MAX(changed_at) FROM "
                          "events_participants), (SELECT MAX(changed_at) FROM barcodes)) AS text)",
                          {}, [&](const storage::Row& r) -> Status {
                            out = r.text(0);
                            return {};
                          });
    return out;
  }
};

TEST_P(VenueClock, EveryCheckInReachesTheOthersAndAFurtherRunSendsNothing) {
  const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  // A missing library fails the test and does not skip it, as the run would otherwise pass without
  // having tried a wrong clock at all.
  ASSERT_TRUE(std::filesystem::exists(lib)) << "libfaketime (Debian's faketime) is missing";
  const auto eventId = onlineEvent();
  std::vector<std::string> codes;
  for (int i = 0; i < 10; ++i) {
    Reply r = onlineCall("POST", "/api/register-participant-manual",
                         registration(eventId, fmt::format("v{}@example.org", i)));
    ASSERT_EQ(201, r.status) << r.body;
    codes.emplace_back(object(r).at("code").as_string());
  }
  ASSERT_EQ(200, sync().status) << "the other venue has the visitors, none checked in";

  const int port = unusedPort();
  const auto venueDir = dir_ / "skewed";
  // The process's own sync job is switched off, so runs happen when the test triggers them and the
  // pushes counted later belong to known runs.
  ASSERT_NO_FATAL_FAILURE(processVenue(venueDir, port, online_.port(), false));
  // The library is loaded into the child alone and shifts its wall clock by the test's parameter.
  // The monotonic clock is left as it is, so timeouts and waits in the child last their real time.
  std::map<std::string, std::string> env = {
      {"LD_PRELOAD", lib}, {"FAKETIME", GetParam()}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  // Under AddressSanitizer the shim is loaded before its runtime, which it then accepts.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  clitest::Child venue(
      clitest::Launch{.args = {"-config", "config.yml"}, .cwd = venueDir, .env = env});
  ASSERT_TRUE(venue.waitForOutput("http server listening")) << venue.err();
  ASSERT_TRUE(waitHealthy(port));
  const Headers session = signIn(port);
  auto run = [&] {
    Reply r = request(port, "POST", "/api/sync/trigger", {}, session);
    EXPECT_EQ(200, r.status) << r.body;
  };
  run();  // the visitors reach the venue
  for (const auto& code : codes) {
    Reply r = request(port, "POST", "/api/scan-barcode",
                      bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}), session);
    ASSERT_EQ(200, r.status) << r.body;
  }
  run();
  // The second venue syncs after the skewed one has pushed, so it should now have the check-ins
  // too. Were the skewed clock's times taken as they are, rows stamped hours early could lie
  // before the point from which this venue pulls.
  ASSERT_EQ(200, sync().status);
  for (bool online : {true, false}) {
    auto list = participants(online, eventId);
    ASSERT_EQ(10u, list.size());
    for (const auto& [email, p] : list) {
      EXPECT_TRUE(p.at("event_visited").as_bool()) << (online ? "online: " : "venue: ") << email;
    }
  }

  // Edits of one card: described at the venue, corrected online a moment later, changed
  // at the venue again after that. The latest in real time wins on every side.
  auto describe = [&](int at, const Headers& who, std::int64_t cardId, const std::string& text) {
    // A form with one text field, written by hand. The boundary "b" appears here with its leading
    // dashes and has to match the one named in the Content-Type below.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n" +
                             text + "\r\n--b--\r\n";
    Headers h = who;
    h.emplace_back("Content-Type", "multipart/form-data; boundary=b");
    Reply r = request(at, "PUT", fmt::format("/api/car-qrs/{}", cardId), body, h);
    EXPECT_EQ(204, r.status) << r.body;
  };
  auto firstCard = [&](int at, const Headers& who) -> std::pair<std::int64_t, std::string> {
    Reply shows = request(at, "GET", "/api/car-events", {}, who);
    EXPECT_EQ(200, shows.status) << shows.body;
    auto list = bj::parse(shows.body).as_array();
    // The text takes the place of a description, so a comparison that fails prints why and the
    // test does not stop on an empty list.
    if (list.empty()) return {0, "no car show"};
    Reply cards = request(
        at, "GET", fmt::format("/api/car-events/{}/qrs", list.at(0).at("id").as_int64()), {}, who);
    auto c = bj::parse(cards.body).as_array();
    if (c.empty()) return {0, "no card"};
    return {c.at(0).at("id").as_int64(), std::string(c.at(0).at("description").as_string())};
  };
  Reply show = request(port, "POST", "/api/car-events", R"({"name":"Show"})", session);
  ASSERT_EQ(201, show.status) << show.body;
  ASSERT_EQ(201,
            request(port, "POST",
                    fmt::format("/api/car-events/{}/qrs?count=1", object(show).at("id").as_int64()),
                    {}, session)
                .status);
  // The card has one id at the venue and may have another online, so each side is edited by the id
  // that it lists itself.
  const auto venueCard = firstCard(port, session).first;
  describe(port, session, venueCard, "Red Volga");
  run();
  const auto onlineCard = firstCard(online_.port(), onlineSession_);
  ASSERT_EQ("Red Volga", onlineCard.second);
  // This is the test for a clock that runs ahead: by raw stamps the venue's first text would look
  // up to three hours newer than this correction and would win over it.
  describe(online_.port(), onlineSession_, onlineCard.first, "Volga GAZ-21, blue");
  run();
  EXPECT_EQ("Volga GAZ-21, blue", firstCard(port, session).second) << "the online edit is later";
  // Here a slow clock is tried: its raw stamp would make this edit look older than the online one,
  // and the venue's latest text would be lost.
  describe(port, session, venueCard, "Volga GAZ-21, blue, 1962");
  run();
  ASSERT_EQ(200, sync().status);
  EXPECT_EQ("Volga GAZ-21, blue, 1962", firstCard(online_.port(), onlineSession_).second);
  EXPECT_EQ("Volga GAZ-21, blue, 1962", firstCard(venue_.port(), venueSession_).second);
  EXPECT_EQ("Volga GAZ-21, blue, 1962", firstCard(port, session).second);

  // Nothing is left to send: a further run pushes nothing and changes nothing online.
  const std::string stamp = onlineStamp();
  const auto pushes = [&] {
    std::size_t n = 0;
    // The venue is another process, so its printed log is searched. The quotes belong to the
    // pattern, so it matches the message as a whole, and ++at moves on past each hit to find the
    // next.
    for (std::size_t at = 0; (at = venue.out().find("\"sync push done\"", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  const std::size_t before = pushes();
  run();
  EXPECT_EQ(before, pushes()) << venue.out();
  // The count above shows that the venue sent nothing; this shows that the online server changed
  // none of its registrations and tickets.
  EXPECT_EQ(stamp, onlineStamp());

  // The page tells the organiser the clock is off, and by how much; a restart keeps the
  // correction (the box still has no network clock).
  const std::int64_t expected = (GetParam()[0] == '-' ? 1 : -1) *
                                (std::string_view(GetParam()).ends_with("h") ? 3 * 3600 : 120) *
                                1000;
  auto status = [&](int at, const Headers& who) {
    Reply r = request(at, "GET", "/api/sync/status", {}, who);
    EXPECT_EQ(200, r.status) << r.body;
    return object(r);
  };
  bj::object seen = status(port, session);
  EXPECT_TRUE(seen.at("clock_warning").as_bool());
  // The offset is what has to be added to the venue's clock, so its sign is the opposite of the
  // skew: "-2m" expects 120000 ms and "+3h" expects -10800000 ms. Five seconds are allowed for the
  // time that passes while it is measured.
  EXPECT_NEAR(expected, seen.at("clock_offset_ms").as_int64(), 5000);
  EXPECT_EQ(0, seen.at("waiting").as_int64());
  EXPECT_TRUE(seen.at("last_run").at("ok").as_bool());
  venue.signal(SIGTERM);
  // An exit code of 0 means that the venue shut down in order after SIGTERM, so the restart below
  // begins from a regular stop and not from a crash.
  ASSERT_EQ(0, venue.wait());
  clitest::Child again(
      clitest::Launch{.args = {"-config", "config.yml"}, .cwd = venueDir, .env = env});
  ASSERT_TRUE(again.waitForOutput("http server listening")) << again.err();
  ASSERT_TRUE(waitHealthy(port));
  // Asked right after the start, before any run of this process. The offset and the result of the
  // last run must therefore have been kept over the restart.
  seen = status(port, signIn(port));
  EXPECT_NEAR(expected, seen.at("clock_offset_ms").as_int64(), 5000);
  EXPECT_TRUE(seen.at("last_run").at("ok").as_bool());
}

INSTANTIATE_TEST_SUITE_P(Skews, VenueClock, ::testing::Values("-2m", "-3h", "+2m", "+3h"),
                         [](const auto& info) {
                           // gtest takes just letters, digits and underscores in test names, so
                           // the sign is turned into a word: "-2m" becomes Slow2m and "+3h"
                           // becomes Fast3h.
                           std::string name = info.param;
                           return (name[0] == '-' ? "Slow" : "Fast") + name.substr(1);
                         });

}  // namespace
}  // namespace evenko::testing
