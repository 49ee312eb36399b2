// Events and participant registrations in the repository, on both engines.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/json.hpp"
#include "storage/repo_fixture.hpp"

namespace evenko::storage_test {
namespace {

using storage::Event;
using storage::EventFilters;
using storage::Participant;
using storage::ParticipantFilters;

// Drives the repository's event and registration methods against a migrated database and checks
// what is stored, listed, counted and refused. Setup goes mostly through the repository's own
// create and delete calls, with plain SQL for rows the helpers do not write, such as winners. The
// listing helpers reduce a result to names or ids in list order, so the tables of cases check
// sorting as well as filtering. Filters are passed by pointer, and null is not the same as a
// default filter: it lists the latest first instead of the earliest.
class RepoEvents : public RepoTest {
 protected:
  // CreateEvent writes the new id into e. Inactive is the default because a second active event is
  // refused.
  std::int64_t addEvent(const std::string& name, SysTime startsAt, const std::string& series = "",
                        bool active = false) {
    Event e;
    e.Name = name;
    e.Description = name + " description";
    e.StartsAt = startsAt;
    e.Series = series;
    e.IsActive = active;
    e.RegistrationEnabled = true;
    auto st = repo().CreateEvent(ctx(), e);
    EXPECT_TRUE(st) << st.error().text();
    return e.ID;
  }
  // The event comes from the argument and is written back into p.EventID. Addresses must differ
  // within one event, compared with their letter case, and a soft-deleted registration still holds
  // its address.
  std::int64_t addParticipant(std::int64_t eventId, const std::string& email) {
    Participant p;
    p.FirstName = "First";
    p.LastName = "Last";
    p.SurName = "Sur";
    p.Email = email;
    p.Phone = "+10000000";
    p.Age = 30;
    p.ChildrenCount = 1;
    p.Sex = "f";
    p.SourceInstance = "local";
    auto st = repo().CreateEventParticipant(ctx(), eventId, p);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(eventId, p.EventID);
    return p.ID;
  }
  // The count must be 1, so the id has to name a live registration; deleting the same one twice
  // fails the test.
  void softDelete(std::int64_t id) {
    auto n = repo().DeleteParticipantsBatch(ctx(), {id});
    ASSERT_TRUE(n && *n == 1);
  }
  std::vector<std::string> names(const EventFilters* f) {
    auto list = repo().Events(ctx(), f);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.Name);
    return out;
  }
  std::vector<std::int64_t> participantIds(const ParticipantFilters* f) {
    auto list = repo().GetParticipants(ctx(), f);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::int64_t> out;
    if (list)
      for (const auto& p : *list) out.push_back(p.ID);
    return out;
  }
  std::int64_t count(const ParticipantFilters* f) {
    auto n = repo().CountParticipants(ctx(), f);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
  // Counts the rows in the table itself, since GetActiveEvent returns a single event and could not
  // show that two are active.
  std::int64_t activeCount() {
    return queryInt("SELECT COUNT(*) FROM events WHERE is_active = TRUE");
  }
};

TEST_P(RepoEvents, EventRoundTripAndMissingRows) {
  Event e;
  e.Name = "Spring fair";
  e.Description = "Stalls and music";
  // The fraction has six digits, the precision PostgreSQL keeps, so the time must come back equal
  // on both engines.
  e.StartsAt = at("2024-04-20T09:30:00.123456Z");
  e.Series = "fairs";
  e.IsActive = true;
  e.RegistrationEnabled = false;
  ASSERT_TRUE(repo().CreateEvent(ctx(), e));
  ASSERT_GT(e.ID, 0);

  // The event is active and the only one, so the lookup by id and the lookup of the active event
  // must return the same row.
  for (auto got : {repo().GetEvent(ctx(), e.ID), repo().GetActiveEvent(ctx())}) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(e.ID, got->ID);
    EXPECT_EQ("Spring fair", got->Name);
    EXPECT_EQ("Stalls and music", got->Description);
    EXPECT_EQ(e.StartsAt, got->StartsAt);
    EXPECT_EQ("fairs", got->Series);
    EXPECT_TRUE(got->IsActive);
    EXPECT_FALSE(got->RegistrationEnabled);
    EXPECT_EQ(0, got->ParticipantsCount);
    EXPECT_FALSE(isZero(got->CreatedAt));
  }

