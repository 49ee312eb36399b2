// Gate passes over real HTTP on both engines: what a phone signed in with one may do
// (its own event's entrance, nothing else, checked over the whole route table), and how
// the organiser sees and revokes them.

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "app_fixture.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// Tests here speak as three parties: call() is the signed-in organiser, anonymous() a browser
// without a session, and as() a phone holding the cookie it got for a pass.
class GatePassApi : public SignedInAppTest {
 protected:
  // Makes a pass for the event as the organiser; returns the answer's object.
  bj::object issue(std::int64_t eventId, const std::string& extra = "") {
    // The extra text is pasted into the JSON right after the label, so it has to begin with a
    // comma and hold complete key and value pairs.
    Reply r = call("POST", "/api/gate-passes",
                   fmt::format(R"({{"event_id":{},"label":"Вход 1"{}}})", eventId, extra));
    EXPECT_EQ(201, r.status) << r.body;
    return object(r);
  }

  // Opens the pass in a fresh browser; returns its Cookie header.
  Headers open(const std::string& token) {
    Reply r = anonymous("POST", "/api/gate-passes/open",
                        bj::serialize(bj::object{{"token", token}}));
    EXPECT_EQ(200, r.status) << r.body;
    // HttpOnly is looked for in the full header, since the attributes are cut off next. Only the
    // part before the first semicolon, name=value, belongs in a Cookie header sent back to the
    // server.
    const std::string cookie = r.header("Set-Cookie");
    EXPECT_NE(std::string::npos, cookie.find("HttpOnly")) << cookie;
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }

  Reply as(const Headers& phone, std::string_view method, const std::string& target,
           std::string body = {}) {
    return request(port_, method, target, std::move(body), phone);
  }

  // The values are chosen for later checks: the surname is searched for by its beginning in
  // capitals, and the phone number ends in 45-67, which the masked form shows as 4567.
  std::string registerBody(std::int64_t eventId, const std::string& email) {
    return bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Анна"},
                                    {"last_name", "Петрова"}, {"email", email},
                                    {"phone", "+7 (912) 345-45-67"},
                                    {"age", 30}, {"sex", "female"}});
  }
};

TEST_P(GatePassApi, APhoneWithAPassWorksTheEntranceOfItsOwnEventOnly) {
  const std::int64_t own = createEvent("Ярмарка");
  const std::int64_t other = createEvent("Other");
  auto pass = issue(own);
  const std::string token(pass.at("token").as_string());
  EXPECT_EQ(64u, token.size());
  // Looks for the token itself in the token_hash column and must find no row.
  EXPECT_EQ(0, queryCount("SELECT COUNT(*) FROM gate_passes WHERE token_hash = ?", {token}))
      << "the secret is stored as its digest only";
  const Headers phone = open(token);

  Reply me = as(phone, "GET", "/api/me");
  ASSERT_EQ(200, me.status) << me.body;
  EXPECT_EQ(own, object(me).at("gate").at("event_id").as_int64());
  EXPECT_EQ("Ярмарка", object(me).at("gate").at("event_name").as_string());

  // On the spot, then by its code, then found by name in another letter case.
  Reply reg = as(phone, "POST", "/api/register-participant-manual", registerBody(own, "a@x.ru"));
  ASSERT_EQ(201, reg.status) << reg.body;
  const std::string code(object(reg).at("code").as_string());
  // Percent-encoded UTF-8 of the capitals. It is only the beginning of Петрова, so the search must
  // match part of a name and ignore case outside ASCII, which SQLite's built-in LIKE does not do.
  const std::string upper = "%D0%9F%D0%95%D0%A2%D0%A0%D0%9E%D0%92";  // ПЕТРОВ
  Reply found =
      as(phone, "GET", fmt::format("/api/participants?event_id={}&search={}", own, upper));
  ASSERT_EQ(200, found.status) << found.body;
  const bj::object page = object(found);
  EXPECT_EQ(1, page.at("total").as_int64());
  const auto& row = page.at("data").as_array().at(0).as_object();
  EXPECT_EQ("a•••@x.ru", row.at("email").as_string()) << "contacts are masked at the gate";
  EXPECT_EQ("•••4567", row.at("phone").as_string());
  EXPECT_EQ(code, row.at("code").as_string());
  Reply scan = as(phone, "POST", "/api/scan-barcode",
                  bj::serialize(bj::object{{"event_id", own}, {"barcode", code}}));
  EXPECT_EQ(200, scan.status) << scan.body;
  Reply stats = as(phone, "GET", fmt::format("/api/events/{}/stats", own));
  ASSERT_EQ(200, stats.status) << stats.body;
  // The scan above must have marked the participant as visited; the count of 1 ties the scanned
  // code to the event's statistics.
  EXPECT_EQ(1, object(stats).at("visited_count").as_int64()) << stats.body;

  // The same doors of another event stay shut, and the list cannot be paged through.
  struct Case {
    std::string method, target, body;
    int status;
  };
  // Four cases name the other event and one names none: all are 403. The code in the scan case is
  // a real one from the phone's own event, so the refusal depends on the event named in the body.
  // The last case is the right event without a search term, which is a bad request (400) and not a
  // forbidden one.
  const Case refused[] = {
      {"POST", "/api/register-participant-manual", registerBody(other, "b@x.ru"), 403},
      {"POST", "/api/scan-barcode",
       bj::serialize(bj::object{{"event_id", other}, {"barcode", code}}), 403},
      {"GET", fmt::format("/api/events/{}/stats", other), "", 403},
      {"GET", fmt::format("/api/participants?event_id={}&search=a", other), "", 403},
      {"GET", "/api/participants?search=a", "", 403},
      {"GET", fmt::format("/api/participants?event_id={}", own), "", 400},
  };
  for (const auto& c : refused) {
    Reply r = as(phone, c.method, c.target, c.body);
    EXPECT_EQ(c.status, r.status) << c.method << " " << c.target << ": " << r.body;
  }
}

