// The prize draw over real HTTP on both engines: draw, confirm, skip, winners and the
// pool's size, with their refusals.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "ws_screen.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// The helpers take a visitor through the steps of a draw over HTTP: registration, an optional
// check-in by barcode, then confirmation or skipping. The count of eligible visitors shows after
// each step whether the visitor is in the pool.
class DrawApi : public SignedInAppTest {
 protected:
  // Registers and checks in a visitor; returns the participant id.
  std::int64_t visitor(std::int64_t eventId, const std::string& email, bool checkIn = true) {
    Reply r = call("POST", "/api/register-participant-manual",
                   bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"},
                                            {"last_name", "Lee"}, {"email", email},
                                            {"age", 30}, {"sex", "female"}}));
    EXPECT_EQ(201, r.status) << r.body;
    auto body = object(r);
    if (checkIn) {
      // The check-in scans the code that the registration has just returned; this step is what
      // puts the visitor into the pool.
      Reply scan = call("POST", "/api/scan-barcode",
                        bj::serialize(bj::object{{"barcode", body.at("code")}, {"event_id", eventId}}));
      EXPECT_EQ(200, scan.status) << scan.body;
    }
    return body.at("participant_id").as_int64();
  }

  Reply pick(const std::string& path, std::int64_t eventId, std::int64_t participantId) {
    // Confirming and skipping take the same body, so the path alone decides which one happens.
    return call("POST", path,
                bj::serialize(bj::object{{"event_id", eventId}, {"participant_id", participantId}}));
  }

  std::int64_t eligible(std::int64_t eventId) {
    Reply r = call("GET", fmt::format("/api/events/{}/eligible", eventId));
    EXPECT_EQ(200, r.status) << r.body;
    return object(r).at("count").as_int64();
  }
};

TEST_P(DrawApi, DrawConfirmAndSkipMoveVisitorsOutOfThePool) {
  const auto eventId = createEvent();
  const auto ann = visitor(eventId, "ann@example.org");
  visitor(eventId, "absent@example.org", false);  // never checked in: not in the pool
  EXPECT_EQ(1, eligible(eventId));

  // Drawing by itself does not take anyone out of the pool: the only eligible visitor comes up
  // each time until confirmed or skipped.
  for (int i = 0; i < 3; ++i) {
    Reply drawn = call("POST", fmt::format("/api/events/{}/draw", eventId));
    ASSERT_EQ(200, drawn.status) << drawn.body;
    auto p = object(drawn);
    EXPECT_EQ(ann, p.at("id").as_int64());
    EXPECT_FALSE(p.contains("code"));
    EXPECT_FALSE(p.contains("deleted_at"));
    // The answer carries the zero date here, not the moment of registration.
    EXPECT_EQ("0001-01-01T00:00:00Z", p.at("created_at").as_string());
  }
  // An empty limit is treated as not given, and the accepted range is 1 to 10000 with both ends
  // tested. Ann is still unconfirmed, so the accepted requests have someone to draw.
  const std::pair<std::string, int> limits[] = {
      {"?limit=", 200}, {"?limit=10000", 200}, {"?limit=0", 400}, {"?limit=10001", 400}, {"?limit=x", 400}};
  for (const auto& [query, status] : limits) {
    Reply r = call("POST", fmt::format("/api/events/{}/draw{}", eventId, query));
    EXPECT_EQ(status, r.status) << query << ": " << r.body;
    if (status == 400) {
      EXPECT_EQ("validation error", errorOf(r));
    }
  }

  Reply saved = pick("/api/winners", eventId, ann);
  ASSERT_EQ(200, saved.status) << saved.body;
  EXPECT_EQ("{\"message\":\"Winner saved successfully\"}\n", saved.body);
  EXPECT_EQ(0, eligible(eventId));
  Reply winners = call("GET", fmt::format("/api/events/{}/winners", eventId));
  ASSERT_EQ(200, winners.status);
  auto list = bj::parse(winners.body).as_array();
  ASSERT_EQ(1u, list.size());

  // An empty pool answers 500 with its own message, and an event that does not exist gives the
  // same message.
  Reply none = call("POST", fmt::format("/api/events/{}/draw", eventId));
  EXPECT_EQ(500, none.status);
  EXPECT_EQ("no eligible participants", errorOf(none));
  EXPECT_EQ("no eligible participants", errorOf(call("POST", "/api/events/987654/draw")));

  Reply again = pick("/api/winners", eventId, ann);
  EXPECT_EQ(500, again.status);
  EXPECT_EQ("participant already won", errorOf(again));
  // A confirmed winner cannot be skipped afterwards, although the reverse order is allowed below.
  EXPECT_EQ("participant already won", errorOf(pick("/api/winners/skip", eventId, ann)));

  // Ann has already won, so Bob is the only one in the pool and skipping him brings the count back
  // to zero.
  const auto bob = visitor(eventId, "bob@example.org");
  Reply skipped = pick("/api/winners/skip", eventId, bob);
  ASSERT_EQ(200, skipped.status) << skipped.body;
  EXPECT_EQ("{\"message\":\"Participant skipped successfully\"}\n", skipped.body);
  EXPECT_EQ(0, eligible(eventId));
  EXPECT_EQ("participant already excluded", errorOf(pick("/api/winners/skip", eventId, bob)));
  // A skipped visitor can still be confirmed; the newest winner is listed first.
  ASSERT_EQ(200, pick("/api/winners", eventId, bob).status);
  list = bj::parse(call("GET", fmt::format("/api/events/{}/winners", eventId)).body).as_array();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("bob@example.org", list[0].as_object().at("email").as_string());

  // A participant of another event is stored as given.
  const auto other = createEvent();
  // Ann is not registered for this event and has already won in the other one; a win blocks only
  // its own event.
  EXPECT_EQ(200, pick("/api/winners", other, ann).status);
}