  EXPECT_TRUE(isBareNotFound(repo().GetEvent(ctx(), e.ID + 100)));
  EXPECT_TRUE(isBareNotFound(repo().GetParticipant(ctx(), 12345)));
  EXPECT_TRUE(isBareNotFound(repo().GetParticipantByEmail(ctx(), e.ID, "nobody@example.org")));
  EXPECT_TRUE(isBareNotFound(repo().GetParticipantDetailedInfo(ctx(), 12345)));

  ASSERT_TRUE(repo().DeleteEvent(ctx(), e.ID));
  ASSERT_TRUE(repo().DeleteEvent(ctx(), e.ID)) << "deleting a missing event is not an error";
  EXPECT_TRUE(isBareNotFound(repo().GetEvent(ctx(), e.ID)));
  EXPECT_TRUE(isBareNotFound(repo().GetActiveEvent(ctx())));

  auto empty = repo().Events(ctx(), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ("[]", json::encode(storage::toJson(*empty)));
}

TEST_P(RepoEvents, CurrentDayEvent) {
  EXPECT_TRUE(isBareNotFound(repo().GetCurrentDayEvent(ctx())));
  // Seven days back is outside today in any time zone, so the event must not be found wherever the
  // day is taken to begin.
  addEvent("Last week", nowUtc() - std::chrono::hours(24 * 7));
  EXPECT_TRUE(isBareNotFound(repo().GetCurrentDayEvent(ctx())));
  auto today = addEvent("Today", nowUtc());
  auto got = repo().GetCurrentDayEvent(ctx());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(today, got->ID);
}

// UpdateEvent with IsActive set takes the flag away from the event that held it, whereas
// CreateEvent leaves that event alone and runs into the unique constraint.
TEST_P(RepoEvents, OneActiveEventAtMost) {
  auto a = addEvent("A", at("2024-01-01T10:00:00Z"), "", true);
  auto b = addEvent("B", at("2024-02-01T10:00:00Z"));

  // Creating does not deactivate the others: a second active event is refused.
  Event c;
  c.Name = "C";
  c.IsActive = true;
  EXPECT_TRUE(isWrappedUniqueViolation(repo().CreateEvent(ctx(), c), "insert event"));

  auto eventB = *repo().GetEvent(ctx(), b);
  eventB.IsActive = true;
  eventB.Name = "B renamed";
  ASSERT_TRUE(repo().UpdateEvent(ctx(), eventB));
  EXPECT_EQ(1, activeCount());
  EXPECT_EQ(b, repo().GetActiveEvent(ctx())->ID);
  EXPECT_EQ("B renamed", repo().GetEvent(ctx(), b)->Name);
  EXPECT_FALSE(repo().GetEvent(ctx(), a)->IsActive);

  // Updating the active event itself while keeping it active keeps it active.
  ASSERT_TRUE(repo().UpdateEvent(ctx(), eventB));
  EXPECT_EQ(b, repo().GetActiveEvent(ctx())->ID);

  // Switching the active event off promotes no other event: having none active is a valid state.
  eventB.IsActive = false;
  ASSERT_TRUE(repo().UpdateEvent(ctx(), eventB));
  EXPECT_EQ(0, activeCount());

  // An inactive update of another event touches no other row.
  auto eventA = *repo().GetEvent(ctx(), a);
  eventA.IsActive = true;
  ASSERT_TRUE(repo().UpdateEvent(ctx(), eventA));
  // eventB still has IsActive false from the step above. Clearing the flag of other rows must
  // depend on the new value being true, or this change of text would switch A off.
  eventB.Description = "changed";
  ASSERT_TRUE(repo().UpdateEvent(ctx(), eventB));
  EXPECT_EQ(a, repo().GetActiveEvent(ctx())->ID);

  Event missing;
  missing.ID = 999;
  missing.IsActive = false;
  EXPECT_TRUE(repo().UpdateEvent(ctx(), missing)) << "a missing id is not an error";
}

// By start time the order is Gamma in January, Alpha in February, Beta in March; by name it is
// Alpha, Beta, Gamma; by creation Beta, Gamma, Alpha.
TEST_P(RepoEvents, EventListSortsFiltersAndCounts) {
  // Creation order, start order, name order and series order all differ.
  auto beta = addEvent("Beta", at("2024-03-01T10:00:00Z"), "s1");
  auto gamma = addEvent("Gamma", at("2024-01-01T10:00:00Z"), "s2");
  auto alpha = addEvent("Alpha", at("2024-02-01T10:00:00Z"), "s3");

  // Alpha keeps one live registration of two, Beta has one that is deleted, and Gamma has none,
  // which gives the counts 1, 0 and 0 below.
  addParticipant(alpha, "a1@example.org");
  softDelete(addParticipant(alpha, "a2@example.org"));
  softDelete(addParticipant(beta, "b1@example.org"));

  using V = std::vector<std::string>;
  // Series and search are the first two fields of EventFilters but the last two arguments here.
  // Leaving one out gives an absent optional, which is a different value from an empty string.
  auto f = [](std::string sortBy, bool desc = false, std::optional<std::string> series = {},
              std::optional<std::string> search = {}) {
    return EventFilters{std::move(series), std::move(search), std::move(sortBy), desc};
  };
  struct Case {
    const char* name;
    EventFilters filter;
    V want;
  };
  // The wildcard cases follow SQL LIKE: in B_ta the underscore stands for the e of Beta, and a%a
  // needs two letters a, which Gamma and Alpha have and Beta lacks. The last case joins both
  // conditions: s1 selects Beta, whose text lacks Alpha, so nothing is left.
  std::vector<Case> cases = {
      {"empty sort is start time", f(""), {"Gamma", "Alpha", "Beta"}},
      {"starts_at descending", f("starts_at", true), {"Beta", "Alpha", "Gamma"}},
      {"unknown word is start time", f("popularity"), {"Gamma", "Alpha", "Beta"}},
      {"name", f("name"), {"Alpha", "Beta", "Gamma"}},
      {"series descending", f("series", true), {"Alpha", "Gamma", "Beta"}},
      {"created_at", f("created_at"), {"Beta", "Gamma", "Alpha"}},
      {"series filter", f("", false, "s2"), {"Gamma"}},
      {"empty series is no filter", f("", false, "", ""), {"Gamma", "Alpha", "Beta"}},
      {"search substring", f("", false, {}, "amm"), {"Gamma"}},
      {"search ignores ASCII case", f("", false, {}, "ALP"), {"Alpha"}},
      {"underscore is a wildcard", f("", false, {}, "B_ta"), {"Beta"}},
      {"percent is a wildcard", f("", false, {}, "a%a"), {"Gamma", "Alpha"}},
      {"both filters", f("", false, "s1", "Alpha"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, names(&c.filter)) << c.name;
  EXPECT_EQ((V{"Beta", "Alpha", "Gamma"}), names(nullptr)) << "no filter: start time descending";

  // Counts ignore soft-deleted registrations; events without any are listed with 0.
  auto list = repo().Events(ctx(), nullptr);
  ASSERT_TRUE(list);
  std::map<std::string, std::int64_t> counts;
  for (const auto& e : *list) counts[e.Name] = e.ParticipantsCount;
  EXPECT_EQ((std::map<std::string, std::int64_t>{{"Alpha", 1}, {"Beta", 0}, {"Gamma", 0}}), counts);

  auto stats = repo().GetEventParticipantsStats(ctx());
  ASSERT_TRUE(stats) << stats.error().text();
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> got;
  for (const auto& s : *stats) got.emplace_back(s.EventID, s.EventName, s.ParticipantsCount);
  // The statistics come in order of creation, not of start time, and keep the events with no live
  // registration.
  EXPECT_EQ((decltype(got){{beta, "Beta", 0}, {gamma, "Gamma", 0}, {alpha, "Alpha", 1}}), got);
  EXPECT_EQ("Beta description", (*stats)[0].EventDescription);
}

// Twenty-five registrations with a limit of 10 make pages of 10, 10 and 5. The one in the other
// event would show up in the counts if the event filter were dropped.
TEST_P(RepoEvents, ParticipantPaging) {
  auto ev = addEvent("Big", at("2024-01-01T10:00:00Z"));
  auto other = addEvent("Other", at("2024-01-02T10:00:00Z"));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(addParticipant(ev, fmt::format("p{}@example.org", i)));
  auto outsider = addParticipant(other, "outsider@example.org");

  auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<std::int64_t>(ids.begin() + from, ids.begin() + to);
  };
  auto page = [&](std::int64_t p, std::int64_t limit, bool desc = false) {
    ParticipantFilters f;
    f.EventID = ev;
    f.Page = p;
    f.Limit = limit;
    f.SortDesc = desc;
    return f;
  };
  struct Case {
    const char* name;
    ParticipantFilters filter;
    std::vector<std::int64_t> want;
  };
  // Page numbers start at 1, and 0 is taken as 1. Page 3 with a limit of 10 skips 20 rows. A limit
  // of zero or less turns paging off and returns all 25 rows, whatever the page.
  std::vector<Case> cases = {
      {"page 0 is the first page", page(0, 10), slice(0, 10)},
      {"page 1", page(1, 10), slice(0, 10)},
      {"page 2", page(2, 10), slice(10, 20)},
      {"last, partial page", page(3, 10), slice(20, 25)},
      {"past the end", page(4, 10), {}},
      {"limit 0 ignores the page", page(3, 0), slice(0, 25)},
      {"negative limit ignores the page", page(2, -1), slice(0, 25)},
  };
  // The sort covers all 25 rows before the page is cut, so the first descending page runs from
  // ids[24] to ids[15] and is not the first ascending page turned round.
  auto newestFirst = slice(0, 25);
  std::reverse(newestFirst.begin(), newestFirst.end());
  cases.push_back({"descending page 1", page(1, 10, true),
                   std::vector<std::int64_t>(newestFirst.begin(), newestFirst.begin() + 10)});
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, participantIds(&c.filter)) << c.name;
    EXPECT_EQ(25, count(&c.filter)) << c.name << ": counts ignore paging";
  }

