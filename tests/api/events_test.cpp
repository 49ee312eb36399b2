// Event management over real HTTP against the application as NewApp assembles it, on both
// an offline instance (SQLite) and an online one (PostgreSQL from EVENKO_TEST_PG_DSN):
// creation, change and activation, the list with its filters, deletion, the active event
// and the statistics of one event.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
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
namespace bj = boost::json;

// The zero time as the API writes it in JSON. Tests compare it with created_at and updated_at in a
// creation reply, and with starts_at when the body gave none.
const std::string kZero = "0001-01-01T00:00:00Z";

// One database per test and the application started over it, signed in as the admin.
class EventsApi : public SignedInAppTest {
 protected:
  // Creates an event through the API and returns its id.
  std::int64_t create(const bj::object& body) {
    // EXPECT is used because ASSERT needs a function returning void. If creation is refused, the
    // status mismatch is recorded first, then at("id") throws on the error object, so no made-up
    // id reaches the calling test.
    Reply r = call("POST", "/api/events", bj::serialize(body));
    EXPECT_EQ(201, r.status) << r.body;
    return bj::parse(r.body).as_object().at("id").as_int64();
  }

  // Writes through the repository instead of HTTP, so a test can fill an event without going
  // through a registration route. The repository puts the new row's id into p, which is why p.ID
  // can be returned afterwards.
  std::int64_t addParticipant(std::int64_t eventId, const std::string& email) {
    storage::Participant p;
    p.FirstName = "First";
    p.LastName = "Last";
    p.Email = email;
    p.Sex = "f";
    p.SourceInstance = "local";
    auto st = repo().CreateEventParticipant(ctx_, eventId, p);
    EXPECT_TRUE(st) << st.error().text();
    return p.ID;
  }

  // Sent through request() without the session, so each use also shows that the list is readable
  // by someone not signed in. The query must bring its own question mark and be percent-encoded
  // already, since it is appended to the path as it stands.
  bj::array list(const std::string& query = "") {
    Reply r = request(port_, "GET", "/api/events" + query);
    EXPECT_EQ(200, r.status) << r.body;
    return bj::parse(r.body).as_array();
  }
};

// The body mixes fields the server takes over, one it overrides and one it does not know.
// Registration is submitted as false yet must come back true, participants_count 9 is echoed
// although nobody registered, and the unknown key does not cause a refusal.
TEST_P(EventsApi, CreateOpensRegistrationAndEchoesTheSubmission) {
  Reply r = call("POST", "/api/events",
                 "{\"name\":\"Fair <&>\",\"description\":\"d\",\"starts_at\":"
                 "\"2025-06-01T10:30:00.250Z\",\"series\":\"S\",\"is_active\":true,"
                 "\"registration_enabled\":false,\"participants_count\":9,\"unknown\":1}");
  ASSERT_EQ(201, r.status) << r.body;
  EXPECT_EQ("application/json", r.header("Content-Type"));
  auto body = bj::parse(r.body).as_object();
  const std::int64_t id = body.at("id").as_int64();
  EXPECT_GT(id, 0);
  EXPECT_EQ(fmt::format("{{\"id\":{},\"name\":\"Fair \\u003c\\u0026\\u003e\",\"description\":\"d\","
                        "\"starts_at\":\"2025-06-01T10:30:00.25Z\",\"series\":\"S\","
                        "\"is_active\":true,\"registration_enabled\":true,"
                        "\"participants_count\":9,\"created_at\":\"{}\",\"updated_at\":\"{}\"}}\n",
                        id, kZero, kZero),
            r.body);

  // Reads the row past the API: the reply alone could claim that registration is open while the
  // database holds the submitted false.
  auto stored = repo().GetEvent(ctx_, id);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->RegistrationEnabled);
  EXPECT_TRUE(stored->IsActive);
  EXPECT_EQ("2025-06-01T10:30:00.25Z", formatRFC3339(stored->StartsAt));

  // The creation reply carried zero timestamps because it echoes the submission; the list reads
  // the row, so its created_at must differ from zero.
  auto listed = list();
  ASSERT_EQ(1u, listed.size());
  EXPECT_NE(kZero, std::string(listed[0].as_object().at("created_at").as_string()))
      << "the list shows the database's time";
}

