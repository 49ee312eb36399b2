// Sign-in over real HTTP against the application as NewApp assembles it, on both an
// offline instance (SQLite) and an online one (PostgreSQL from EVENKO_TEST_PG_DSN):
// login, logout, the signed-in user, the session cookie, and the administrator bootstrap
// at every start.

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "core/timefmt.hpp"
#include "log/log.hpp"
#include "storage/pg_pool.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"
#include "app_fixture.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

using namespace std::chrono_literals;
using storage::Engine;

// A Set-Cookie header as name, value and attributes (names as sent; flags map to "").
struct SetCookie {
  std::string name;
  std::string value;
  // A map makes the comparison independent of the order in which the attributes were sent. If one
  // is sent twice, the last value stays.
  std::map<std::string, std::string> attrs;
};

// Cuts the header at semicolons; the first piece is the cookie itself, the others are attributes.
// "session_id=ab; Path=/; HttpOnly" gives the name session_id, the value ab, and the attributes
// Path with "/" and HttpOnly with "".
SetCookie parseSetCookie(const std::string& header) {
  SetCookie c;
  std::size_t pos = 0;
  bool first = true;
  // After the last piece pos is size + 1, which ends the loop. With <= an empty header still makes
  // one pass and gives an empty name and value.
  while (pos <= header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    // Only the first '=' separates, so a value may contain more of them. Without one, substr(0,
    // npos) takes the whole piece as the key.
    const std::size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (first) {
      c.name = key;
      c.value = val;
      first = false;
    } else if (!key.empty()) {
      c.attrs[key] = val;
    }
    pos = end + 1;
  }
  return c;
}

// The attributes expected when the server takes the cookie back. Max-Age 0 makes a browser drop it
// at once, but only if Path and Domain match those it was set with, so a configured domain has to
// appear here too.
std::map<std::string, std::string> clearingAttrs(bool secure, const std::string& domain) {
  std::map<std::string, std::string> a = {
      {"Path", "/"}, {"Max-Age", "0"}, {"HttpOnly", ""}, {"SameSite", "Lax"}};
  if (secure) a["Secure"] = "";
  if (!domain.empty()) a["Domain"] = domain;
  return a;
}

// The system's crypt() as an independent bcrypt checker.
bool cryptAccepts(const std::string& password, const std::string& hash) {
  // crypt() reads the variant, cost and salt from the front of the stored hash, so hashing the
  // right password again gives the same string. It may return null on failure, which counts as a
  // mismatch.
  const char* out = ::crypt(password.c_str(), hash.c_str());
  return out && hash == out;
}

Headers withSession(const std::string& id) { return {{"Cookie", "session_id=" + id}}; }

std::string credentials(const std::string& login, const std::string& password) {
  return boost::json::serialize(boost::json::object{{"login", login}, {"password", password}});
}

// Reply bodies are compared byte for byte, so the closing newline is part of the expected text.
const std::string kLoggedIn = "{\"message\":\"logged in successfully\"}\n";

// One database per test, and the application started over it as often as the test asks.
class AuthApi : public AppTest {
 protected:
  // Hides the base class's start() to change the default password to the one that login() below
  // also defaults to. A test that passes its own password here has to pass it to login() as well.
  Status start(const std::string& login = "admin", const std::string& password = "first-secret",
               const std::string& extra = "") {
    return AppTest::start(login, password, extra);
  }

  // Unlike call() of the base class, this sends no stored session; a test passes the cookie it
  // means to use, which lets it hold several sessions at once.
  Reply post(const std::string& path, std::string body, const Headers& headers = {}) {
    return request(port_, "POST", path, std::move(body), headers);
  }
  Reply get(const std::string& path, const Headers& headers = {}) {
    return request(port_, "GET", path, {}, headers);
  }

  // Logs in and returns the session id from the cookie.
  std::string login(const std::string& login = "admin",
                    const std::string& password = "first-secret") {
    Reply r = post("/api/login", credentials(login, password));
    EXPECT_EQ(200, r.status) << r.body;
    return parseSetCookie(r.header("Set-Cookie")).value;
  }

};