  auto all = participantIds(nullptr);
  ASSERT_EQ(26u, all.size());
  EXPECT_EQ(outsider, all.front()) << "no filter: newest registration first";
  EXPECT_EQ(26, count(nullptr));

  // Sorting by the visit flag.
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), ids[3], ev));
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), ids[7], ev));
  // The call succeeds although it changes nothing; the visited count of 2 below shows that ids[9]
  // was left alone.
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), ids[9], other)) << "wrong event: no match";
  auto visitedFirst = page(1, 2, true);
  visitedFirst.SortBy = "event_visited";
  auto top = participantIds(&visitedFirst);
  // The two visited rows tie on the sort key, so they are compared as a set. The limit of 2 makes
  // the page hold just them, because a true flag sorts before a false one in descending order.
  EXPECT_EQ((std::set<std::int64_t>{ids[3], ids[7]}),
            std::set<std::int64_t>(top.begin(), top.end()));
  EXPECT_EQ(2, *repo().CountVisitedParticipantsByEvent(ctx(), ev));
  EXPECT_EQ(25, *repo().CountParticipantsByEvent(ctx(), ev));
}

// Three registrations share one address in different letter case. The deleted one is the newest
// and must neither be listed nor push out the live annNew.
TEST_P(RepoEvents, EmailFiltersAndUniqueByEmail) {
  auto e1 = addEvent("One", at("2024-01-01T10:00:00Z"));
  auto e2 = addEvent("Two", at("2024-02-01T10:00:00Z"));
  auto annOld = addParticipant(e1, "Ann@Example.org");
  auto bob = addParticipant(e1, "bob@example.org");
  auto annNew = addParticipant(e2, "ann@example.org");
  softDelete(addParticipant(e2, "ANN@example.org"));  // newest, but deleted

  auto filter = [](bool unique, std::optional<std::int64_t> event = {},
                   std::optional<std::string> email = {}) {
    ParticipantFilters f;
    f.UniqueByEmail = unique;
    f.EventID = event;
    f.Email = std::move(email);
    return f;
  };
  struct Case {
    const char* name;
    ParticipantFilters filter;
    std::vector<std::int64_t> want;  // by registration time
  };
  // Filters apply before the newest row per address is picked. Within the first event Ann's newest
  // is annOld; picking across all events first would choose annNew and leave bob alone. An empty
  // address is compared as given, unlike the empty series of the event list, which means no
  // filter.
  std::vector<Case> cases = {
      {"all", filter(false), {annOld, bob, annNew}},
      {"one row per address, the newest", filter(true), {bob, annNew}},
      {"unique within an event", filter(true, e1), {annOld, bob}},
      {"email ignores case", filter(false, {}, "ANN@example.ORG"), {annOld, annNew}},
      {"email and event", filter(false, e2, "ann@example.org"), {annNew}},
      {"unique with email", filter(true, {}, "ann@example.org"), {annNew}},
      {"present empty email matches nothing", filter(false, {}, ""), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, participantIds(&c.filter)) << c.name;
    // The count follows the same rules as the list, uniqueness included: two for the second case,
    // not three.
    EXPECT_EQ(static_cast<std::int64_t>(c.want.size()), count(&c.filter)) << c.name;
  }
}