TEST_P(EventsApi, CreateWithNothingStoresEmptyValuesAndTheZeroStart) {
  // A JSON null is accepted like an object without keys. Both events are stored in the same
  // database, which works because neither is active: a second active one would be answered 409.
  for (const char* body : {"{}", "null"}) {
    Reply r = call("POST", "/api/events", body);
    ASSERT_EQ(201, r.status) << body << ": " << r.body;
    auto o = bj::parse(r.body).as_object();
    auto stored = repo().GetEvent(ctx_, o.at("id").as_int64());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ("", stored->Name) << body;
    EXPECT_TRUE(isZero(stored->StartsAt)) << body;
    EXPECT_TRUE(stored->RegistrationEnabled) << body;
    EXPECT_FALSE(stored->IsActive) << body;
  }
}

TEST_P(EventsApi, MalformedEventBodiesAreRefusedAndStoreNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // the start of the error text
  };
  // The bodies fail at different stages: broken JSON, a wrong top-level type, a wrong field type,
  // and times that are strings but not RFC 3339. A date with a space instead of T, a time without
  // a zone and a bare number are all refused, and created_at is checked too although clients have
  // no need to send it.
  const std::vector<Case> cases = {
      {"empty body", "", ""},
      {"not JSON", "name=x", ""},
      {"truncated", "{\"name\":\"x\"", ""},
      {"array", "[]", ""},
      {"name not a string", "{\"name\":5}", ""},
      {"flag not a boolean", "{\"is_active\":\"yes\"}", ""},
      {"id not a number", "{\"id\":\"7\"}", ""},
      {"start not RFC 3339", "{\"starts_at\":\"2025-06-01 10:00\"}",
       "validation error: parsing time \"2025-06-01 10:00\""},
      {"start without zone", "{\"starts_at\":\"2025-06-01T10:00:00\"}", "validation error: "},
      {"start a number", "{\"starts_at\":1717236000}", "validation error: "},
      {"creation time not RFC 3339", "{\"created_at\":\"yesterday\"}", "validation error: "},
  };
  for (const auto& c : cases) {
    // Each body goes through both methods, because creation and update must refuse the same input
    // in the same way.
    for (const char* method : {"POST", "PUT"}) {
      Reply r = call(method, "/api/events", c.body);
      // Offline there is no PUT route, so the answer is 405 whatever the body holds. The
      // string_view matters: comparing the plain const char* with a literal would compare
      // addresses, not text.
      if (!online() && std::string_view(method) == "PUT") {
        EXPECT_EQ(405, r.status) << c.name;
        continue;
      }
      EXPECT_EQ(400, r.status) << method << " " << c.name << ": " << r.body;
      EXPECT_TRUE(errorOf(r).starts_with(c.error)) << method << " " << c.name << ": " << r.body;
    }
  }
  // One check after all the cases is enough, since a single stored event from any of them would
  // make the list non-empty.
  EXPECT_TRUE(list().empty());
}

// Creation does not take the active flag away from another event; it answers 409 and leaves the
// switch to an update. The first event must still be the active one, and the list size of 1 shows
// that the refused event was not stored as an inactive one either.
TEST_P(EventsApi, ASecondActiveEventCannotBeCreated) {
  const std::int64_t first = create({{"name", "first"}, {"is_active", true}});
  Reply r = call("POST", "/api/events", "{\"name\":\"second\",\"is_active\":true}");
  EXPECT_EQ(409, r.status) << r.body;
  EXPECT_EQ("{\"error\":\"another event is active: activate this one through editing\"}\n",
            r.body);
  Reply active = request(port_, "GET", "/api/events/active");
  ASSERT_EQ(200, active.status) << active.body;
  EXPECT_EQ(first, bj::parse(active.body).as_object().at("id").as_int64());
  EXPECT_EQ(1u, list().size());
}