// Each case starts the application again over the same database with another session section. 90m
// has to arrive as 5400 seconds, and http_only: false changes nothing, since HttpOnly is expected
// all the same. 500ms is less than one whole second, the unit of Max-Age, and gives the default of
// 86400.
TEST_P(AuthApi, LoginSetsTheSessionCookieFromTheSettings) {
  struct Case {
    std::string name;
    std::string session;  // the YAML session section
    std::map<std::string, std::string> attrs;
    std::optional<Duration> lifetime;  // checked on the stored session when set
  };
  const std::vector<Case> cases = {
      {"defaults",
       "",
       {{"Path", "/"}, {"Max-Age", "86400"}, {"HttpOnly", ""}, {"SameSite", "Lax"}},
       24h},
      {"90 minutes, secure, domain, http_only off",
       "session:\n  max_age: 90m\n  secure: true\n  http_only: false\n  domain: example.org\n",
       {{"Path", "/"},
        {"Max-Age", "5400"},
        {"Domain", "example.org"},
        {"Secure", ""},
        {"HttpOnly", ""},
        {"SameSite", "Lax"}},
       90min},
      {"under a second",
       "session:\n  max_age: 500ms\n",
       {{"Path", "/"}, {"Max-Age", "86400"}, {"HttpOnly", ""}, {"SameSite", "Lax"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start("admin", "first-secret", c.session)) << c.name;
    // The two clock readings enclose the moment of login, so the stored expiry has to lie between
    // before + lifetime and after + lifetime, however long the request took.
    const SysTime before = nowUtc();
    Reply r = post("/api/login", credentials("admin", "first-secret"));
    const SysTime after = nowUtc();
    EXPECT_EQ(200, r.status) << c.name;
    EXPECT_EQ(kLoggedIn, r.body) << c.name;
    ASSERT_EQ(1u, r.all("Set-Cookie").size()) << c.name;
    SetCookie cookie = parseSetCookie(r.header("Set-Cookie"));
    EXPECT_EQ("session_id", cookie.name) << c.name;
    EXPECT_TRUE(std::regex_match(cookie.value, std::regex("^[0-9a-f]{64}$"))) << cookie.value;
    EXPECT_EQ(c.attrs, cookie.attrs) << c.name << ": " << r.header("Set-Cookie");
    if (c.lifetime) {
      auto session = repo().GetSession(ctx_, cookie.value);
      ASSERT_TRUE(session) << c.name << ": " << session.error().text();
      // The millisecond of slack lets an expiry pass that was stored with fewer digits than the
      // clock delivers.
      EXPECT_GE(session->ExpiresAt, before + *c.lifetime - 1ms) << c.name;
      EXPECT_LE(session->ExpiresAt, after + *c.lifetime) << c.name;
    }
  }
}

// A readable object with wrong, empty or absent credentials gets 401 with one and the same text,
// so the reply doesn't tell whether the login exists. A body that is no JSON object, or has a
// login of the wrong type, gets 400.
TEST_P(AuthApi, LoginRefusals) {
  ASSERT_TRUE(start());
  const std::string invalid = "{\"error\":\"unauthorized: invalid credentials\"}\n";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // the whole body for 401, the start of the error text for 400
  };
  const std::vector<Case> cases = {
      {"wrong password", credentials("admin", "first-secreT"), 401, invalid},
      {"unknown login", credentials("root", "first-secret"), 401, invalid},
      {"empty password", credentials("admin", ""), 401, invalid},
      {"empty login", credentials("", "first-secret"), 401, invalid},
      {"no members", "{}", 401, invalid},
      {"extra members ignored", "{\"login\":\"admin\",\"password\":\"x\",\"remember\":true}", 401,
       invalid},
      {"not JSON", "login=admin&password=first-secret", 400, "invalid request body: "},
      {"empty body", "", 400, "invalid request body: "},
      {"truncated", "{\"login\":\"admin\"", 400, "invalid request body: "},
      {"array", "[\"admin\",\"first-secret\"]", 400, "invalid request body: "},
      {"login not a string", "{\"login\":5,\"password\":\"first-secret\"}", 400,
       "invalid request body: "},
  };
  // All cases come from one client and share its allowance of failed logins. Six of them end in
  // 401; with more than ten, the later ones would get 429 instead.
  for (const auto& c : cases) {
    Reply r = post("/api/login", c.body);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.body;
    EXPECT_TRUE(r.all("Set-Cookie").empty()) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(c.error, r.body) << c.name;
    } else {
      auto body = boost::json::parse(r.body).as_object();
      // Only the start of the text is fixed for 400, which leaves the detail after the colon free
      // to change.
      EXPECT_TRUE(std::string(body["error"].as_string()).starts_with(c.error)) << c.name << r.body;
    }
  }
}

