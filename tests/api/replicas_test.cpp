// Replicas of the online instance as separate processes over one PostgreSQL database:
// they come up together on an empty database, share sessions, and serve a venue's sync
// whichever replica each of its requests reaches.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "api/replica_set.hpp"
#include "support/test_databases.hpp"

namespace evenko::testing {
namespace replicas {

namespace bj = boost::json;

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in;
// inside a helper they would not end the test. Under CI a missing server is a failure, so these
// cases cannot drop out unnoticed.
#define REQUIRE_REPLICAS()                                                              \
  do {                                                                                  \
    if (!ReplicaSet::enabled()) {                                                       \
      if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)"; \
      GTEST_SKIP() << "PostgreSQL cases skipped: EVENKO_TEST_PG_DSN is not set";         \
    }                                                                                   \
  } while (0)

// Anything but a JSON object gives an empty object, so a later at("id") throws and fails the test
// at that point.
bj::object objectOf(const Reply& r) {
  boost::system::error_code ec;
  auto v = bj::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// Only the event and the email vary, so the email is what tells participants apart in the checks.
std::string registration(std::int64_t eventId, const std::string& email) {
  return bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"},
                                  {"last_name", "Lee"},  {"email", email},
                                  {"age", 30},           {"sex", "female"}});
}

TEST(Replicas, StartedAtOnceOnAnEmptyDatabaseAllServeAndShareOneSession) {
  REQUIRE_REPLICAS();
  ReplicaSet set({.replicas = 3});
  ASSERT_TRUE(set.ready()) << set.why();

  // One administrator, whichever replica wrote it last.
  Headers session = set.signIn(set.port(0));
  for (int i = 0; i < set.size(); ++i) {
    // The cookie came from replica 0. The others can accept it only if the session lives in the
    // shared database and not in one process's memory.
    Reply me = request(set.port(i), "GET", "/api/me", {}, session);
    EXPECT_EQ(200, me.status) << "replica " << i << ": " << me.body;
  }
  // Signed out on one replica is signed out on all.
  EXPECT_EQ(200, request(set.port(2), "POST", "/api/logout", {}, session).status);
  for (int i = 0; i < set.size(); ++i) {
    // Replica 0 issued the session and replica 2 ended it, so a copy remembered by replica 0 would
    // show here as a 200.
    EXPECT_EQ(401, request(set.port(i), "GET", "/api/me", {}, session).status) << "replica " << i;
  }
}

// A venue whose every sync request goes through HAProxy to whichever replica is next.
TEST(Replicas, AVenueSyncsThroughWhicheverReplicaEachRequestReaches) {
  REQUIRE_REPLICAS();
  ReplicaSet set({.replicas = 2, .proxy = true});
  ASSERT_TRUE(set.ready()) << set.why();
  const Headers online = set.signIn(set.proxyPort());

  Reply made = request(set.port(0), "POST", "/api/events", R"({"name":"Fair"})", online);
  ASSERT_EQ(201, made.status) << made.body;
  const std::int64_t eventId = objectOf(made).at("id").as_int64();
  // The event was made on replica 0 and the registration goes to replica 1, with a session opened
  // through the proxy: three entry points, one database.
  ASSERT_EQ(201, request(set.port(1), "POST", "/api/register-participant-manual",
                         registration(eventId, "web@example.org"), online)
                     .status);

  clitest::TempDir venueDir;
  // The copy lands beside config.yml, where the relative dsn "venue.db" finds it because the venue
  // runs with this directory as its working directory.
  ASSERT_TRUE(testdb::copyMigratedSqlite(venueDir / "venue.db"));
  const int venuePort = unusedPort();
  // The periodic sync job is off, so syncs happen only when the test triggers them. The remote
  // address is the proxy's port, and the token must equal the one in the replicas' config.
  clitest::writeFile(
      venueDir / "config.yml",
      fmt::format("instance_id: \"P1\"\ninstance_type: offline\ndsn: \"venue.db\"\n"
                  "log_level: info\nhttp_port: {}\nsync: {{enabled: true, remote_url: "
                  "\"http://127.0.0.1:{}/api\", sync_token: \"replica-token\", "
                  "http_timeout: 10s}}\njobs: {{sync_data: {{enabled: false}}}}\n"
                  "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
                  venuePort, set.proxyPort()));
  // Declared after the directory and the replica set, so the venue process is destroyed before
  // either of them.
  clitest::Child venue({.args = {"-config", (venueDir / "config.yml").string()},
                        .cwd = venueDir.path()});
  ASSERT_TRUE(waitHealthy(venuePort)) << venue.out() << venue.err();
  const Headers desk = signIn(venuePort);

  // The first sync has to come before the desk registration, which names an event that was created
  // online and that the venue does not have until then.
  Reply first = request(venuePort, "POST", "/api/sync/trigger", {}, desk);
  ASSERT_EQ(200, first.status) << first.body;
  Reply there = request(venuePort, "POST", "/api/register-participant-manual",
                        registration(eventId, "desk@example.org"), desk);
  ASSERT_EQ(201, there.status) << there.body;
  // More runs than replicas: pushes and pulls land on both of them.
  for (int run = 0; run < 3; ++run) {
    Reply again = request(venuePort, "POST", "/api/sync/trigger", {}, desk);
    ASSERT_EQ(200, again.status) << again.body;
  }

  for (int port : {set.port(0), set.port(1), venuePort}) {
    // The venue has its own administrator session, so its cookie differs from the one the replicas
    // share.
    Reply list = request(port, "GET", fmt::format("/api/participants?event_id={}&limit=10", eventId),
                         {}, port == venuePort ? desk : online);
    ASSERT_EQ(200, list.status) << list.body;
    std::set<std::string> emails;
    const bj::object page = objectOf(list);
    for (const auto& p : page.at("data").as_array()) {
      emails.insert(std::string(p.at("email").as_string()));
    }
    // Both directions are checked at once: web@ was entered online and had to be pulled, desk@ was
    // entered at the venue and had to be pushed. The set makes the order of the list irrelevant.
    EXPECT_EQ((std::set<std::string>{"desk@example.org", "web@example.org"}), emails)
        << "on port " << port;
  }
  for (int i = 0; i < set.size(); ++i) {
    // The replicas' output carries the paths of the requests they served, which shows that the
    // proxy really spread the sync over both.
    EXPECT_NE(std::string::npos, set.output(i).find("/api/sync/"))
        << "replica " << i << " served no sync request";
  }
}


// Two organisers activating two events at the same moment on two replicas.
TEST(Replicas, ActivationsAtTheSameMomentOnTwoReplicasLeaveExactlyOneActive) {
  REQUIRE_REPLICAS();
  ReplicaSet set({.replicas = 2});
  ASSERT_TRUE(set.ready()) << set.why();
  const Headers session = set.signIn(set.port(0));
  std::int64_t ids[2];
  for (int i = 0; i < 2; ++i) {
    Reply made = request(set.port(i), "POST", "/api/events",
                         fmt::format(R"({{"name":"E{}"}})", i), session);
    ASSERT_EQ(201, made.status) << made.body;
    ids[i] = objectOf(made).at("id").as_int64();
  }
  // Whether the two requests truly overlap is a matter of timing, so the race is run many times.
  for (int round = 0; round < 20; ++round) {
    const auto replies = atOnce(
        2, [&](int i) { return set.port(i); },
        [&](Client& client, int i) {
          // For i = 0 and an id of 7 the body is {"id":7,"name":"E0","is_active":true}. Client 0
          // talks to replica 0 and client 1 to replica 1.
          return client.send(
              "PUT", "/api/events",
              fmt::format(R"({{"id":{},"name":"E{}","is_active":true}})", ids[i], i), session);
        });
    // Neither organiser is refused: both activations succeed, and the one that takes effect last
    // decides which event stays active.
    for (const Reply& r : replies) ASSERT_EQ(200, r.status) << "round " << round << ": " << r.body;
    // Even rounds read from replica 0, odd rounds from replica 1.
    Reply list = request(set.port(round % 2), "GET", "/api/events", {}, session);
    ASSERT_EQ(200, list.status) << list.body;
    const bj::value events = bj::parse(list.body);
    // Takes the list either as a bare array or under "data". The reference points into events,
    // which must outlive it.
    const bj::array& all = events.is_array() ? events.as_array() : events.at("data").as_array();
    int active = 0;
    for (const auto& e : all) active += e.at("is_active").as_bool() ? 1 : 0;
    // Catches both ways the race can go wrong: two active events, or none because each request
    // switched off the other's.
    EXPECT_EQ(1, active) << "round " << round << ": " << list.body;
  }
}

}  // namespace replicas
}  // namespace evenko::testing