TEST_P(EventsApi, ActiveEventIsNotFoundUntilOneIsActivated) {
  Reply none = request(port_, "GET", "/api/events/active");
  EXPECT_EQ(404, none.status);
  EXPECT_EQ("{\"error\":\"get active event: not found\"}\n", none.body);

  const std::int64_t a = create({{"name", "A"}, {"is_active", true}});
  addParticipant(a, "one@example.org");
  Reply active = request(port_, "GET", "/api/events/active");
  ASSERT_EQ(200, active.status) << active.body;
  auto o = bj::parse(active.body).as_object();
  EXPECT_EQ(a, o.at("id").as_int64());
  // One participant was added just above, yet this route reports 0: it does not count
  // registrations, unlike the list, which does.
  EXPECT_EQ(0, o.at("participants_count").as_int64());
}

// An update replaces the whole event and does not merge. The event starts with its fields filled
// in and the request then sends only id and name, so whatever was left out must end up empty, zero
// or false.
TEST_P(EventsApi, UpdateReplacesEveryStoredField) {
  if (!online()) GTEST_SKIP() << "an offline instance has no PUT /api/events";
  const std::int64_t id = create({{"name", "old"},
                                  {"description", "desc"},
                                  {"starts_at", "2025-06-01T10:00:00Z"},
                                  {"series", "S"},
                                  {"is_active", true}});
  addParticipant(id, "one@example.org");
  Reply r = call("PUT", "/api/events", fmt::format("{{\"id\":{},\"name\":\"new\"}}", id));
  ASSERT_EQ(200, r.status) << r.body;
  auto o = bj::parse(r.body).as_object();
  EXPECT_EQ(id, o.at("id").as_int64());
  EXPECT_EQ("new", std::string(o.at("name").as_string()));
  EXPECT_EQ("", std::string(o.at("description").as_string()));
  EXPECT_EQ(kZero, std::string(o.at("starts_at").as_string()));
  EXPECT_EQ("", std::string(o.at("series").as_string()));
  EXPECT_FALSE(o.at("is_active").as_bool());
  EXPECT_FALSE(o.at("registration_enabled").as_bool()) << "leaving the key out closes registration";
  EXPECT_EQ(0, o.at("participants_count").as_int64()) << "not counted on read-back";
  EXPECT_NE(kZero, std::string(o.at("created_at").as_string())) << "the database's timestamps";
  EXPECT_NE(kZero, std::string(o.at("updated_at").as_string()));

  auto stored = repo().GetEvent(ctx_, id);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ("new", stored->Name);
  EXPECT_FALSE(stored->RegistrationEnabled);
  // Leaving out is_active also switched the event off, so there is no active event any more and
  // the route answers 404 as it did before the first activation.
  EXPECT_EQ(404, request(port_, "GET", "/api/events/active").status);
}

TEST_P(EventsApi, ActivatingOneEventDeactivatesTheOthers) {
  if (!online()) GTEST_SKIP() << "an offline instance has no PUT /api/events";
  const std::int64_t a = create({{"name", "A"}, {"is_active", true}});
  const std::int64_t b = create({{"name", "B"}});
  const std::int64_t c = create({{"name", "C"}});
  // Event A is active from its creation, so the first round takes the flag from A, the second from
  // B and the third from C. Choosing B twice shows that an event which lost the flag can get it
  // back.
  for (std::int64_t chosen : {b, c, b}) {
    Reply r = call("PUT", "/api/events",
                   fmt::format("{{\"id\":{},\"name\":\"N{}\",\"is_active\":true,"
                               "\"registration_enabled\":true}}",
                               chosen, chosen));
    ASSERT_EQ(200, r.status) << r.body;
    Reply active = request(port_, "GET", "/api/events/active");
    ASSERT_EQ(200, active.status) << active.body;
    EXPECT_EQ(chosen, bj::parse(active.body).as_object().at("id").as_int64());
    int activeCount = 0;
    // The active route returns a single event and could hide a second one, so the flags are
    // counted over the whole list as well.
    for (const auto& e : list()) {
      if (e.as_object().at("is_active").as_bool()) {
        ++activeCount;
        EXPECT_EQ(chosen, e.as_object().at("id").as_int64());
      }
    }
    EXPECT_EQ(1, activeCount) << "after activating " << chosen;
  }
  (void)a;
}

