// The prize draw in the repository, on both engines: who is eligible, the newest
// eligible visitors, recording winners and skipped visitors, the winners list.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/json.hpp"
#include "storage/repo_fixture.hpp"

namespace evenko::storage_test {
namespace {

using storage::Participant;
using storage::Winner;
using storage::WinnerExcluded;

// Runs the repository's draw reads and writes against a migrated database and compares whole
// lists, so both the rows and their order count. Events and registrations go in with plain SQL,
// which lets a test set the visit flag and the soft-delete time directly; winners and skipped
// visitors go through the repository's save methods. Ids tie the steps together: an event first,
// then its registrations, then wins and skips that name both. The helpers that return a value
// record a failure and carry on with id 0 or an empty list, since gtest's fatal asserts need a
// function returning void.
class RepoDraw : public RepoTest {
 protected:
  std::int64_t addEvent() {
    auto id = db().insertId(ctx(),
                            "INSERT INTO events (name, description) VALUES ('Fair', '') "
                            "RETURNING id");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }
  // A registration; checked in when `visited`, soft-deleted when `deleted`.
  std::int64_t addParticipant(std::int64_t eventId, const std::string& email, bool visited,
                              bool deleted = false) {
    // The fixed names, phone, age and child count are compared literally by tests below, so a
    // change here must be carried there. An empty optional is stored as NULL, which marks the
    // registration as live.
    auto id = db().insertId(
        ctx(),
        "INSERT INTO events_participants (event_id, event_visited, first_name, last_name, "
        "sur_name, email, phone, age, children_count, deleted_at) "
        "VALUES (?, ?, 'Ann', 'Lee', 'M', ?, '+1', 33, 2, ?) RETURNING id",
        {eventId, visited, email, deleted ? std::optional<SysTime>(nowMicros()) : std::nullopt});
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }
  // Expects the pair to be new: SaveWinner must return true and fill in the id of the record
  // passed to it, so a second call with the same event and participant fails the test. The ASSERT
  // leaves just this helper, not the calling test.
  void win(std::int64_t eventId, std::int64_t participantId, SysTime at = nowMicros()) {
    Winner w;
    w.EventID = eventId;
    w.ParticipantID = participantId;
    w.WonAt = at;
    w.SourceInstance = "venue1";
    auto st = repo().SaveWinner(ctx(), w);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(*st);
    EXPECT_GT(w.ID, 0);
  }
  void skip(std::int64_t eventId, std::int64_t participantId) {
    WinnerExcluded x;
    x.EventID = eventId;
    x.ParticipantID = participantId;
    x.ExcludedAt = nowMicros();
    x.SourceInstance = "venue1";
    auto st = repo().SaveWinnerExcluded(ctx(), x);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(*st);
    EXPECT_GT(x.ID, 0);
  }
  // Keeps the order of the list, so comparing the result also checks the sorting. A failed read is
  // reported here and yields an empty vector; the second check of the list is needed because
  // EXPECT does not return.
  static std::vector<std::int64_t> ids(const Result<std::vector<Participant>>& list) {
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::int64_t> out;
    if (list)
      for (const auto& p : *list) out.push_back(p.ID);
    return out;
  }
};

// Of the seven registrations at the fair, five are checked in and live; three of those are drawn,
// skipped or both, which leaves two eligible.
TEST_P(RepoDraw, OnlyCheckedInVisitorsWhoWereNeitherDrawnNorSkippedAreEligible) {
  auto fair = addEvent();
  auto other = addEvent();
  auto eligible = addParticipant(fair, "eligible@x", true);
  addParticipant(fair, "absent@x", false);
  addParticipant(fair, "deleted@x", true, true);
  auto won = addParticipant(fair, "won@x", true);
  auto skipped = addParticipant(fair, "skipped@x", true);
  auto both = addParticipant(fair, "both@x", true);
  auto wonElsewhere = addParticipant(fair, "won-elsewhere@x", true);
  auto guest = addParticipant(other, "guest@x", true);
  win(fair, won);
  skip(fair, skipped);
  win(fair, both);
  skip(fair, both);
  // Rows of another event must not hide a visitor of this one.
  win(other, wonElsewhere);
  skip(other, eligible);

  EXPECT_EQ((std::vector<std::int64_t>{eligible, wonElsewhere}),
            ids(repo().GetEligibleParticipants(ctx(), fair)));
  auto count = repo().CountEligibleParticipants(ctx(), fair);
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(2, *count);
  // Having won or been skipped does not matter here; the absent and the deleted registration are
  // still left out.
  EXPECT_EQ((std::vector<std::int64_t>{eligible, won, skipped, both, wonElsewhere}),
            ids(repo().GetVisitedParticipants(ctx(), fair)));
  EXPECT_EQ((std::vector<std::int64_t>{guest}), ids(repo().GetEligibleParticipants(ctx(), other)));
  // The draw's pool as ids is the same list.
  for (auto event : {fair, other, std::int64_t{999}}) {
    auto pool = repo().GetEligibleParticipantIDs(ctx(), event);
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(ids(repo().GetEligibleParticipants(ctx(), event)), *pool) << "event " << event;
  }

  // An unknown event: empty lists and a zero count, no error.
  EXPECT_TRUE(ids(repo().GetEligibleParticipants(ctx(), 999)).empty());
  auto none = repo().CountEligibleParticipants(ctx(), 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(0, *none);
}

TEST_P(RepoDraw, ListsReadTheElevenDrawColumnsOnly) {
  auto fair = addEvent();
  auto id = addParticipant(fair, "ann@x", true);
  // A column that is not read leaves its field at the default. The row gets an external id here so
  // that the empty ExternalID below proves the column was not fetched.
  mustExec("UPDATE events_participants SET external_id = 'v:1', sex = NULL WHERE id = ?", {id});
  auto list = repo().GetEligibleParticipants(ctx(), fair);
  ASSERT_TRUE(list && list->size() == 1) << (list ? "wrong size" : list.error().text());
  // The drawn visitor is read with the same columns, by id, whatever the pool says now.
  win(fair, id);
  auto drawn = repo().GetDrawnParticipant(ctx(), id);
  ASSERT_TRUE(drawn) << drawn.error().text();
  auto gone = repo().GetDrawnParticipant(ctx(), id + 1000);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrNotFound)) << gone.error().text();
  for (const Participant& p : {list->front(), *drawn}) {
    EXPECT_EQ(id, p.ID);
    EXPECT_EQ(fair, p.EventID);
    EXPECT_TRUE(p.EventVisited);
    EXPECT_EQ("Ann", p.FirstName);
    EXPECT_EQ("Lee", p.LastName);
    EXPECT_EQ("M", p.SurName);
    EXPECT_EQ("ann@x", p.Email);
    EXPECT_EQ("+1", p.Phone);
    EXPECT_EQ(33, p.Age);
    EXPECT_EQ(2, p.ChildrenCount);
    EXPECT_EQ("", p.Sex);  // null reads as empty
    EXPECT_FALSE(p.ExternalID);
    EXPECT_EQ("", p.SourceInstance);
    EXPECT_TRUE(isZero(p.CreatedAt));
    EXPECT_TRUE(isZero(p.UpdatedAt));
  }
}

// Counting ids from 1, the loop makes 1, 3, 5 and 7 eligible, and the winner is 9. A limit of 3
// must give 7, 5, 3: cutting to the newest three rows before filtering would look at 9, 8, 7 and
// keep just 7.
TEST_P(RepoDraw, LastEligibleAreTheNewestFirstUpToTheLimit) {
  auto fair = addEvent();
  std::vector<std::int64_t> eligible;
  for (int i = 0; i < 4; ++i) {
    eligible.push_back(addParticipant(fair, fmt::format("e{}@x", i), true));
    addParticipant(fair, fmt::format("n{}@x", i), false);  // gaps in the ids
  }
  win(fair, addParticipant(fair, "newest-but-won@x", true));
  auto [e0, e1, e2, e3] = std::tuple(eligible[0], eligible[1], eligible[2], eligible[3]);
  struct Case {
    std::int64_t limit;
    std::vector<std::int64_t> want;
  };
  // Four is exactly the number available, fifty is more than that, and zero means no rows, not no
  // limit.
  for (const auto& c : std::vector<Case>{
           {3, {e3, e2, e1}}, {4, {e3, e2, e1, e0}}, {50, {e3, e2, e1, e0}}, {1, {e3}}, {0, {}}}) {
    EXPECT_EQ(c.want, ids(repo().GetLastEligibleParticipants(ctx(), fair, c.limit)))
        << "limit " << c.limit;
    auto pool = repo().GetLastEligibleParticipantIDs(ctx(), fair, c.limit);
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(c.want, *pool) << "limit " << c.limit;
  }
}

TEST_P(RepoDraw, APairIsStoredOnceAsWinnerAndOnceAsSkipped) {
  auto fair = addEvent();
  auto p = addParticipant(fair, "p@x", true);
  struct Case {
    const char* table;
    std::function<Result<bool>()> save;
    std::function<Result<bool>(std::int64_t, std::int64_t)> check;
  };
  // The lambdas hold fair and p by reference, so the cases must not outlive this test body. A save
  // builds a new record with a new time on each call, so the repeat is refused for its pair and
  // not because the whole row is equal.
  std::vector<Case> cases = {
      {"winners",
       [&] {
         Winner w;
         w.EventID = fair;
         w.ParticipantID = p;
         w.WonAt = nowMicros();
         return repo().SaveWinner(ctx(), w);
       },
       [&](auto e, auto q) { return repo().IsParticipantWinner(ctx(), e, q); }},
      {"winners_excluded",
       [&] {
         WinnerExcluded x;
         x.EventID = fair;
         x.ParticipantID = p;
         x.ExcludedAt = nowMicros();
         return repo().SaveWinnerExcluded(ctx(), x);
       },
       [&](auto e, auto q) { return repo().IsParticipantExcluded(ctx(), e, q); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto before = c.check(fair, p);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_FALSE(*before);
    auto first = c.save();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(*first);
    auto again = c.save();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again) << "a repeated pair stores nothing";
    EXPECT_EQ(1, queryInt(fmt::format("SELECT COUNT(*) FROM {}", c.table)));
    auto after = c.check(fair, p);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(*after);
    // The same participant under the next event id must not match: the lookup goes by both values.
    auto otherEvent = c.check(fair + 1, p);
    ASSERT_TRUE(otherEvent);
    EXPECT_FALSE(*otherEvent);
  }
  // A new winner row waits to be pushed.
  auto unsynced = repo().UnsyncedWinners(ctx());
  ASSERT_TRUE(unsynced) << unsynced.error().text();
  ASSERT_EQ(1u, unsynced->size());
  EXPECT_FALSE(unsynced->front().ExternalID);
}

TEST_P(RepoDraw, WinnersAreListedLatestFirstWithTheirTicketCode) {
  auto fair = addEvent();
  auto other = addEvent();
  auto first = addParticipant(fair, "first@x", true);
  auto second = addParticipant(fair, "second@x", true);
  auto third = addParticipant(fair, "third@x", true);
  mustExec("UPDATE events_participants SET first_name = 'Bo', last_name = 'Ek' WHERE id = ?",
           {second});
  mustExec(
      "INSERT INTO barcodes (event_id, participant_id, participant_email, code) "
      "VALUES (?, ?, 'second@x', 'CODE-2')",
      {fair, second});
  mustExec(
      "INSERT INTO barcodes (event_id, participant_id, participant_email, code) "
      "VALUES (?, ?, 'third@x', 'CODE-3-OTHER')",
      {other, third});  // a ticket of another event is not this winner's
  // Within one second, so only sub-second order tells them apart.
  SysTime t1 = at("2024-06-01T12:00:00.100001Z");
  SysTime t2 = at("2024-06-01T12:00:00.2Z");
  SysTime t3 = at("2024-06-01T12:00:00.900Z");
  // Saved as second, first, third but expected as second, third, first, so neither the order of
  // saving nor its reverse would pass.
  win(fair, second, t3);
  win(fair, first, t1);
  win(fair, third, t2);
  win(other, addParticipant(other, "elsewhere@x", true), t3);
  // A winner soft-deleted later is still listed.
  mustExec("UPDATE events_participants SET deleted_at = ? WHERE id = ?", {nowMicros(), third});

  auto list = repo().GetWinnersByEvent(ctx(), fair);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(3u, list->size());
  struct Want {
    std::int64_t id;
    const char* first;
    const char* last;
    const char* email;
    const char* code;
    SysTime wonAt;
  };
  // A winner without a ticket for this event stays in the list with an empty code: first has no
  // ticket at all, third has one for the other event.
  std::vector<Want> want = {{second, "Bo", "Ek", "second@x", "CODE-2", t3},
                            {third, "Ann", "Lee", "third@x", "", t2},
                            {first, "Ann", "Lee", "first@x", "", t1}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = (*list)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].id, got.ParticipantID);
    EXPECT_EQ(want[i].first, got.FirstName);
    EXPECT_EQ(want[i].last, got.LastName);
    EXPECT_EQ(want[i].email, got.Email);
    EXPECT_EQ(want[i].code, got.Code);
    EXPECT_EQ(want[i].wonAt, got.WonAt);
  }

  auto empty = repo().GetWinnersByEvent(ctx(), addEvent());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ("[]", json::encode(storage::toJson(*empty)));
}

EVENKO_STORAGE_ENGINES(RepoDraw);

}  // namespace
}  // namespace evenko::storage_test
