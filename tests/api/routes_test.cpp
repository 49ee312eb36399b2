// Access rules of the route table, spoken over real HTTP.

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace evenko::testing {
namespace {

// Both servers of the fixture are built from these values and differ in the instance type alone,
// so a route that answers differently on the two does so because of that type. The token and the
// allowed origin are literals that the sync and CORS cases below send, so a change here has to be
// made there too.
api::Settings settingsFor(std::string instanceType) {
  api::Settings s;
  s.instanceID = "A1";
  s.instanceType = std::move(instanceType);
  s.syncToken = "sync-secret";
  s.corsAllowedOrigins = {"https://admin.example.org"};
  return s;
}

// gtest builds a new fixture for each TEST_F, so every test gets its own pair of servers. auth_
// stands before them because members are built in the order of declaration and destroyed in
// reverse: both servers are given its address, and it outlives them.
class RoutesTest : public ::testing::Test {
 protected:
  FakeAuth auth_;
  ApiServer online_{settingsFor("online"), &auth_};
  ApiServer offline_{settingsFor("offline"), &auth_};
};

// A 501 with this body shows that a request got past the guards, so the guard tests can tell "let
// through" from "refused". The newline at the end belongs to the compared body.
const std::string kNotImplemented = "{\"error\":\"not implemented\"}\n";

TEST_F(RoutesTest, CorsGrantsOnlyKnownOrigins) {
  struct Case {
    std::string name;
    Headers headers;
    std::string allowOrigin, credentials;
  };
  const Case cases[] = {
      {"no origin", {}, "*", ""},
      {"listed origin",
       {{"Origin", "https://admin.example.org"}},
       "https://admin.example.org",
       "true"},
      {"own origin", {{"Origin", "http://127.0.0.1"}}, "http://127.0.0.1", "true"},
      {"own host behind TLS", {{"Origin", "https://127.0.0.1"}}, "https://127.0.0.1", "true"},
      {"foreign origin", {{"Origin", "https://evil.example"}}, "", ""},
      {"own host on another port", {{"Origin", "http://127.0.0.1:9999"}}, "", ""},
  };
  for (const auto& c : cases) {
    Reply r = request(online_.port(), "GET", "/api/version", {}, c.headers);
    EXPECT_EQ(200, r.status) << c.name;
    EXPECT_EQ(c.allowOrigin, r.header("Access-Control-Allow-Origin")) << c.name;
    EXPECT_EQ(c.credentials, r.header("Access-Control-Allow-Credentials")) << c.name;
    EXPECT_EQ("*", r.header("Access-Control-Allow-Methods")) << c.name;
    EXPECT_EQ("*", r.header("Access-Control-Allow-Headers")) << c.name;
  }
}

TEST_F(RoutesTest, PreflightIsAnsweredBeforeAnyGuard) {
  // These are a session route, a sync-token route, an unknown API path and a path outside /api.
  // Browsers send a preflight without cookies, so a session guard that ran first would refuse it
  // and the real request would not follow.
  for (std::string_view path : {"/api/me", "/api/sync/push", "/api/nowhere", "/event/1"}) {
    Reply r = request(
        online_.port(), "OPTIONS", path, {},
        {{"Origin", "https://admin.example.org"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(204, r.status) << path;
    EXPECT_EQ("", r.body) << path;
    EXPECT_EQ("https://admin.example.org", r.header("Access-Control-Allow-Origin")) << path;
    EXPECT_EQ("true", r.header("Access-Control-Allow-Credentials")) << path;
  }
  // A granted credentialed preflight names back what it asked for; a foreign one gets
  // no grant at all.
  Reply granted = request(online_.port(), "OPTIONS", "/api/events", {},
                          {{"Origin", "https://admin.example.org"},
                           {"Access-Control-Request-Method", "PUT"},
                           {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ("PUT", granted.header("Access-Control-Allow-Methods"));
  EXPECT_EQ("content-type", granted.header("Access-Control-Allow-Headers"));
  Reply foreign = request(online_.port(), "OPTIONS", "/api/events", {},
                          {{"Origin", "https://evil.example"},
                           {"Access-Control-Request-Method", "PUT"},
                           {"Access-Control-Request-Headers", "content-type"}});
  // The status is the same 204 as for a granted preflight. The refusal lies in the empty
  // Allow-Origin, without which the wildcard in the other header gives a browser nothing.
  EXPECT_EQ(204, foreign.status);
  EXPECT_EQ("", foreign.header("Access-Control-Allow-Origin"));
  EXPECT_EQ("*", foreign.header("Access-Control-Allow-Headers"));
}

TEST_F(RoutesTest, SessionGuard) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body, setCookie;
  };
  // Just the unknown session expects a Set-Cookie: Max-Age=0 makes the browser drop the stale
  // session_id. The first two rows sent no such cookie, and a valid one has to be kept.
  const Case cases[] = {
      {"no cookie", {}, 401, "{\"error\":\"unauthorized: missing session cookie\"}\n", ""},
      {"other cookies only",
       {{"Cookie", "vote_token=x"}},
       401,
       "{\"error\":\"unauthorized: missing session cookie\"}\n",
       ""},
      {"unknown session",
       {{"Cookie", "session_id=stale"}},
       401,
       "{\"error\":\"unauthorized: invalid session\"}\n",
       "session_id=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"valid session passes", {{"Cookie", "session_id=good-session"}}, 501, kNotImplemented, ""},
  };
  for (const auto& c : cases) {
    Reply r = request(online_.port(), "GET", "/api/me", {}, c.headers);
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.body, r.body) << c.name;
    EXPECT_EQ(c.setCookie, r.header("Set-Cookie")) << c.name;
  }
}

TEST_F(RoutesTest, SyncTokenGuard) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  const std::string missing = "{\"error\":\"unauthorized: missing sync token\"}\n";
  const std::string invalid = "{\"error\":\"unauthorized: invalid sync token\"}\n";
  // The wrong token differs from the right one in the case of its last letter, and the longer one
  // begins with the right one, so a comparison that ignored case or stopped at a prefix would show
  // here. An empty header counts as missing, not as invalid.
  const Case cases[] = {
      {"no token", {}, 401, missing},
      {"empty token", {{"X-Sync-Token", ""}}, 401, missing},
      {"wrong token", {{"X-Sync-Token", "sync-secreT"}}, 401, invalid},
      {"longer token", {{"X-Sync-Token", "sync-secret-and-more"}}, 401, invalid},
      {"right token", {{"X-Sync-Token", "sync-secret"}}, 501, kNotImplemented},
  };
  for (const auto& c : cases) {
    for (std::string_view path : {"/api/sync/push", "/api/sync/pull"}) {
      Reply r = request(online_.port(), "POST", path, "{}", c.headers);
      EXPECT_EQ(c.status, r.status) << c.name << " " << path;
      EXPECT_EQ(c.body, r.body) << c.name << " " << path;
    }
  }
}

TEST_F(RoutesTest, InstanceTypeDecidesWhichRoutesExist) {
  struct Case {
    std::string name;
    bool online;
    std::string method, path;
    int status;
    // Compared as a whole vector, so the order and the number of the Allow values matter too.
    std::vector<std::string> allow;
  };
  // No row sends a session, so a 401 proves that the route exists on that instance. PUT
  // /api/events is there online and stops at the guard; offline the path has other methods, which
  // makes it 405 and not 404.
  const Case cases[] = {
      {"push on offline", false, "POST", "/api/sync/push", 404, {}},
      {"pull on offline", false, "POST", "/api/sync/pull", 404, {}},
      {"trigger on online", true, "POST", "/api/sync/trigger", 404, {}},
      {"update event on offline", false, "PUT", "/api/events", 405, {"DELETE", "GET", "POST"}},
      {"update event on online needs a session", true, "PUT", "/api/events", 401, {}},
      {"trigger on offline needs a session", false, "POST", "/api/sync/trigger", 401, {}},
      {"wrong method", true, "DELETE", "/api/version", 405, {"GET"}},
      {"unknown api path", true, "GET", "/api/unknown", 404, {}},
  };
  for (const auto& c : cases) {
    Reply r = request(c.online ? online_.port() : offline_.port(), c.method, c.path);
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.allow, r.all("Allow")) << c.name;
    if (c.status == 404) {
      EXPECT_EQ("404 page not found\n", r.body) << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ("", r.body) << c.name;
    }
  }
}

TEST_F(RoutesTest, UnbuiltPublicFeaturesAnswerNotImplemented) {
  // These requests carry no session, so a 501 also shows that no session guard stands before the
  // route; one would answer 401.
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/login"},
      {"POST", "/api/logout"},
      {"GET", "/api/events"},
      {"GET", "/api/events/active"},
      {"POST", "/api/register-participant"},
      {"GET", "/api/events/1/tickets/A0011234"},
      {"GET", "/api/vote-car/A1-5"},
      {"POST", "/api/vote-car/A1-5"},
      {"GET", "/api/car-qrs/A1-5/photo"},
  };
  for (const auto& [method, path] : routes) {
    Reply r = request(online_.port(), method, path);
    EXPECT_EQ(501, r.status) << method << " " << path;
    EXPECT_EQ(kNotImplemented, r.body) << method << " " << path;
    EXPECT_EQ("application/json", r.header("Content-Type")) << method << " " << path;
  }
}

TEST_F(RoutesTest, SessionRoutesAreGuarded) {
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/events"},
      {"DELETE", "/api/events"},
      {"GET", "/api/events/1/stats"},
      {"POST", "/api/events/1/draw"},
      {"GET", "/api/events/1/winners"},
      {"GET", "/api/events/1/eligible"},
      {"POST", "/api/winners"},
      {"POST", "/api/winners/skip"},
      {"GET", "/api/participants"},
      {"GET", "/api/participants/3/info"},
      {"GET", "/api/car-events"},
      {"GET", "/api/car-events/active"},
      {"PUT", "/api/car-events/2"},
      {"POST", "/api/car-events/2/qrs"},
      {"PUT", "/api/car-qrs/4"},
      {"GET", "/api/car-qrs/A1-4/print-qr.png"},
      {"POST", "/api/car-events/2/draw"},
      {"GET", "/api/car-events/2/manager-qr.png"},
      {"GET", "/api/ws"},
  };
  // Each route is asked without and with a session. The 501 of the second call shows that the 401
  // came from the guard and that a valid session gets through it.
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(401, request(online_.port(), method, path).status) << method << " " << path;
    EXPECT_EQ(
        501,
        request(online_.port(), method, path, {}, {{"Cookie", "session_id=good-session"}}).status)
        << method << " " << path;
  }
}

}  // namespace
}  // namespace evenko::testing