// Two organisers (or two replicas) activate different events at the same moment: both are
// answered 200 and one event is active afterwards, round after round.
TEST_P(EventsApi, ActivationsAtTheSameMomentLeaveExactlyOneActive) {
  if (!online()) GTEST_SKIP() << "an offline instance has no PUT /api/events";
  const std::int64_t ids[] = {create({{"name", "A"}}), create({{"name", "B"}})};
  // A collision may not happen in a single attempt, hence the repetition. From the second round
  // on, one of the two events is already active, so the requests also compete with an existing
  // holder of the flag.
  for (int round = 0; round < 20; ++round) {
    // Two clients send at once to the same port, and i picks both the event and its new name. The
    // session is passed by hand because the requests go through the given Client and not through
    // call().
    const auto replies = atOnce(
        2, [this](int) { return port_; },
        [&](Client& client, int i) {
          return client.send(
              "PUT", "/api/events",
              fmt::format(R"({{"id":{},"name":"E{}","is_active":true}})", ids[i], i), session_);
        });
    for (const Reply& r : replies) ASSERT_EQ(200, r.status) << "round " << round << ": " << r.body;
    // Counts rows in the database itself, so two active events cannot be hidden by a route that
    // shows only one.
    EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM events WHERE is_active")) << "round " << round;
  }
}