TEST_P(RepoEvents, SoftDeleteBatch) {
  auto ev = addEvent("Ev", at("2024-01-01T10:00:00Z"));
  auto p = addParticipant(ev, "gone@example.org");
  auto keep = addParticipant(ev, "stays@example.org");

  struct Step {
    const char* name;
    std::vector<std::int64_t> ids;
    std::int64_t want;
  };
  // The steps build on each other: the second deletes p, so the third finds nothing left to
  // change. The result counts changed rows, not ids given, which is why p, p and an unknown id
  // make 1.
  std::vector<Step> steps = {
      {"empty list", {}, 0},
      {"duplicate and unknown ids count once", {p, p, 999999}, 1},
      {"already deleted", {p, p, 999999}, 0},
  };
  for (const auto& s : steps) {
    auto n = repo().DeleteParticipantsBatch(ctx(), s.ids);
    ASSERT_TRUE(n) << s.name << ": " << n.error().text();
    EXPECT_EQ(s.want, *n) << s.name;
  }

  // A soft-deleted registration is still readable by id, but not by address...
  auto got = repo().GetParticipant(ctx(), p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->DeletedAt.has_value());
  EXPECT_FALSE(repo().GetParticipant(ctx(), keep)->DeletedAt.has_value());
  EXPECT_TRUE(isBareNotFound(repo().GetParticipantByEmail(ctx(), ev, "gone@example.org")));
  EXPECT_FALSE(*repo().ParticipantExistsByEmail(ctx(), ev, "gone@example.org"));
  EXPECT_EQ(1, *repo().CountParticipantsByEvent(ctx(), ev));
  EXPECT_EQ((std::vector<std::int64_t>{keep}), participantIds(nullptr));
  // ...and its address stays taken in that event.
  Participant again;
  again.Email = "gone@example.org";
  EXPECT_TRUE(isWrappedUniqueViolation(repo().CreateEventParticipant(ctx(), ev, again),
                                       "insert participant"));

  // A long list (several statements on SQLite) still counts each changed row once.
  std::vector<std::int64_t> many;
  std::vector<std::int64_t> fresh;
  for (int i = 0; i < 3; ++i)
    fresh.push_back(addParticipant(ev, fmt::format("m{}@example.org", i)));
  // The filler ids run from 1000000 to 1001199 and match no row. The three real ones sit near the
  // start, past the middle and at the end, so that losing one statement's rows or its count would
  // show as less than 3.
  for (int i = 0; i < 1200; ++i) many.push_back(1000000 + i);
  many.insert(many.begin() + 10, fresh[0]);
  many.insert(many.begin() + 700, fresh[1]);
  many.push_back(fresh[2]);
  auto n = repo().DeleteParticipantsBatch(ctx(), many);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(3, *n);
  EXPECT_EQ(1, *repo().CountParticipantsByEvent(ctx(), ev));
}