// Ten failed logins from one client within a minute: its further attempts, right
// password or not, answer 429 until the minute passes; other clients log in as before.
// Clients are told apart by X-Forwarded-For, believed because the test's loopback address
// is configured as a trusted proxy.
TEST_P(AuthApi, FailedLoginsAreLimitedPerClient) {
  ASSERT_TRUE(start("admin", "first-secret", "trusted_proxies: [\"127.0.0.1\", \"::1\"]\n"));
  auto from = [&](const std::string& client, const std::string& password) {
    return post("/api/login", credentials("admin", password), {{"X-Forwarded-For", client}});
  };
  ASSERT_EQ(200, from("203.0.113.9", "first-secret").status) << "a success counts nothing";
  // Exactly ten: the tenth guess is still answered with 401, and the attempt after it is the first
  // to be refused.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(401, from("203.0.113.7", "guess").status) << i;
  for (const char* password : {"guess", "first-secret"}) {
    Reply r = from("203.0.113.7", password);
    EXPECT_EQ(429, r.status) << password;
    EXPECT_EQ("{\"error\":\"too many login attempts\"}\n", r.body);
    EXPECT_TRUE(r.all("Set-Cookie").empty());
    // stoi throws on a header without a number, which GoogleTest reports as a failure of the test.
    const int retry = std::stoi(r.header("Retry-After"));
    // The wait is given in whole seconds and must never be 0; 61 is the minute plus one second of
    // room for rounding.
    EXPECT_TRUE(retry >= 1 && retry <= 61) << retry;
  }
  EXPECT_EQ(200, from("203.0.113.8", "first-secret").status) << "another client";
  // Without the proxy's word the header is the client's own claim: not believed, so a
  // client cannot pick a fresh address per attempt.
  stop();
  ASSERT_TRUE(start("admin", "first-secret"));
  // Ten different claimed addresses all count against the one loopback address. The attempt after
  // the loop is therefore refused, although it claims yet another address and has the right
  // password.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(401, from("198.51.100." + std::to_string(i), "guess").status) << i;
  }
  EXPECT_EQ(429, from("198.51.100.99", "first-secret").status);
}

// Thirty wrong passwords from one client at the same moment: the limit holds for requests
// in flight together, not only for those that come one after another.
TEST_P(AuthApi, FailedLoginsAtOnceStopAtTheLimit) {
  ASSERT_TRUE(start("admin", "first-secret"));
  constexpr int kAttempts = 30;
  const auto replies = atOnce(
      kAttempts, [this](int) { return port_; },
      [&](Client& client, int) {
        return client.send("POST", "/api/login", credentials("admin", "guess"));
      });
  const auto unauthorized = withStatus(replies, 401);
  const auto refused = withStatus(replies, 429);
  // The test leaves open how many of the thirty get as far as a password check, as long as it is
  // no more than ten. The sum below then shows that no other status came back, for example 10
  // times 401 and 20 times 429.
  EXPECT_LE(unauthorized, 10);
  EXPECT_EQ(kAttempts, unauthorized + refused);
  // Once the burst is over the client has to be locked out, even with the right password.
  EXPECT_EQ(429, post("/api/login", credentials("admin", "first-secret")).status);
}