TEST_P(EventsApi, UpdateRefusals) {
  if (!online()) GTEST_SKIP() << "an offline instance has no PUT /api/events";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  // A missing id, a zero id and a null body all count as no id and give 400. Any other number is
  // looked up, even a negative one, so 42 and -3 give 404 on the empty database.
  const std::vector<Case> cases = {
      {"no id", "{\"name\":\"x\"}", 400,
       "{\"error\":\"validation error: event ID is required\"}\n"},
      {"id zero", "{\"id\":0,\"name\":\"x\"}", 400,
       "{\"error\":\"validation error: event ID is required\"}\n"},
      {"null body", "null", 400, "{\"error\":\"validation error: event ID is required\"}\n"},
      {"missing event", "{\"id\":42,\"name\":\"x\"}", 404,
       "{\"error\":\"get event 42: not found\"}\n"},
      {"negative id", "{\"id\":-3}", 404, "{\"error\":\"get event -3: not found\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = call("PUT", "/api/events", c.body);
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(c.reply, r.body) << c.name;
  }
  // An update for an unknown id must not create the event.
  EXPECT_TRUE(list().empty());
}

// The counterpart of the online update tests: the path exists for other methods, so the answer is
// 405 and not 404, and the stored name stays A.
TEST_P(EventsApi, OfflineInstancesHaveNoUpdateRoute) {
  if (online()) GTEST_SKIP() << "an online instance has PUT /api/events";
  const std::int64_t id = create({{"name", "A"}});
  Reply r = call("PUT", "/api/events", fmt::format("{{\"id\":{},\"name\":\"B\"}}", id));
  EXPECT_EQ(405, r.status);
  EXPECT_EQ("A", repo().GetEvent(ctx_, id)->Name);
}

TEST_P(EventsApi, ListFiltersAndSorts) {
  // The start dates run Beta (January), Gamma (February), Alpha (March). That differs from both
  // the order of creation and the order of names, so a list sorted by the wrong key gives a
  // different sequence.
  create({{"name", "Alpha"}, {"series", "S1"}, {"starts_at", "2025-03-01T00:00:00Z"}});
  create({{"name", "Beta"}, {"series", "S2"}, {"starts_at", "2025-01-01T00:00:00Z"}});
  create({{"name", "Gamma"}, {"series", "S1"}, {"starts_at", "2025-02-01T00:00:00Z"}});
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // By default the list is sorted by start time, latest first. Only the exact word false turns the
  // order round; False and 0 leave it descending. An unknown sort_by falls back to the start time,
  // series must match, and search finds a part of the name, as amm does in Gamma.
  const std::vector<Case> cases = {
      {"", {"Alpha", "Gamma", "Beta"}},
      {"?sort_desc=false", {"Beta", "Gamma", "Alpha"}},
      {"?sort_desc=False", {"Alpha", "Gamma", "Beta"}},
      {"?sort_desc=0", {"Alpha", "Gamma", "Beta"}},
      {"?sort_desc=", {"Alpha", "Gamma", "Beta"}},
      {"?sort_by=name&sort_desc=false", {"Alpha", "Beta", "Gamma"}},
      {"?sort_by=name", {"Gamma", "Beta", "Alpha"}},
      {"?sort_by=series&series=S2", {"Beta"}},
      {"?sort_by=nonsense&sort_desc=false", {"Beta", "Gamma", "Alpha"}},
      {"?series=S1&sort_desc=false", {"Gamma", "Alpha"}},
      {"?series=&sort_desc=false", {"Beta", "Gamma", "Alpha"}},
      {"?search=amm", {"Gamma"}},
      {"?search=&series=S2", {"Beta"}},
      {"?series=S3", {}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors checks the selection and the order together.
    std::vector<std::string> names;
    for (const auto& e : list(c.query)) names.emplace_back(e.as_object().at("name").as_string());
    EXPECT_EQ(c.names, names) << c.query;
  }
}

TEST_P(EventsApi, ListCountsParticipantsAndIsAnEmptyArrayWithoutEvents) {
  // Asked before anything is created: without events the body must be an empty JSON array and not
  // null, so a client can loop over it without a special case.
  Reply empty = request(port_, "GET", "/api/events");
  EXPECT_EQ(200, empty.status);
  EXPECT_EQ("[]\n", empty.body);

  const std::int64_t a = create({{"name", "A"}});
  const std::int64_t b = create({{"name", "B"}});
  addParticipant(a, "one@example.org");
  addParticipant(a, "two@example.org");
  for (const auto& e : list()) {
    const auto& o = e.as_object();
    // Event A has two participants and B none, so a count taken over all events, or one that drops
    // events without participants, would not pass.
    EXPECT_EQ(o.at("id").as_int64() == a ? 2 : 0, o.at("participants_count").as_int64());
  }
  (void)b;
}

TEST_P(EventsApi, Delete) {
  const std::int64_t keep = create({{"name", "keep"}});
  const std::int64_t gone = create({{"name", "gone"}});
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The id is decoded from the query before it is parsed. A bare plus becomes a space, so +1 is
  // refused as " 1", while %2B becomes a real plus sign and is accepted in front of a number.
  // 9223372036854775808 is one above the largest signed 64-bit value and gets its own message.
  // Deleting an id that does not exist is answered 200 like a real deletion.
  const std::vector<Case> cases = {
      {"", 400, "{\"error\":\"validation error: parsing \\\"\\\": invalid syntax\"}\n"},
      {"?id=", 400, "{\"error\":\"validation error: parsing \\\"\\\": invalid syntax\"}\n"},
      {"?id=abc", 400, "{\"error\":\"validation error: parsing \\\"abc\\\": invalid syntax\"}\n"},
      {"?id=1.0", 400, "{\"error\":\"validation error: parsing \\\"1.0\\\": invalid syntax\"}\n"},
      {"?id=-", 400, "{\"error\":\"validation error: parsing \\\"-\\\": invalid syntax\"}\n"},
      {"?id=%2B-1", 400, "{\"error\":\"validation error: parsing \\\"+-1\\\": invalid syntax\"}\n"},
      {"?id=+1", 400, "{\"error\":\"validation error: parsing \\\" 1\\\": invalid syntax\"}\n"},
      {"?id=9223372036854775808", 400,
       "{\"error\":\"validation error: parsing \\\"9223372036854775808\\\": value out of "
       "range\"}\n"},
      {"?id=987654", 200, ""},
      {fmt::format("?id=%2B{}", gone), 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = call("DELETE", "/api/events" + c.query);
    EXPECT_EQ(c.status, r.status) << c.query;
    EXPECT_EQ(c.body, r.body) << c.query;
  }
  auto listed = list();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(keep, listed[0].as_object().at("id").as_int64());
  // The event deleted through the signed form of its id can no longer be read, while the other one
  // is untouched.
  EXPECT_FALSE(repo().GetEvent(ctx_, gone));
}

TEST_P(EventsApi, StatsCountLiveRegistrationsAndTruncateTheRate) {
  const std::int64_t half =
      create({{"name", "Half"}, {"description", "a & b"}, {"starts_at", "2025-06-01T10:00:00Z"}});
  const std::int64_t twoThirds = create({{"name", "Two thirds"}});
  const std::int64_t empty = create({{"name", "Empty"}});

  std::vector<std::int64_t> h = {addParticipant(half, "a@example.org"),
                                 addParticipant(half, "b@example.org"),
                                 addParticipant(half, "c@example.org")};
  // Half had three registrations. One is deleted and must vanish from the total, one is marked as
  // visited and one stays as it is: 1 of 2 gives 50. Had the deleted one still counted, the rate
  // would be 33.
  ASSERT_TRUE(repo().DeleteParticipantsBatch(ctx_, {h[0]}));
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx_, h[1], half));
  std::vector<std::int64_t> t = {addParticipant(twoThirds, "a@example.org"),
                                 addParticipant(twoThirds, "b@example.org"),
                                 addParticipant(twoThirds, "c@example.org")};
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx_, t[0], twoThirds));
  // Two of three visited is 66.67 percent, which must be reported as 66: the rate is cut off and
  // not rounded to 67. The event without participants must give 0 instead of failing on a division
  // by zero.
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx_, t[2], twoThirds));

  struct Case {
    std::int64_t id;
    std::string body;
  };
  const std::vector<Case> cases = {
      {half,
       "{\"event_name\":\"Half\",\"event_description\":\"a \\u0026 b\",\"starts_at\":"
       "\"2025-06-01T10:00:00Z\",\"total_participants\":2,\"visited_count\":1,"
       "\"visit_rate\":50}\n"},
      {twoThirds,
       "{\"event_name\":\"Two thirds\",\"event_description\":\"\",\"starts_at\":"
       "\"0001-01-01T00:00:00Z\",\"total_participants\":3,\"visited_count\":2,"
       "\"visit_rate\":66}\n"},
      {empty,
       "{\"event_name\":\"Empty\",\"event_description\":\"\",\"starts_at\":"
       "\"0001-01-01T00:00:00Z\",\"total_participants\":0,\"visited_count\":0,"
       "\"visit_rate\":0}\n"},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", fmt::format("/api/events/{}/stats", c.id));
    EXPECT_EQ(200, r.status) << c.id;
    EXPECT_EQ(c.body, r.body) << c.id;
  }
}

