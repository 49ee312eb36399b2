// Live messages across replicas of the online instance, with real evenko processes over the
// test PostgreSQL server: a screen connected to one replica follows the draws made on
// another, directly and through a round-robin proxy, each message once; a replica whose
// listening connection is cut closes its screens, and a screen connected again follows
// the next draw.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "replica_set.hpp"
#include "storage/db.hpp"
#include "storage/pg_pool.hpp"
#include "ws_screen.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// The organiser's side of a draw, against one port (a replica or the proxy).
class Organiser {
 public:
  Organiser(int port, Headers session) : port_(port), session_(std::move(session)) {}

  Reply call(std::string_view method, const std::string& target, std::string body = {}) const {
    return request(port_, method, target, std::move(body), session_);
  }

  std::int64_t createEvent() const {
    Reply r = call("POST", "/api/events", bj::serialize(bj::object{{"name", "Fair"}}));
    EXPECT_EQ(201, r.status) << r.body;
    return r.status == 201 ? bj::parse(r.body).at("id").as_int64() : 0;
  }

  // A visitor registered and checked in: in the draw's pool.
  std::int64_t visitor(std::int64_t eventId, const std::string& email) const {
    Reply r = call("POST", "/api/register-participant-manual",
                   bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"},
                                            {"last_name", "Lee"}, {"email", email},
                                            {"age", 30}, {"sex", "female"}}));
    EXPECT_EQ(201, r.status) << r.body;
    if (r.status != 201) return 0;
    auto body = bj::parse(r.body).as_object();
    Reply scan = call("POST", "/api/scan-barcode",
                      bj::serialize(bj::object{{"barcode", body.at("code")}, {"event_id", eventId}}));
    EXPECT_EQ(200, scan.status) << scan.body;
    return body.at("participant_id").as_int64();
  }

  void draw(std::int64_t eventId) const {
    Reply r = call("POST", fmt::format("/api/events/{}/draw", eventId));
    EXPECT_EQ(200, r.status) << r.body;
  }

  void confirm(std::int64_t eventId, std::int64_t participantId) const {
    Reply r = call("POST", "/api/winners",
                   bj::serialize(bj::object{{"event_id", eventId}, {"participant_id", participantId}}));
    EXPECT_EQ(200, r.status) << r.body;
  }

 private:
  int port_;
  Headers session_;
};

// The screen's next message is the draw of `participantId`.
void expectDrawn(Screen& screen, std::int64_t participantId) {
  auto got = screen.messages(1);
  ASSERT_EQ(1u, got.size()) << screen.error().message();
  auto msg = bj::parse(got[0]).as_object();
  EXPECT_EQ("new_draw", msg.at("type").as_string()) << got[0];
  EXPECT_EQ(participantId, msg.at("value").at("participant_id").as_int64()) << got[0];
}

void expectWinner(Screen& screen, std::int64_t participantId) {
  auto got = screen.messages(1);
  ASSERT_EQ(1u, got.size()) << screen.error().message();
  EXPECT_EQ(fmt::format(R"({{"type":"new_winner","value":{}}})", participantId), got[0]);
}

TEST(LiveReplicas, ScreensOnEveryReplicaFollowADrawMadeOnAnother) {
  if (!ReplicaSet::enabled()) GTEST_SKIP() << "no PostgreSQL test server";
  struct Case {
    const char* name;
    bool proxy;
  };
  // Directly: the organiser on replica 0, the screens on replica 1. Through the proxy, which
  // hands each new connection to the next replica: the two screens sit on different
  // replicas, and the organiser's requests land on either.
  for (const Case& c : {Case{"direct", false}, Case{"proxy", true}}) {
    SCOPED_TRACE(c.name);
    ReplicaSet set(ReplicaSetOptions{.replicas = 2, .proxy = c.proxy});
    ASSERT_TRUE(set.ready()) << set.why();
    const int organiserPort = c.proxy ? set.proxyPort() : set.port(0);
    const int screenPort = c.proxy ? set.proxyPort() : set.port(1);
    const Headers session = set.signIn(organiserPort);
    Organiser organiser(organiserPort, session);
    const auto eventId = organiser.createEvent();
    const auto ann = organiser.visitor(eventId, "ann@example.org");

    std::vector<std::unique_ptr<Screen>> screens;
    for (int i = 0; i < 2; ++i) {
      screens.push_back(std::make_unique<Screen>(screenPort, session));
      ASSERT_TRUE(screens.back()->connected()) << screens.back()->error().message();
    }
    organiser.draw(eventId);
    organiser.confirm(eventId, ann);
    // Each message once, in order: the message after the draw is the confirmation.
    for (auto& screen : screens) {
      expectDrawn(*screen, ann);
      expectWinner(*screen, ann);
    }
  }
}

TEST(LiveReplicas, AReplicaThatStoppedListeningClosesItsScreens) {
  if (!ReplicaSet::enabled()) GTEST_SKIP() << "no PostgreSQL test server";
  ReplicaSet set(ReplicaSetOptions{.replicas = 2});
  ASSERT_TRUE(set.ready()) << set.why();
  const Headers session = set.signIn(set.port(0));
  Organiser organiser(set.port(0), session);
  const auto eventId = organiser.createEvent();
  const auto ann = organiser.visitor(eventId, "ann@example.org");

  Screen before(set.port(1), session);
  ASSERT_TRUE(before.connected()) << before.error().message();
  organiser.draw(eventId);
  expectDrawn(before, ann);  // the screen is registered and served

  // Every replica's listening connection is cut by the server.
  auto db = storage::NewPool(Context::background(), set.dsn(), 1);
  ASSERT_TRUE(db) << db.error().text();
  std::int64_t cut = 0;
  auto q = (*db)->queryOne(Context::background(),
                           "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                           "WHERE query LIKE 'LISTEN%' AND datname = current_database()",
                           {}, [&](const storage::Row& r) -> Status {
                             cut = r.i64(0);
                             return {};
                           });
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(2, cut);
  (*db)->close();

  // Listening again, the replica closes the screens that may have missed messages.
  EXPECT_FALSE(before.read().has_value());
  EXPECT_EQ(boost::beast::websocket::error::closed, before.error()) << before.error().message();
  // The log lines are written before the screens are closed, but may reach the captured
  // output a moment later.
  for (const char* line : {"live listener connection lost", "live listener listening again"}) {
    EXPECT_TRUE(eventually([&] { return set.output(1).find(line) != std::string::npos; }))
        << line << "\n" << set.output(1);
  }

  Screen after(set.port(1), session);
  ASSERT_TRUE(after.connected()) << after.error().message();
  organiser.draw(eventId);
  expectDrawn(after, ann);
}

}  // namespace
}  // namespace evenko::testing