// The server's bounds are settings: the head and body sizes and the idle wait as
// configured reach the running server.
TEST_P(AuthApi, HttpBoundsComeFromTheConfiguration) {
  ASSERT_TRUE(start("admin", "first-secret",
                    "http: {max_header_bytes: 2048, max_body_bytes: 200, idle_timeout: 300ms}\n"));
  // The 3000-byte filler alone exceeds the 2048 allowed for the head. The 1000-byte one leaves
  // about a kilobyte for the request line and the other headers, which shows that the limit isn't
  // simply refusing every filler.
  EXPECT_EQ(431, get("/api/version", {{"X-Filler", std::string(3000, 'h')}}).status);
  EXPECT_EQ(200, get("/api/version", {{"X-Filler", std::string(1000, 'h')}}).status);
  // The 300-character password takes the body past 200 bytes. The ordinary credentials after it
  // make 43 bytes and have to go through, so the limit doesn't get in the way of a normal login.
  Reply big = post("/api/login", credentials("admin", std::string(300, 'p')));
  EXPECT_EQ(413, big.status);
  EXPECT_EQ(200, post("/api/login", credentials("admin", "first-secret")).status);
  // This connection sends nothing, so only the idle timeout can end it. Waiting 3s for a limit of
  // 300ms leaves a slow machine ample time.
  Client idle(port_);
  EXPECT_TRUE(idle.closedByServer(3s));
}

TEST_P(AuthApi, MeAnswersTheUserOfALiveSessionOnly) {
  ASSERT_TRUE(start());
  const std::string sid = login();
  const storage::User admin = *repo().GetUserByLogin(ctx_, "admin");

  Reply me = get("/api/me", withSession(sid));
  ASSERT_EQ(200, me.status) << me.body;
  auto user = boost::json::parse(me.body).as_object();
  // The whole set of keys is compared, so a member newly added to the reply fails here until
  // someone has decided that it may be shown.
  std::set<std::string> keys;
  for (const auto& kv : user) keys.insert(std::string(kv.key()));
  EXPECT_EQ((std::set<std::string>{"id", "login", "created_at", "updated_at"}), keys) << me.body;
  EXPECT_EQ(admin.ID, user["id"].as_int64());
  EXPECT_EQ("admin", user["login"].as_string());
  // bcrypt hashes begin with "$2", so this finds one under whatever key it might appear.
  EXPECT_EQ(std::string::npos, me.body.find("$2")) << "no password hash: " << me.body;
  EXPECT_TRUE(me.all("Set-Cookie").empty());

  // A session whose expiry has passed, although its row is still there.
  const std::string expired = login();
  // Moving the expiry back instead of deleting the row makes the endpoint compare the time itself.
  ASSERT_TRUE(repo().UpdateSessionExpiry(ctx_, expired, nowUtc() - 1s));

  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    bool clears;
  };
  const std::vector<Case> cases = {
      {"no cookie", {}, "{\"error\":\"unauthorized: missing session cookie\"}\n", false},
      {"unknown session", withSession(std::string(64, 'a')),
       "{\"error\":\"unauthorized: invalid session\"}\n", true},
      {"expired session", withSession(expired), "{\"error\":\"unauthorized: invalid session\"}\n",
       true},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/me", c.headers);
    EXPECT_EQ(401, r.status) << c.name;
    EXPECT_EQ(c.body, r.body) << c.name;
    // Without a cookie there is nothing to take back. A cookie with a dead id is cleared, so that
    // the browser stops sending it.
    if (!c.clears) {
      EXPECT_TRUE(r.all("Set-Cookie").empty()) << c.name;
      continue;
    }
    ASSERT_EQ(1u, r.all("Set-Cookie").size()) << c.name;
    SetCookie cookie = parseSetCookie(r.header("Set-Cookie"));
    EXPECT_EQ("session_id", cookie.name) << c.name;
    EXPECT_EQ("", cookie.value) << c.name;
    // The default configuration sets neither secure nor a domain, hence false and "".
    EXPECT_EQ(clearingAttrs(false, ""), cookie.attrs) << c.name << ": " << r.header("Set-Cookie");
  }
  EXPECT_EQ(200, get("/api/me", withSession(sid)).status) << "other sessions are untouched";
}