TEST_P(EventsApi, StatsRefusals) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Text, digits followed by a letter, and a number too large for 64 bits are all refused with 400
  // before any lookup. Only 42 is a usable id, and it gives 404 because no event exists.
  const std::vector<Case> cases = {
      {"/api/events/abc/stats", 400, "{\"error\":\"validation error\"}\n"},
      {"/api/events/1x/stats", 400, "{\"error\":\"validation error\"}\n"},
      {"/api/events/99999999999999999999/stats", 400, "{\"error\":\"validation error\"}\n"},
      {"/api/events/42/stats", 404, "{\"error\":\"get event 42: not found\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = call("GET", c.path);
    EXPECT_EQ(c.status, r.status) << c.path;
    EXPECT_EQ(c.body, r.body) << c.path;
  }
}

TEST_P(EventsApi, ChangesNeedASession) {
  // No event exists here. With a session the deletion would be answered 200 and the statistics
  // 404, so 401 on these routes shows that the session is checked before the id is looked at.
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/events"}, {"DELETE", "/api/events?id=1"}, {"GET", "/api/events/1/stats"}};
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(401, request(port_, method, path, "{\"name\":\"x\"}").status) << method << path;
  }
  EXPECT_TRUE(list().empty());
}

// Instantiates the suite for both engines; the TEST_P cases above run only through such an
// instantiation.
EVENKO_ON_BOTH_ENGINES(EventsApi);

}  // namespace
}  // namespace evenko::testing