// Every organiser route of the table, whatever its parameters, refuses a gate session
// before its handler runs; a route added later is covered without touching this test.
TEST_P(GatePassApi, EveryOtherRouteOfTheTableAnswers403ToAGateSession) {
  const std::int64_t eventId = createEvent();
  const Headers phone = open(std::string(issue(eventId).at("token").as_string()));
  int checked = 0;
  // The table depends on the mode, since an online instance has routes that an offline one lacks.
  // Routes with any other access level are skipped, because a gate session or an anonymous visitor
  // may be allowed there.
  for (const api::RouteInfo& route : api::DescribeRoutes(online())) {
    if (route.access != api::Access::Session) continue;
    std::string path(route.path);
    // Replaces each {name} in the path with the event's id, so /x/{id}/y becomes /x/1/y for event
    // 1. The added 1 takes in the closing brace, and the loop ends because the inserted digits
    // contain no brace.
    for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      path.replace(open, path.find('}', open) - open + 1, std::to_string(eventId));
    }
    if (path.ends_with('*')) path.back() = 'x';
    // The query names the phone's own event, so a refusal cannot be put down to a foreign one. The
    // exact error text below makes sure of that as well.
    Reply r = as(phone, route.method, "/api" + path + "?event_id=" + std::to_string(eventId),
                 "{}");
    EXPECT_EQ(403, r.status) << route.method << " " << path << ": " << r.body;
    EXPECT_EQ("forbidden: a gate pass opens the entrance only", errorOf(r)) << path;
    ++checked;
  }
  // Without a lower bound the test would also pass if the loop had skipped every route.
  EXPECT_GT(checked, 25);
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM events")) << "nothing was changed";
}