// The job jobs.cleanup_sessions deletes the rows of expired sessions, administrators' and
// gate phones', and leaves the live ones.
TEST_P(AuthApi, TheCleanupJobDeletesExpiredSessions) {
  ASSERT_TRUE(start("admin", "first-secret",
                    "jobs:\n  cleanup_sessions: {enabled: true, name: cleanup_sessions, "
                    "interval: 100ms}\n"));
  const std::string live = login();
  const std::string expired = login();
  ASSERT_TRUE(repo().UpdateSessionExpiry(ctx_, expired, nowUtc() - 1s));
  // A gate session needs a pass and the pass needs an event, so they are created in that order;
  // e.ID is read only after CreateEvent has succeeded. "pass-digest" is what ties both gate
  // sessions to the pass.
  storage::Event e;
  e.Name = "Fair";
  ASSERT_TRUE(repo().CreateEvent(ctx_, e));
  storage::GatePass pass;
  pass.EventID = e.ID;
  pass.ExpiresAt = nowUtc() + 1h;
  ASSERT_TRUE(repo().CreateGatePass(ctx_, pass, "pass-digest"));
  ASSERT_TRUE(repo().CreateGateSession(ctx_, "live-gate", "pass-digest"));
  ASSERT_TRUE(repo().CreateGateSession(ctx_, "expired-gate", "pass-digest"));
  // The pass itself is good for another hour, so the expiry of this one session is moved into the
  // past directly in its row.
  ASSERT_TRUE(db().exec(ctx_, "UPDATE gate_sessions SET expires_at = ? WHERE id_hash = ?",
                        {nowUtc() - 1s, "expired-gate"}));

  // The job runs on its own schedule, so the rows are polled until both are gone. A failing query
  // gives -1, not 0, and can't pass for a deletion.
  EXPECT_TRUE(eventually([&] {
    return queryCount("SELECT COUNT(*) FROM sessions WHERE id = ?", {expired}) == 0 &&
           queryCount("SELECT COUNT(*) FROM gate_sessions WHERE id_hash = ?", {"expired-gate"}) == 0;
  }));
  // Checked only after the expired rows have gone: by then the job has worked on both tables, and
  // a live row that is still there was really spared.
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM sessions WHERE id = ?", {live}));
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM gate_sessions WHERE id_hash = ?", {"live-gate"}));
  EXPECT_EQ(200, get("/api/me", withSession(live)).status);
}

TEST_P(AuthApi, LogoutEndsTheSessionAndClearsTheCookie) {
  ASSERT_TRUE(
      start("admin", "first-secret", "session:\n  secure: true\n  domain: events.example.org\n"));
  const std::string sid = login();
  const std::string other = login();

  // Logout without a cookie is no error, but it has a message of its own and sets no cookie.
  Reply none = post("/api/logout", "");
  EXPECT_EQ(200, none.status);
  EXPECT_EQ("{\"message\":\"logged out\"}\n", none.body);
  EXPECT_TRUE(none.all("Set-Cookie").empty());

  // An id that was never issued gets the same answer as a real one, so logging out twice does no
  // harm and the reply doesn't tell whether the session existed.
  for (const std::string& id : {sid, std::string("never-issued")}) {
    Reply r = post("/api/logout", "", withSession(id));
    EXPECT_EQ(200, r.status) << id;
    EXPECT_EQ("{\"message\":\"logged out successfully\"}\n", r.body) << id;
    ASSERT_EQ(1u, r.all("Set-Cookie").size()) << id;
    SetCookie cookie = parseSetCookie(r.header("Set-Cookie"));
    EXPECT_EQ("session_id", cookie.name);
    EXPECT_EQ("", cookie.value);
    EXPECT_EQ(clearingAttrs(true, "events.example.org"), cookie.attrs) << r.header("Set-Cookie");
  }

  // The old id is sent again by hand, as a client that ignored the clearing would do: the session
  // has to be gone on the server, not only in the browser.
  Reply after = get("/api/me", withSession(sid));
  EXPECT_EQ(401, after.status);
  EXPECT_EQ("{\"error\":\"unauthorized: invalid session\"}\n", after.body);
  EXPECT_EQ(200, get("/api/me", withSession(other)).status) << "logout ends one session only";
}