// Lookups by address compare letter case, unlike the email filter of GetParticipants, which
// ignores it.
TEST_P(RepoEvents, ParticipantByAddressIsCaseSensitive) {
  auto ev = addEvent("Ev", at("2024-01-01T10:00:00Z"));
  auto p = addParticipant(ev, "Ann@example.org");
  EXPECT_TRUE(*repo().ParticipantExistsByEmail(ctx(), ev, "Ann@example.org"));
  EXPECT_FALSE(*repo().ParticipantExistsByEmail(ctx(), ev, "ann@example.org"));
  EXPECT_FALSE(*repo().ParticipantExistsByEmail(ctx(), ev + 1, "Ann@example.org"));
  EXPECT_EQ(p, repo().GetParticipantByEmail(ctx(), ev, "Ann@example.org")->ID);
  EXPECT_TRUE(isBareNotFound(repo().GetParticipantByEmail(ctx(), ev, "ann@example.org")));
  // The same address in another letter case is another registration.
  addParticipant(ev, "ann@example.org");
}

TEST_P(RepoEvents, ParticipantReadsAndJson) {
  auto ev = addEvent("Ev", at("2024-01-01T10:00:00Z"));
  // Written as older rows are: no sex, no external id.
  mustExec(
      "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
      "phone, age, children_count) VALUES (?, 'Ivan', 'Petrov', 'I', 'ivan@example.org', "
      "'+7', 40, 2)",
      {ev});
  auto id = queryInt("SELECT id FROM events_participants WHERE email = 'ivan@example.org'");
  auto p = repo().GetParticipant(ctx(), id);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(ev, p->EventID);
  EXPECT_EQ("Ivan", p->FirstName);
  EXPECT_EQ(40, p->Age);
  EXPECT_EQ(2, p->ChildrenCount);
  EXPECT_EQ("", p->Sex);
  EXPECT_FALSE(p->IsWinner);
  EXPECT_FALSE(p->Code.has_value());

  // The object is held by value, so it stays valid after the temporary JSON value is gone. A
  // missing sex is written as an empty string, while an unset optional field leaves out its key.
  auto obj = storage::toJson(*p).as_object();
  EXPECT_EQ("", obj.at("sex").as_string());
  EXPECT_FALSE(obj.contains("external_id"));
  EXPECT_FALSE(obj.contains("code"));
  EXPECT_FALSE(obj.contains("deleted_at"));

  // The list carries the ticket code, the winner flag and the timestamps.
  storage::Barcode b;
  b.EventID = ev;
  b.ParticipantID = id;
  b.ParticipantEmail = "ivan@example.org";
  b.Code = "TICKET-1";
  b.EmailStatus = "pending";
  ASSERT_TRUE(repo().CreateBarcode(ctx(), b));
  // IsWinner is worked out from the winners table on reading: the same registration read false
  // above and reads true after this insert.
  mustExec("INSERT INTO winners (event_id, participant_id, won_at) VALUES (?, ?, ?)",
           {ev, id, nowUtc()});
  auto other = addParticipant(ev, "other@example.org");
  auto list = repo().GetParticipants(ctx(), nullptr);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(2u, list->size());
  // Newest comes first without a filter, so the older registration is at index 1.
  const auto& ivan = (*list)[1];
  EXPECT_EQ(id, ivan.ID);
  EXPECT_EQ(std::optional<std::string>("TICKET-1"), ivan.Code);
  EXPECT_TRUE(ivan.IsWinner);
  EXPECT_EQ("", ivan.Sex);
  EXPECT_FALSE(isZero(ivan.CreatedAt));
  EXPECT_EQ(other, (*list)[0].ID);
  EXPECT_EQ("f", (*list)[0].Sex);
  EXPECT_FALSE((*list)[0].IsWinner);
  EXPECT_FALSE((*list)[0].Code.has_value());
  EXPECT_TRUE(repo().GetParticipant(ctx(), id)->IsWinner);
}