TEST_P(DrawApi, ScreensFollowDrawAndConfirmButNotSkip) {
  const auto eventId = createEvent();
  const auto ann = visitor(eventId, "ann@example.org");
  // The screen joins after Ann's check-in and before the draw, so the draw is the first message
  // the test expects.
  Screen screen(port_, session_);
  ASSERT_TRUE(screen.connected()) << screen.error().message();

  Reply drawn = call("POST", fmt::format("/api/events/{}/draw", eventId));
  ASSERT_EQ(200, drawn.status) << drawn.body;
  // The message was queued before the answer was written.
  auto message = screen.read();
  ASSERT_TRUE(message);
  auto draw = bj::parse(*message).as_object();
  EXPECT_EQ("new_draw", draw.at("type").as_string());
  const auto& value = draw.at("value").as_object();
  EXPECT_EQ(ann, value.at("participant_id").as_int64());
  EXPECT_EQ("Ann", value.at("first_name").as_string());
  EXPECT_EQ("Lee", value.at("last_name").as_string());
  EXPECT_EQ("ann@example.org", value.at("email").as_string());
  // The code is compared with the stored barcode, since the draw's own HTTP answer does not
  // contain it.
  EXPECT_EQ(repo().ParticipantBarCode(ctx_, ann)->Code, value.at("code").as_string());
  const std::vector<std::string> keys = {"participant_id", "first_name", "last_name", "email", "code"};
  std::vector<std::string> order;
  // Boost.JSON objects keep the order in which keys were inserted, so this checks the order in
  // which they were sent.
  for (const auto& kv : value) order.emplace_back(kv.key());
  EXPECT_EQ(keys, order);

  // A skip sends nothing: the next message the screen sees is the confirmation after it.
  const auto bob = visitor(eventId, "bob@example.org");
  ASSERT_EQ(200, pick("/api/winners/skip", eventId, bob).status);
  ASSERT_EQ(200, pick("/api/winners", eventId, ann).status);
  // The text is compared exactly, without parsing. If no message arrives, the empty fallback fails
  // the comparison. Bob's registration and check-in happened while the screen was connected, so
  // this also shows that they send nothing.
  EXPECT_EQ(fmt::format(R"({{"type":"new_winner","value":{}}})", ann), screen.read().value_or(""));
}

TEST_P(DrawApi, Refusals) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Missing ids, with the JSON itself readable, fail validation; an id sent as a string fails
  // while the JSON is decoded, and an empty body is reported as EOF.
  const std::vector<Case> cases = {
      {"POST", "/api/events/x/draw", "", 400, "validation error"},
      {"GET", "/api/events/x/winners", "", 400, "validation error"},
      {"GET", "/api/events/x/eligible", "", 400, "validation error"},
      {"POST", "/api/winners", "{}", 400, "validation error"},
      {"POST", "/api/winners", "{\"event_id\":1}", 400, "validation error"},
      {"POST", "/api/winners/skip", "{\"participant_id\":1}", 400, "validation error"},
      {"POST", "/api/winners", "{\"event_id\":\"1\",\"participant_id\":1}", 400, "json: "},
      {"POST", "/api/winners/skip", "", 400, "EOF"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(c.status, r.status) << c.path << " " << c.body << ": " << r.body;
    // Only the start of the message is compared, because the decoding error continues with details
    // after "json: ".
    EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.path << " " << c.body << ": " << r.body;
  }
  // Reading an unknown event is not an error: it has no winners and nobody eligible.
  EXPECT_EQ("[]\n", call("GET", "/api/events/12345/winners").body);
  EXPECT_EQ("{\"count\":0}\n", call("GET", "/api/events/12345/eligible").body);
  EXPECT_EQ(401, anonymous("POST", "/api/events/1/draw").status);
}

EVENKO_ON_BOTH_ENGINES(DrawApi);

}  // namespace
}  // namespace evenko::testing