// At the production cost, as an installation without bcrypt_cost runs.
TEST_P(AuthApi, EveryStartSetsTheConfiguredAdminPassword) {
  // The fixture's usual level "warn" would drop the bootstrap messages that are expected below.
  logLevel_ = "info";
  // With 0, yaml() leaves the bcrypt_cost line out altogether.
  bcryptCost_ = 0;
  {
    LogCapture logs;
    ASSERT_TRUE(start("admin", "first-secret"));
    auto bootstrapping = logs.withMsg("bootstrapping admin user");
    ASSERT_EQ(1u, bootstrapping.size());
    EXPECT_EQ("admin", bootstrapping[0]["login"].as_string());
    EXPECT_EQ(1u, logs.withMsg("admin user initialized successfully").size());
    // Whole records are searched, so the password is found in any member and not just in the
    // message.
    for (const auto& r : logs.records()) {
      EXPECT_EQ(std::string::npos, boost::json::serialize(r).find("first-secret"))
          << "the password is never logged";
    }
  }
  const std::string firstSession = login("admin", "first-secret");
  const storage::User first = *repo().GetUserByLogin(ctx_, "admin");
  // The prefix names the bcrypt variant and the cost: 10 stands for 2^10 rounds, and the "05"
  // further down for 2^5.
  EXPECT_TRUE(first.PasswordHash.starts_with("$2b$10$")) << first.PasswordHash;
  EXPECT_TRUE(cryptAccepts("first-secret", first.PasswordHash));

  bcryptCost_ = 5;
  // The second start runs over the same database, so it meets the user that the first one created.
  ASSERT_TRUE(start("admin", "second-secret"));
  const storage::User second = *repo().GetUserByLogin(ctx_, "admin");
  EXPECT_TRUE(second.PasswordHash.starts_with("$2b$05$")) << "the configured cost";
  EXPECT_EQ(first.ID, second.ID) << "the same user, updated";
  EXPECT_TRUE(cryptAccepts("second-secret", second.PasswordHash));
  // Together with the line above this shows that the hash was replaced, not merely that the new
  // password works.
  EXPECT_FALSE(cryptAccepts("first-secret", second.PasswordHash));
  Reply old = post("/api/login", credentials("admin", "first-secret"));
  EXPECT_EQ(401, old.status);
  EXPECT_EQ("{\"error\":\"unauthorized: invalid credentials\"}\n", old.body);
  EXPECT_EQ(kLoggedIn, post("/api/login", credentials("admin", "second-secret")).body);
  EXPECT_EQ(200, get("/api/me", withSession(firstSession)).status)
      << "sessions outlive a password change";

  // Another configured login is another user; the first keeps its password.
  ASSERT_TRUE(start("boss", "boss-secret"));
  const storage::User boss = *repo().GetUserByLogin(ctx_, "boss");
  EXPECT_NE(first.ID, boss.ID);
  EXPECT_EQ(kLoggedIn, post("/api/login", credentials("boss", "boss-secret")).body);
  EXPECT_EQ(kLoggedIn, post("/api/login", credentials("admin", "second-secret")).body);
}

// bcrypt uses no more than 72 bytes of a password, so 73 is the shortest that can't be held in
// full. The start has to fail instead of quietly cutting it, and the error names each step from
// the outermost inwards.
TEST_P(AuthApi, AnAdminPasswordBcryptCannotHoldStopsTheStart) {
  auto st = start("admin", std::string(73, 'p'));
  ASSERT_FALSE(st);
  EXPECT_EQ("bootstrap admin user: hash password: bcrypt: password length exceeds 72 bytes",
            st.error().text());
}

// TEST_P cases run only once they are given parameters. This runs each of them on both engines,
// under names such as Engines/AuthApi.LoginRefusals/Offline.
EVENKO_ON_BOTH_ENGINES(AuthApi);

}  // namespace
}  // namespace evenko::testing