// A prize number is the count of wins in the same event up to and including the same instant. p[0]
// gets 1 and p[2] gets 3; p[3] and p[4] were drawn together at 12:05:00, so both count five wins
// and get 5, and nobody gets 4.
TEST_P(RepoEvents, DetailedInfoNumbersPrizes) {
  auto ev = addEvent("Raffle", at("2024-01-01T10:00:00Z"));
  auto elsewhere = addEvent("Elsewhere", at("2024-01-02T10:00:00Z"));
  std::vector<std::int64_t> p;
  for (int i = 0; i < 5; ++i) p.push_back(addParticipant(ev, fmt::format("w{}@example.org", i)));
  auto loser = addParticipant(ev, "loser@example.org");
  auto outsider = addParticipant(elsewhere, "x@example.org");
  // Draw times; the last two share one instant. A win in another event does not count.
  std::vector<SysTime> wonAt = {at("2024-01-01T12:00:00.1Z"), at("2024-01-01T12:00:00.2Z"),
                                at("2024-01-01T12:00:00.3Z"), at("2024-01-01T12:05:00Z"),
                                at("2024-01-01T12:05:00Z")};
  for (std::size_t i = 0; i < p.size(); ++i)
    mustExec("INSERT INTO winners (event_id, participant_id, won_at) VALUES (?, ?, ?)",
             {ev, p[i], wonAt[i]});
  // This win is earlier than all the others, so counting it would raise their numbers by one, p[0]
  // from 1 to 2.
  mustExec("INSERT INTO winners (event_id, participant_id, won_at) VALUES (?, ?, ?)",
           {elsewhere, outsider, at("2024-01-01T11:00:00Z")});

  struct Case {
    std::int64_t participant;
    std::int64_t prize;
  };
  for (auto c : std::vector<Case>{{p[0], 1}, {p[2], 3}, {p[3], 5}, {p[4], 5}}) {
    auto info = repo().GetParticipantDetailedInfo(ctx(), c.participant);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(c.participant, info->participant.ID);
    ASSERT_EQ(1u, info->Events.size());
    EXPECT_EQ(ev, info->Events[0].EventID);
    EXPECT_EQ("Raffle", info->Events[0].EventName);
    ASSERT_EQ(1u, info->Wins.size()) << c.participant;
    EXPECT_EQ(c.prize, info->Wins[0].PrizeNumber) << c.participant;
    EXPECT_EQ("Raffle", info->Wins[0].EventName);
  }
  auto third = repo().GetParticipantDetailedInfo(ctx(), p[2]);
  EXPECT_EQ(wonAt[2], third->Wins[0].WonAt);

  auto none = repo().GetParticipantDetailedInfo(ctx(), loser);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Wins.empty());
  EXPECT_EQ("[]", json::encode(storage::toJson(none->Wins)));

  // Both lists join the event: once it is gone, neither lists anything.
  ASSERT_TRUE(repo().DeleteEvent(ctx(), ev));
  auto orphan = repo().GetParticipantDetailedInfo(ctx(), p[2]);
  ASSERT_TRUE(orphan) << orphan.error().text();
  EXPECT_EQ(p[2], orphan->participant.ID);
  EXPECT_TRUE(orphan->Events.empty());
  EXPECT_TRUE(orphan->Wins.empty());
}

EVENKO_STORAGE_ENGINES(RepoEvents);

}  // namespace
}  // namespace evenko::storage_test