TEST_P(GatePassApi, TheOrganiserSeesPassesInForceAndARevokedOneStopsAtOnce) {
  const std::int64_t eventId = createEvent();
  auto kept = issue(eventId);
  auto lost = issue(eventId);
  const Headers keptPhone = open(std::string(kept.at("token").as_string()));
  const Headers lostPhone = open(std::string(lost.at("token").as_string()));
  // Shows that the session worked before the revocation; otherwise the 401 further down would
  // prove nothing.
  ASSERT_EQ(200, as(lostPhone, "GET", "/api/me").status);

  Reply list = call("GET", fmt::format("/api/gate-passes?event_id={}", eventId));
  ASSERT_EQ(200, list.status) << list.body;
  auto passes = bj::parse(list.body).as_array();
  ASSERT_EQ(2u, passes.size());
  for (const auto& p : passes) {
    // The kept phone has only opened its pass and sent nothing since, so opening alone must
    // already set last_seen_at.
    EXPECT_TRUE(p.as_object().contains("last_seen_at")) << "opened passes were seen";
    EXPECT_FALSE(p.as_object().contains("token")) << "the secret is shown once";
  }

  const std::int64_t lostId = lost.at("id").as_int64();
  Reply revoke = call("DELETE", fmt::format("/api/gate-passes/{}", lostId));
  EXPECT_EQ(200, revoke.status) << revoke.body;
  EXPECT_EQ(401, as(lostPhone, "GET", "/api/me").status) << "its session ended";
  EXPECT_EQ(200, as(keptPhone, "GET", "/api/me").status) << "the other one goes on";
  // Revoking must end the running session and also stop the same token from opening a new one.
  Reply reopen = anonymous("POST", "/api/gate-passes/open",
                           bj::serialize(bj::object{{"token", lost.at("token")}}));
  EXPECT_EQ(404, reopen.status) << reopen.body;
  EXPECT_EQ(404, call("DELETE", "/api/gate-passes/999999").status);
  // Without an event_id the list still answers, and the revoked pass has dropped out, leaving 1 of
  // 2.
  list = call("GET", "/api/gate-passes");
  EXPECT_EQ(1u, bj::parse(list.body).as_array().size()) << list.body;

  // Signing out ends that phone's session only.
  Reply out = as(keptPhone, "POST", "/api/logout");
  EXPECT_EQ(200, out.status);
  EXPECT_EQ(401, as(keptPhone, "GET", "/api/me").status);
  EXPECT_EQ(200, call("GET", "/api/me").status) << "the organiser stays signed in";
}

TEST_P(GatePassApi, PassesAreRefusedWhenBadAndExpireWithTheirTime) {
  const std::int64_t eventId = createEvent();
  struct Case {
    std::string body;
    int status;
  };
  // An unknown event is 404, the rest are 400: no event, an expiry already past, one too far
  // ahead, one that is not a time, and a label with a NUL character, which PostgreSQL text cannot
  // hold.
  const Case bad[] = {
      {R"({"event_id":999999})", 404},
      {R"({"label":"x"})", 400},
      {fmt::format(R"({{"event_id":{},"expires_at":"2001-01-01T00:00:00Z"}})", eventId), 400},
      {fmt::format(R"({{"event_id":{},"expires_at":"2999-01-01T00:00:00Z"}})", eventId), 400},
      {fmt::format(R"({{"event_id":{},"expires_at":"tomorrow"}})", eventId), 400},
      {fmt::format(R"({{"event_id":{},"label":"a\u0000b"}})", eventId), 400},
  };
  for (const auto& c : bad) {
    Reply r = call("POST", "/api/gate-passes", c.body);
    EXPECT_EQ(c.status, r.status) << c.body << ": " << r.body;
  }
  // By default a pass lasts until the end of the day, at most a day from now.
  auto pass = issue(eventId);
  auto until = parseRFC3339(pass.at("expires_at").as_string());
  ASSERT_TRUE(until);
  EXPECT_GT(*until, nowUtc());
  EXPECT_LE(*until - nowUtc(), std::chrono::hours(24));

  const Headers phone = open(std::string(pass.at("token").as_string()));
  // The update has no WHERE clause, so exactly 1 changed row also shows that none of the refused
  // bodies left a pass behind. A database error becomes 0 and stops the test. The phone signed in
  // before this point, so its session has to end by the pass's new expiry.
  ASSERT_EQ(1, db().exec(ctx_, "UPDATE gate_passes SET expires_at = ?",
                         {nowUtc() - std::chrono::seconds(1)})
                   .value_or(0));
  EXPECT_EQ(401, as(phone, "GET", "/api/me").status) << "an expired pass ends its sessions";
  // An expired token, one of the wrong length and one of the right length that was not issued get
  // the same answer, so the reply does not tell whether a pass ever existed.
  for (std::string token : {std::string(pass.at("token").as_string()), std::string("x"),
                            std::string(64, '0')}) {
    Reply r = anonymous("POST", "/api/gate-passes/open", bj::serialize(bj::object{{"token", token}}));
    EXPECT_EQ(404, r.status) << token;
    EXPECT_EQ("not found: gate pass not found or no longer valid", errorOf(r));
  }
}

// Runs each case above once per engine; online() then decides which route table the 403 test walks
// through.
EVENKO_ON_BOTH_ENGINES(GatePassApi);

}  // namespace
}  // namespace evenko::testing
