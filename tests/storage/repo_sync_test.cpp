// Synchronisation in the repository, on both engines: rows still to push, marking them
// pushed, rows changed since a cursor, the pull cursor, merging rows of the other
// instance, and the lookups of its references.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "storage/repo_fixture.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;
using storage::Barcode;
using storage::CarEvent;
using storage::CarQR;
using storage::CarVote;
using storage::CarWinner;
using storage::Event;
using storage::Participant;
using storage::Row;
using storage::Winner;
using storage::WinnerExcluded;

// Ids come back in the order the repository listed them, so comparing the result with a literal
// vector checks the order as well as the content. A failed result gives an empty vector, but the
// failure is already recorded, so a later check for an empty list cannot hide it.
template <class T>
std::vector<std::int64_t> idsOf(const Result<std::vector<T>>& list) {
  EXPECT_TRUE(list) << list.error().text();
  std::vector<std::int64_t> out;
  if (list)
    for (const auto& r : *list) out.push_back(r.ID);
  return out;
}

// Setup helpers shared by the tests below. They return values, and ASSERT_* can be used only in
// functions returning void, so a failure is recorded with EXPECT_* and a zero id or an empty
// object is handed back. The test then goes on and usually fails a second time on that value.
class RepoSync : public RepoTest {
 protected:
  // May be called several times in one test: the events share the name 'Fair' and differ only by
  // id. Tests use this to get separate (event, email) keys for the same address.
  std::int64_t addEvent() {
    auto id = db().insertId(ctx(),
                            "INSERT INTO events (name, description) VALUES ('Fair', '') "
                            "RETURNING id");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }
  // A registration with chosen sync columns: with a syncedAt it was pushed as it is.
  std::int64_t addParticipant(std::int64_t eventId, const std::string& email, bool visited,
                              SysTime updatedAt, std::optional<SysTime> syncedAt,
                              std::optional<std::string> externalId = std::nullopt) {
    // pushed_rev follows syncedAt: 1 when it is given, 0 when it is not. A row stored with 1 is
    // expected to count as pushed until something changes it, while a row with 0 is still to push.
    // The row's own revision is not set here and comes from the table.
    auto id = db().insertId(
        ctx(),
        "INSERT INTO events_participants (event_id, event_visited, first_name, last_name, "
        "sur_name, email, phone, age, children_count, external_id, updated_at, synced_at, "
        "pushed_rev) VALUES (?, ?, 'Stored', 'Lee', 'M', ?, '+1', 33, 2, ?, ?, ?, ?) "
        "RETURNING id",
        {eventId, visited, email, externalId, updatedAt, syncedAt,
         std::int64_t{syncedAt ? 1 : 0}});
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }
  // Reads the row back through the pull query from time zero, so that every column arrives as the
  // other instance would get it, Rev and SyncedAt included. It scans the whole list, which is fine
  // for small tables. An unknown id fails the test and gives a default Participant.
  Participant participant(std::int64_t id) {
    auto all = repo().ParticipantsModifiedSince(ctx(), zeroTime());
    EXPECT_TRUE(all) << all.error().text();
    if (all)
      for (const auto& p : *all)
        if (p.ID == id) return p;
    ADD_FAILURE() << "participant " << id << " not found";
    return {};
  }
  // CreateCarEvent writes the new id into the object it is given, so the id is read from e after
  // the call. On failure e keeps its default ID.
  std::int64_t addCarEvent(const std::string& name, bool active) {
    CarEvent e;
    e.Name = name;
    e.IsActive = active;
    auto st = repo().CreateCarEvent(ctx(), e);
    EXPECT_TRUE(st) << st.error().text();
    return e.ID;
  }
  // Car rows that were merged are found by external id, because the merge calls return only a
  // status and the local id is not known to the test.
  CarEvent carEventByExt(const std::string& ext) {
    auto e = repo().GetCarEventByExternalID(ctx(), ext);
    EXPECT_TRUE(e) << e.error().text();
    return e.value_or(CarEvent{});
  }
  CarQR carQRByExt(const std::string& ext) {
    auto q = repo().GetCarQRByExternalID(ctx(), ext);
    EXPECT_TRUE(q) << q.error().text();
    return q.value_or(CarQR{});
  }
};

// ---- pushing ----

TEST_P(RepoSync, EveryPushedTableListsItsNewRowsUntilMarkedSynced) {
  // Rows are made parents first, since each later one refers to the ids before it: event, visitor,
  // ticket, winner, then the car event, its card, the vote and the car winner. Each pushed table
  // ends up with exactly one row, which is what lets the loop below compare whole lists.
  auto fair = addEvent();
  auto p = addParticipant(fair, "p@x", true, nowMicros(), std::nullopt);
  auto b = db().insertId(ctx(),
                         "INSERT INTO barcodes (event_id, participant_id, participant_email, code) "
                         "VALUES (?, ?, 'p@x', 'C1') RETURNING id",
                         {fair, p});
  ASSERT_TRUE(b) << b.error().text();
  Winner w;
  w.EventID = fair;
  w.ParticipantID = p;
  // Saving fills in w.ID, which the table of cases uses further down. The same holds for x and cw.
  ASSERT_TRUE(repo().SaveWinner(ctx(), w));
  WinnerExcluded x;
  x.EventID = fair;
  x.ParticipantID = p;
  ASSERT_TRUE(repo().SaveWinnerExcluded(ctx(), x));
  auto show = addCarEvent("Show", false);
  auto qrs = repo().CreateBlankCarQRs(ctx(), show, 1, "venue1");
  ASSERT_TRUE(qrs) << qrs.error().text();
  auto qr = qrs->front().ID;
  // The insert does not hand back the vote's id, so the vote is looked up again by its token.
  ASSERT_TRUE(repo().InsertCarVote(ctx(), show, qr, "tok", "", "venue1"));
  auto vote = repo().FindCarVote(ctx(), show, "tok");
  // Two levels are checked: the call succeeded, and it found a vote. Without the second, reading
  // (*vote)->ID below would dereference nothing.
  ASSERT_TRUE(vote && *vote);
  CarWinner cw;
  cw.CarEventID = show;
  cw.CarQRID = qr;
  cw.VotesCount = 1;
  ASSERT_TRUE(repo().SaveCarWinner(ctx(), cw));

  // The queries are stored as functions and not as results, because each unsynced list must be
  // read twice, before and after the row is marked.
  struct Case {
    std::string table;
    std::int64_t id;
    std::function<std::vector<std::int64_t>()> unsynced;
    std::function<std::vector<std::int64_t>()> modifiedSinceZero;  // none for winners
  };
  auto& r = repo();
  auto& c = ctx();
  std::vector<Case> cases = {
      {"events_participants", p, [&] { return idsOf(r.UnsyncedParticipants(c)); },
       [&] { return idsOf(r.ParticipantsModifiedSince(c, zeroTime())); }},
      {"barcodes", *b, [&] { return idsOf(r.UnsyncedBarcodes(c)); },
       [&] { return idsOf(r.BarcodesModifiedSince(c, zeroTime())); }},
      {"winners", w.ID, [&] { return idsOf(r.UnsyncedWinners(c)); }, nullptr},
      {"winners_excluded", x.ID, [&] { return idsOf(r.UnsyncedWinnersExcluded(c)); }, nullptr},
      {"car_events", show, [&] { return idsOf(r.UnsyncedCarEvents(c)); },
       [&] { return idsOf(r.CarEventsModifiedSince(c, zeroTime())); }},
      {"car_qrs", qr, [&] { return idsOf(r.UnsyncedCarQRs(c)); },
       [&] { return idsOf(r.CarQRsModifiedSince(c, zeroTime())); }},
      {"car_votes", (*vote)->ID, [&] { return idsOf(r.UnsyncedCarVotes(c)); },
       [&] { return idsOf(r.CarVotesModifiedSince(c, zeroTime())); }},
      {"car_winners", cw.ID, [&] { return idsOf(r.UnsyncedCarWinners(c)); },
       [&] { return idsOf(r.CarWinnersModifiedSince(c, zeroTime())); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.table);
    // The list must hold this row and nothing else. Marking one table must therefore not depend
    // on, or disturb, the tables checked earlier in the loop.
    EXPECT_EQ(std::vector<std::int64_t>{k.id}, k.unsynced());
    auto st = repo().MarkSynced(ctx(), k.table, {k.id});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(k.unsynced().empty());
    // Marking a row as pushed must not take it out of what a puller is served: the unsynced list
    // is empty by now, but the row is still listed as modified since zero. An empty std::function
    // tests as false, which skips the two tables without such a query.
    if (k.modifiedSinceZero) {
      EXPECT_EQ(std::vector<std::int64_t>{k.id}, k.modifiedSinceZero());
    }
  }
}

// The table name ends up in an SQL statement, where it cannot be bound as a parameter, so it is
// matched whole against the known names.
TEST_P(RepoSync, MarkSyncedAcceptsOnlyThePushedTables) {
  struct Case {
    std::string table;
    std::vector<std::int64_t> ids;
    std::string error;  // empty: succeeds
  };
  // The name is quoted and escaped in the message. In the raw strings below a backslash and an n
  // are two characters, so a name ending in a real line break must be reported with a visible \n.
  // A name that merely begins with a known table is refused like any other.
  std::vector<Case> cases = {
      {"users", {}, ""},  // nothing to do, whatever the name
      {"users", {1}, R"(mark synced: unsupported table "users")"},
      {"events", {1}, R"(mark synced: unsupported table "events")"},
      {"car_qrs; DELETE FROM car_qrs", {1},
       R"(mark synced: unsupported table "car_qrs; DELETE FROM car_qrs")"},
      {"say \"hi\"\n", {1}, R"(mark synced: unsupported table "say \"hi\"\n")"},
      {"events_participants", {12345}, ""},  // ids that do not exist
  };
  for (const auto& c : cases) {
    auto st = repo().MarkSynced(ctx(), c.table, c.ids);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.table << ": " << st.error().text();
    } else {
      // Must stop here on an unexpected success, since the next line reads the error of the
      // status.
      ASSERT_FALSE(st) << c.table;
      EXPECT_EQ(c.error, st.error().text());
    }
  }
}

TEST_P(RepoSync, MarkSyncedTakesAnyNumberOfIdsAndOnlyThose) {
  auto fair = addEvent();
  // The recursive query counts i from 1 to 40006 and makes one visitor per number, p1@x to
  // p40006@x, in a single statement. No synced_at is set, so all of them start unsynced.
  mustExec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40006) "
           "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
           "phone, age, children_count) "
           "SELECT ?, 'F', 'L', 'S', 'p' || CAST(i AS TEXT) || '@x', '', 30, 0 FROM n",
           {fair});
  std::vector<std::int64_t> ids;
  auto st = db().query(ctx(), "SELECT id FROM events_participants ORDER BY id", {},
                       [&](const Row& row) {
                         ids.push_back(row.i64(0));
                         return Status{};
                       });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(40006u, ids.size());
  // The last five ids are copied before the resize drops them. 40006 - 5 = 40001, so rest and the
  // shortened ids do not overlap and together cover every row.
  std::vector<std::int64_t> rest(ids.end() - 5, ids.end());
  ids.resize(40001);  // not a whole number of statements

  // Three ids: their neighbours stay unsynced.
  ASSERT_TRUE(repo().MarkSynced(ctx(), "events_participants", {rest[0], rest[1], rest[3]}));
  // 40006 rows less the three just marked leaves 40003.
  EXPECT_EQ(40003, queryInt("SELECT COUNT(*) FROM events_participants WHERE synced_at IS NULL"));

  st = repo().MarkSynced(ctx(), "events_participants", ids);
  ASSERT_TRUE(st) << st.error().text();
  // Of the five held back, 0, 1 and 3 were marked first and the other 40001 ids just now. The two
  // that remain each lie next to marked rows, so marking by a range from the lowest to the highest
  // id would fail here.
  EXPECT_EQ((std::vector<std::int64_t>{rest[2], rest[4]}),
            idsOf(repo().UnsyncedParticipants(ctx())));
}

TEST_P(RepoSync, AChangeInTheSameSecondAsThePushMakesTheRowUnsyncedAgain) {
  auto show = addCarEvent("Show", false);
  auto qrs = repo().CreateBlankCarQRs(ctx(), show, 1, "venue1");
  ASSERT_TRUE(qrs) << qrs.error().text();
  auto id = qrs->front().ID;
  // The mark and the edit that follows run back to back. Timestamps cut to whole seconds would
  // usually be equal, and a test of updated_at against synced_at would then miss the edit.
  ASSERT_TRUE(repo().MarkSynced(ctx(), "car_qrs", {id}));
  EXPECT_TRUE(idsOf(repo().UnsyncedCarQRs(ctx())).empty());
  ASSERT_TRUE(repo().UpdateCarQR(ctx(), id, "changed right after the push", std::nullopt, ""));
  EXPECT_EQ(std::vector<std::int64_t>{id}, idsOf(repo().UnsyncedCarQRs(ctx())));
}

// A push marks what it sent: a row changed after the push read it stays unsynced.
TEST_P(RepoSync, MarkPushedMarksOnlyTheVersionThatWasSent) {
  auto fair = addEvent();
  addParticipant(fair, "kept@x", false, at("2024-05-01T10:00:00.5Z"), std::nullopt);
  auto moved = addParticipant(fair, "moved@x", false, at("2024-05-01T10:00:00Z"), std::nullopt);
  // This list is what the push sends. It is kept, with the Rev of each row at this moment, while
  // the table moves on underneath it.
  auto read = repo().UnsyncedParticipants(ctx());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(2u, read->size());
  EXPECT_EQ(2, *repo().CountUnsynced(ctx(), "events_participants"));
  EXPECT_EQ(2, *repo().CountModifiedSince(ctx(), "events_participants", zeroTime()));
  // The counts are per table: the two waiting visitors must not show up under another table's
  // name.
  EXPECT_EQ(0, *repo().CountUnsynced(ctx(), "barcodes"));
  // The counting calls take a table name too and refuse one that they do not know, with an error
  // and not a zero.
  EXPECT_FALSE(repo().CountUnsynced(ctx(), "users; --"));
  // Checked in while the push is on the line.
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), moved, fair));
  // Built from the earlier read on purpose, so the pair for the checked-in visitor carries a
  // revision that the row no longer has. Reading the list again here would send the new revision
  // and mark a change that was never pushed.
  std::vector<std::pair<std::int64_t, std::int64_t>> sent;
  for (const auto& p : *read) sent.emplace_back(p.ID, p.Rev);
  ASSERT_TRUE(repo().MarkPushed(ctx(), "events_participants", sent));
  // The pair for kept@x still matches and is marked. The pair for moved@x does not, and a mismatch
  // is no error: the call succeeds and the row waits for the next push.
  EXPECT_EQ(std::vector<std::int64_t>{moved}, idsOf(repo().UnsyncedParticipants(ctx())));
  EXPECT_EQ(1, *repo().CountUnsynced(ctx(), "events_participants"));
  auto bad = repo().MarkPushed(ctx(), "users", sent);
  ASSERT_FALSE(bad);
  // MarkPushed refuses unknown tables with the same text as MarkSynced, prefix included.
  EXPECT_EQ("mark synced: unsupported table \"users\"", bad.error().text());
  EXPECT_TRUE(*repo().EventExists(ctx(), fair));
  // A missing event is a successful answer of false, not an error, so the result can be
  // dereferenced in both checks.
  EXPECT_FALSE(*repo().EventExists(ctx(), fair + 1000));
}

// A venue whose clock is behind the online server's: rows merged from there carry later
// stamps than anything written here. What is still to push does not depend on that.
TEST_P(RepoSync, ALocalChangeIsUnsyncedWhateverTheClocksSay) {
  auto fair = addEvent();
  const SysTime online = nowMicros() + 3h;  // the other side's stamps, ahead of ours
  Participant in;
  in.EventID = fair;
  in.Email = "ann@x";
  in.FirstName = "Ann";
  in.SourceInstance = "online";
  // A merged row keeps the stamps of the sender, so from here on it holds a time three hours ahead
  // of the local clock.
  in.CreatedAt = in.UpdatedAt = online;
  ASSERT_TRUE(repo().UpsertParticipant(ctx(), in));
  EXPECT_TRUE(idsOf(repo().UnsyncedParticipants(ctx())).empty()) << "merged rows are not pushed back";
  // The table holds one row, so the query without a condition gives its id. Passing it through
  // participant() also checks that the row is listed for pulling.
  const std::int64_t id = participant(queryInt("SELECT id FROM events_participants")).ID;

  // Checked in here: stamped by our clock, three hours before what the row holds.
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), id, fair));
  auto read = repo().UnsyncedParticipants(ctx());
  ASSERT_EQ(std::vector<std::int64_t>{id}, idsOf(read));
  // Saved before the next merge changes the row. It stands for a push that has read the row and is
  // still under way.
  const std::int64_t sentRev = read->front().Rev;

  // The online side edits the row again before our push arrives: its newer version is
  // merged here, and the check-in not yet pushed stays to be pushed.
  in.FirstName = "Anna";
  in.UpdatedAt = online + 1s;
  ASSERT_TRUE(repo().UpsertParticipant(ctx(), in));
  // The incoming row still says not checked in, yet it is newer and its name is taken. The visit
  // is joined to it and not overwritten, which is why EventVisited stays true while FirstName
  // changes.
  Participant merged = participant(id);
  EXPECT_EQ("Anna", merged.FirstName);
  EXPECT_TRUE(merged.EventVisited);
  EXPECT_EQ(std::vector<std::int64_t>{id}, idsOf(repo().UnsyncedParticipants(ctx())));

  // The push read before that merge is not the row any more: marking it leaves it unsent.
  ASSERT_TRUE(repo().MarkPushed(ctx(), "events_participants", {{id, sentRev}}));
  EXPECT_EQ(1, *repo().CountUnsynced(ctx(), "events_participants"));
  // The next push marks the row as it is now; its return from a pull changes nothing.
  ASSERT_TRUE(repo().MarkPushed(ctx(), "events_participants", {{id, merged.Rev}}));
  EXPECT_EQ(0, *repo().CountUnsynced(ctx(), "events_participants"));
  // The row as the online side would return it after that push: same stamp, now with the check-in.
  // Equal stamps pass the merge guard, so this is a real write, and it must still not count as a
  // local change. Otherwise each pull would cause a push and each push a pull.
  in.EventVisited = true;
  ASSERT_TRUE(repo().UpsertParticipant(ctx(), in));
  EXPECT_EQ(0, *repo().CountUnsynced(ctx(), "events_participants"));

  // Tickets, winners and car rows count their changes the same way.
  auto show = addCarEvent("Show", false);
  auto qrs = repo().CreateBlankCarQRs(ctx(), show, 1, "venue1");
  ASSERT_TRUE(qrs) << qrs.error().text();
  auto cards = repo().UnsyncedCarQRs(ctx());
  ASSERT_TRUE(cards && cards->size() == 1);
  ASSERT_TRUE(repo().MarkPushed(ctx(), "car_qrs", {{cards->front().ID, cards->front().Rev}}));
  // Plain SQL that names no revision column, with updated_at set back to one day after zero time.
  // The row must still become unsynced, so the change has to be counted by the database itself and
  // not by the repository's update methods or by comparing times.
  mustExec("UPDATE car_qrs SET description = 'Red Volga', updated_at = ? WHERE id = ?",
           {zeroTime() + 24h, cards->front().ID});
  EXPECT_EQ(std::vector<std::int64_t>{cards->front().ID}, idsOf(repo().UnsyncedCarQRs(ctx())));
}

TEST_P(RepoSync, UnsyncedFollowsLocalChangesAndPullsTheServersOwnChanges) {
  auto fair = addEvent();
  // Two stamps inside the same second and one in the next, so ordering and cursor checks fail if
  // fractions of a second are lost.
  SysTime t1 = at("2024-05-01T10:00:00.100Z"), t2 = at("2024-05-01T10:00:00.200Z"),
          t3 = at("2024-05-01T10:00:01Z");
  auto never = addParticipant(fair, "never@x", false, t2, std::nullopt);
  auto changed = addParticipant(fair, "changed@x", false, t1, t1 + 50ms);
  // synced_at is just one microsecond after updated_at, the smallest step used here, and the row
  // must still count as pushed.
  auto synced = addParticipant(fair, "synced@x", false, t3, t3 + 1us);
  // Changed here after its push, with an updated_at no later than its synced_at.
  mustExec("UPDATE events_participants SET phone = '+9', updated_at = ? WHERE id = ?",
           {t1, changed});

  // Ordered by updated_at: changed@x holds t1 and never@x holds t2, although never@x was inserted
  // first and has the lower id. synced@x is absent because nothing touched it after its push.
  EXPECT_EQ((std::vector<std::int64_t>{changed, never}), idsOf(repo().UnsyncedParticipants(ctx())));
  // On the other engine the cursor is compared with updated_at, and strictly. A cursor of t1
  // leaves out the row stamped t1, one microsecond less brings it in, and a cursor at t3, the
  // latest stamp, gives nothing.
  if (!isPostgres()) {
    EXPECT_EQ((std::vector<std::int64_t>{never, synced}),
              idsOf(repo().ParticipantsModifiedSince(ctx(), t1)));
    EXPECT_EQ((std::vector<std::int64_t>{changed, never, synced}),
              idsOf(repo().ParticipantsModifiedSince(ctx(), t1 - 1us)));
    EXPECT_TRUE(idsOf(repo().ParticipantsModifiedSince(ctx(), t3)).empty());
    return;
  }
  // The online server serves rows by when it wrote them, whatever their updated_at says:
  // a row pushed late with an old updated_at still reaches a venue whose cursor is later.
  EXPECT_EQ((std::vector<std::int64_t>{never, synced, changed}),
            idsOf(repo().ParticipantsModifiedSince(ctx(), zeroTime())));
  // Taken after the three rows were committed, so none of them may be served again from this
  // cursor.
  auto cursor = repo().PullServerTime(ctx());
  ASSERT_TRUE(cursor) << cursor.error().text();
  // Its updated_at is 09:00:00.100, an hour below the lowest stamp so far. A cursor over
  // updated_at would pass it by for good. Ordered by write time, it is the only row after the
  // cursor.
  auto late = addParticipant(fair, "late@x", false, t1 - 1h, std::nullopt);
  EXPECT_EQ(std::vector<std::int64_t>{late}, idsOf(repo().ParticipantsModifiedSince(ctx(), *cursor)));

  // A write still uncommitted when a pull reads its time holds that time back, so the
  // row is served by the next pull once it commits.
  auto tx = db().begin(ctx());
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE((*tx)->exec(ctx(),
                          "INSERT INTO events_participants (event_id, first_name, last_name, "
                          "sur_name, email, phone, age, children_count, updated_at) "
                          "VALUES (?, 'Slow', 'L', 'M', 'slow@x', '', 1, 0, ?)",
                          {fair, t1}));
  // Must be read while the transaction is open: that is the case under test. Read after the commit
  // it would prove nothing about writes in progress.
  auto during = repo().PullServerTime(ctx());
  ASSERT_TRUE(during) << during.error().text();
  // Rows written up to a millisecond before the open transaction began come again or
  // not, as the clock fell (late@x is left out); the open one not yet.
  auto emails = [&](SysTime since) {
    std::vector<std::string> out;
    auto rows = repo().ParticipantsModifiedSince(ctx(), since);
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows)
      for (const auto& p : *rows)
        if (p.Email != "late@x") out.push_back(p.Email);
    return out;
  };
  EXPECT_EQ(std::vector<std::string>{}, emails(*during));
  ASSERT_TRUE((*tx)->commit());
  // The same cursor value now finds the row. Had PullServerTime gone past the open write, a venue
  // that stored that time would never be served slow@x.
  EXPECT_EQ(std::vector<std::string>{"slow@x"}, emails(*during));
}

TEST_P(RepoSync, ThePullCursorStartsAtZeroAndKeepsTheLastValue) {
  auto fresh = repo().GetPullCursor(ctx());
  // With no cursor stored yet the call succeeds and gives zero time, so a first pull asks for
  // everything without a special case.
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(zeroTime(), *fresh);
  // The first value checks that microseconds survive storage. The second is earlier than the
  // first, so the cursor must take the last value set and not the greatest.
  for (SysTime t : {at("2024-05-01T10:00:00.123456Z"), at("2024-04-01T08:00:00Z")}) {
    ASSERT_TRUE(repo().SetPullCursor(ctx(), t));
    auto got = repo().GetPullCursor(ctx());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(t, *got);
  }
  // Setting replaces the one row; two calls must not leave two cursors behind.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM sync_cursor"));
}

// ---- merging ----

TEST_P(RepoSync, AParticipantMergeIsGuardedByUpdatedAtAndKeepsCheckInsAndExternalIds) {
  SysTime base = at("2024-05-01T10:00:00.250Z");
  SysTime syncedBefore = at("2024-05-01T09:00:00Z");
  struct Case {
    const char* name;
    bool storedVisited;
    std::optional<std::string> storedExt;
    bool incomingVisited;
    // One microsecond is the finest step the tests use, so the cases at 0us and -1us lie on either
    // side of the guard: equal is applied, one step older is not.
    std::chrono::microseconds incomingAge;  // incoming updated_at = base + this
    // Tells whether the incoming names, phone and counts win. The visit and the external id are
    // listed apart because they follow their own rules.
    bool applied;
    bool wantVisited;
    std::optional<std::string> wantExt;
  };
  // The visit is the union of both sides, whichever row is newer. The external id is filled only
  // where none is stored: the second case takes on:9, while the first and third are applied too
  // and still keep off:1.
  std::vector<Case> cases = {
      {"later, checked in only here", true, "off:1", false, 1s, true, true, "off:1"},
      {"later, checked in only there", false, std::nullopt, true, 1s, true, true, "on:9"},
      {"same instant", false, "off:1", true, 0us, true, true, "off:1"},
      {"older, not checked in there", false, "off:1", false, -1us, false, false, "off:1"},
      // A check-in is never lost: the newer names stay, the visit is taken and the row
      // counts as changed.
      {"older, checked in only there", false, "off:1", true, -1us, false, true, "off:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the address ann@x, so each needs its own event; otherwise the second case
    // would merge into the row of the first.
    auto fair = addEvent();
    // External ids are unique across the table: each case gets its own.
    auto perCase = [&](const std::optional<std::string>& ext) -> std::optional<std::string> {
      if (!ext) return std::nullopt;
      return fmt::format("{}/{}", *ext, fair);
    };
    // Stored as already pushed an hour before base, which gives synced_at a known old value to
    // compare with after the merge.
    auto id =
        addParticipant(fair, "ann@x", c.storedVisited, base, syncedBefore, perCase(c.storedExt));
    Participant in;
    in.EventID = fair;
    in.Email = "ann@x";
    in.FirstName = "Incoming";
    in.LastName = "Lee";
    in.SurName = "M";
    in.Phone = "+2";
    in.Age = 34;
    in.ChildrenCount = 3;
    in.Sex = "f";
    in.EventVisited = c.incomingVisited;
    in.ExternalID = perCase("on:9");
    in.SourceInstance = "online";
    in.CreatedAt = base - 1h;
    in.UpdatedAt = base + c.incomingAge;
    auto st = repo().UpsertParticipant(ctx(), in);
    ASSERT_TRUE(st) << st.error().text();

    Participant got = participant(id);
    EXPECT_EQ(c.wantVisited, got.EventVisited);
    EXPECT_EQ(perCase(c.wantExt), got.ExternalID);
    EXPECT_EQ(c.applied ? "Incoming" : "Stored", got.FirstName);
    EXPECT_EQ(c.applied ? "+2" : "+1", got.Phone);
    EXPECT_EQ(c.applied ? 3 : 2, got.ChildrenCount);
    // True just for the last case: the row is not applied, yet the stored visit goes from false to
    // true.
    const bool visitTaken = !c.applied && c.wantVisited && !c.storedVisited;
    if (visitTaken) {
      // The incoming stamp is base - 1us and the stored one is base, so neither can be the result.
      // The row gets a new stamp because it now differs from both sides and has to travel on.
      EXPECT_GT(got.UpdatedAt, base);
    } else {
      // An applied row takes over the sender's stamp and not the time of the merge, so both
      // instances agree on the version. A row left alone keeps its own.
      EXPECT_EQ(c.applied ? in.UpdatedAt : base, got.UpdatedAt);
    }
    ASSERT_TRUE(got.SyncedAt);
    if (c.applied) {
      // An applied merge counts as a fresh sync and moves synced_at forward. In the cases below
      // that are not applied it must stay as it was, even when the visit was taken.
      EXPECT_GT(*got.SyncedAt, syncedBefore);
      EXPECT_FALSE(got.DeletedAt);
    } else {
      EXPECT_EQ(syncedBefore, *got.SyncedAt);
    }
    // The merge found the stored row by event and email and added no second one.
    EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM events_participants WHERE event_id = ?", {fair}));
  }
}

// The many-rows merges behave as the one-row merges, thousands of rows at a time.
TEST_P(RepoSync, ManyRowsMergeLikeOneAtATime) {
  auto fair = addEvent();
  SysTime base = at("2024-05-01T10:00:00.250Z");
  auto stored = addParticipant(fair, "stored@x", false, base, base);
  std::vector<Participant> in;
  for (int i = 0; i < 12000; ++i) {  // more than one chunk
    Participant p;
    p.EventID = fair;
    p.Email = fmt::format("p{}@x", i);
    p.FirstName = "Many";
    p.Sex = "f";
    // Even numbers are checked in, which makes 6000 of the 12000 visitors.
    p.EventVisited = i % 2 == 0;
    p.SourceInstance = "venue";
    p.CreatedAt = p.UpdatedAt = base;
    in.push_back(p);
  }
  Participant older;  // the stored row is newer: names stay, the check-in is taken
  older.EventID = fair;
  older.Email = "stored@x";
  older.FirstName = "Older";
  older.EventVisited = true;
  older.UpdatedAt = base - 1s;
  in.push_back(older);
  // The copy of p0@x stands at the end, far from the first one, so the two would land in different
  // chunks unless duplicates are settled over the whole list.
  Participant twice = in.front();  // the same key twice: the newest counts
  twice.FirstName = "Newest";
  twice.UpdatedAt = base + 1s;
  in.push_back(twice);
  // Text as it is, whatever the bulk path's own format treats specially.
  const std::string odd = "tab\tline\nreturn\rback\\slash \\N \"q\" \u00e9\u0001";
  in[7].LastName = odd;
  in[7].ExternalID = "";
  ASSERT_TRUE(repo().UpsertParticipants(ctx(), in));
  // 12002 rows went in: 12000 new ones, one that merges into stored@x and one repeat of p0@x. With
  // the row stored at the start that makes 12000 + 1.
  EXPECT_EQ(12001, queryInt("SELECT COUNT(*) FROM events_participants WHERE event_id = ?", {fair}));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM events_participants WHERE last_name = ? AND "
                        "external_id = ''",
                        {odd}));
  // Just one row of the 12001 was given an external id, so the other 12000 must hold NULL.
  EXPECT_EQ(12000, queryInt("SELECT COUNT(*) FROM events_participants WHERE external_id IS NULL"));
  // The 6000 even visitors and stored@x, whose check-in came from the older row. The repeat of
  // p0@x was checked in already and adds nothing.
  EXPECT_EQ(6001, queryInt("SELECT COUNT(*) FROM events_participants WHERE event_visited = TRUE"));
  Participant kept = participant(stored);
  EXPECT_EQ("Stored", kept.FirstName);
  EXPECT_TRUE(kept.EventVisited);
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM events_participants WHERE first_name = 'Newest'"));

  std::vector<Barcode> tickets;
  for (int i = 0; i < 3; ++i) {
    Barcode b;
    b.EventID = fair;
    // No ParticipantID is set: the merge has to find the visitor from the event and the address.
    // The ticket with i = 1 names an address that nobody has registered.
    b.ParticipantEmail = i == 1 ? "nobody@x" : fmt::format("p{}@x", i);
    b.Code = fmt::format("X{:03d}", i);
    b.EmailStatus = "sent";
    b.CreatedAt = b.UpdatedAt = base;
    tickets.push_back(b);
  }
  Barcode again = tickets[2];  // the same code twice: the newest counts
  again.EmailStatus = "failed";
  again.UpdatedAt = base + 1s;
  // Here the newer copy comes first in the list, the opposite of the visitors above, so the choice
  // must rest on UpdatedAt and not on position.
  tickets.insert(tickets.begin(), again);
  auto merge = repo().UpsertBarcodes(ctx(), tickets);
  ASSERT_TRUE(merge) << merge.error().text();
  // A ticket without a visitor is reported back and the rest of the batch is still stored. It goes
  // under skipped, because its code is free; taken is for codes that somebody else holds.
  ASSERT_EQ(1u, merge->skipped.size());
  EXPECT_EQ("X001", merge->skipped.front().Code);
  EXPECT_TRUE(merge->taken.empty());
  // Four tickets went in: one was skipped and two share a code, which leaves X000 and X002.
  EXPECT_EQ(2, queryInt("SELECT COUNT(*) FROM barcodes"));
  // One query proves three things about X002: it was tied to p2@x through the address, the row
  // exists once, and the later status won.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM barcodes b JOIN events_participants p ON "
                        "p.id = b.participant_id WHERE b.code = 'X002' AND p.email = 'p2@x' "
                        "AND b.email_status = 'failed'"));
}

TEST_P(RepoSync, ANewParticipantIsStoredAsItCameAndCountsAsSynced) {
  auto fair = addEvent();
  Participant in;
  in.EventID = fair;
  in.Email = "new@x";
  in.FirstName = "New";
  in.EventVisited = true;
  in.ExternalID = "on:3";
  in.SourceInstance = "online";
  in.CreatedAt = at("2024-05-01T08:00:00Z");
  in.UpdatedAt = at("2024-05-01T09:00:00.5Z");
  ASSERT_TRUE(repo().UpsertParticipant(ctx(), in));
  ASSERT_TRUE(repo().UpsertParticipant(ctx(), in));  // a replay changes nothing
  auto all = repo().ParticipantsModifiedSince(ctx(), zeroTime());
  ASSERT_TRUE(all && all->size() == 1);
  const auto& got = all->front();
  EXPECT_EQ("New", got.FirstName);
  EXPECT_TRUE(got.EventVisited);
  EXPECT_EQ("on:3", got.ExternalID);
  EXPECT_EQ("online", got.SourceInstance);
  // Both stamps are the sender's and the fraction of a second survives. If the merge stamped the
  // row with its own time, later copies from the sender could look older than they are.
  EXPECT_EQ(in.CreatedAt, got.CreatedAt);
  EXPECT_EQ(in.UpdatedAt, got.UpdatedAt);
  EXPECT_TRUE(idsOf(repo().UnsyncedParticipants(ctx())).empty());
}

TEST_P(RepoSync, TicketsAndWinnersMergeOnTheirNaturalKeys) {
  auto fair = addEvent();
  SysTime base = at("2024-05-01T10:00:00Z");
  auto p = addParticipant(fair, "p@x", true, base, std::nullopt);
  // The image and the mail error are stored directly in SQL; the incoming ticket sets neither, and
  // the check further down expects both to outlive the merge.
  mustExec("INSERT INTO barcodes (event_id, participant_id, participant_email, code, "
           "b64_image, email_error, updated_at) VALUES (?, ?, 'p@x', 'CODE', 'IMG', 'bounce', ?)",
           {fair, p, base});
  Barcode b;
  b.EventID = fair;
  b.ParticipantID = p;
  b.ParticipantEmail = "p@x";
  b.Code = "CODE";
  b.EmailStatus = "sent";
  b.UpdatedAt = base + 1s;
  ASSERT_TRUE(repo().UpsertBarcode(ctx(), b));
  b.EmailStatus = "failed";
  b.UpdatedAt = base - 1s;  // older: ignored
  ASSERT_TRUE(repo().UpsertBarcode(ctx(), b));
  auto tickets = repo().BarcodesModifiedSince(ctx(), zeroTime());
  ASSERT_TRUE(tickets && tickets->size() == 1);
  EXPECT_EQ("sent", tickets->front().EmailStatus);
  // The stamp is that of the copy that was applied, one second after base. The older copy changed
  // neither the status nor the stamp.
  EXPECT_EQ(base + 1s, tickets->front().UpdatedAt);
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM barcodes WHERE b64_image = 'IMG' AND "
                        "email_error = 'bounce'"));

  Winner w;
  w.EventID = fair;
  w.ParticipantID = p;
  w.WonAt = base;
  w.SourceInstance = "venue1";
  ASSERT_TRUE(repo().SaveWinner(ctx(), w));
  ASSERT_TRUE(repo().MarkSynced(ctx(), "winners", {w.ID}));
  Winner in = w;
  // The copy still carries the local id. It is cleared so that the merge can find the stored
  // winner only by event and visitor.
  in.ID = 0;
  in.ExternalID = "on:7";
  in.WonAt = base + 5s;
  // Set an hour ahead of the clock so that the incoming winner is not older than the row saved a
  // moment ago.
  in.UpdatedAt = nowMicros() + 1h;
  ASSERT_TRUE(repo().UpsertWinner(ctx(), in));
  // The row already took on:7 from the first merge, and a second external id for the same winner
  // must not replace it or add a row.
  in.ExternalID = "on:8";
  ASSERT_TRUE(repo().UpsertWinner(ctx(), in));  // the stored external id stays
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM winners"));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM winners WHERE external_id = 'on:7' AND id = ?",
                        {w.ID}));
  auto won = repo().GetWinnersByEvent(ctx(), fair);
  ASSERT_TRUE(won && won->size() == 1);
  // The draw time is taken from the incoming winner, although the row and its id stayed the same.
  EXPECT_EQ(base + 5s, won->front().WonAt);
}

// A ticket code belongs to one visitor forever: a ticket arriving with a code stored for
// another visitor is reported with the holder and never moves the stored one.
TEST_P(RepoSync, ATicketCodeNeverMovesToAnotherVisitor) {
  auto fair = addEvent();
  auto other = addEvent();
  SysTime base = at("2024-05-01T10:00:00Z");
  // Ann is registered at both events with the same address, so a holder has to be told apart by
  // event and address together. Comparing addresses alone would let the ticket of the other event
  // through.
  auto ann = addParticipant(fair, "ann@x", false, base, base);
  addParticipant(fair, "bob@x", false, base, base);
  addParticipant(other, "ann@x", false, base, base);
  mustExec("INSERT INTO barcodes (event_id, participant_id, participant_email, code, updated_at) "
           "VALUES (?, ?, 'ann@x', 'V0011234', ?)",
           {fair, ann, base});
  auto ticket = [&](std::int64_t event, const std::string& email, const std::string& code) {
    Barcode b;
    b.EventID = event;
    b.ParticipantEmail = email;
    b.Code = code;
    b.EmailStatus = "sent";
    b.CreatedAt = base;
    b.UpdatedAt = base + 1h;  // newer than the stored ticket
    return b;
  };
  // The three tickets with the stored code have equal stamps, so their order in the list decides
  // between them. The fourth ticket has a code of its own and is stored for bob@x whatever happens
  // to the others.
  auto merge = repo().UpsertBarcodes(
      ctx(), {ticket(fair, "bob@x", "V0011234"), ticket(other, "ann@x", "V0011234"),
              ticket(fair, "bob@x", "Q0015555"), ticket(fair, "ann@x", "V0011234")});
  ASSERT_TRUE(merge) << merge.error().text();
  // The same code twice in one body: the later copy (ann's own) is the one taken, and it
  // is the stored visitor's, so it merges.
  EXPECT_TRUE(merge->taken.empty());
  // Now the last copy is for ann@x at the other event. It has the holder's address but not the
  // holder's event, so it is refused.
  merge = repo().UpsertBarcodes(
      ctx(), {ticket(fair, "bob@x", "V0011234"), ticket(other, "ann@x", "V0011234")});
  ASSERT_TRUE(merge) << merge.error().text();
  ASSERT_EQ(1u, merge->taken.size());  // one per code: the newest copy of the two
  // The text names the stored holder, not the visitor who arrived with the code, so that the
  // report can show who owns it.
  EXPECT_EQ(fmt::format("event={} email=ann@x", fair), merge->taken.front().holder);
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM barcodes WHERE code = 'V0011234' AND "
                        "participant_email = 'ann@x' AND event_id = ?",
                        {fair}));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM barcodes WHERE code = 'Q0015555'"));
  // The one-row merge reports success even though the ticket is not taken; the count after it is
  // what shows that the code stayed where it was.
  ASSERT_TRUE(repo().UpsertBarcode(ctx(), ticket(fair, "bob@x", "V0011234")));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM barcodes WHERE code = 'V0011234' AND "
                        "participant_email = 'ann@x'"));

  // Refusals are kept once; instance letters belong to one instance id.
  storage::Repo::SyncConflict c{"ticket_code", fair, "V0011234", "event=1 email=ann@x",
                                "event=1 email=bob@x", "Q1", "", std::nullopt, std::nullopt,
                                std::nullopt};
  // The same conflict twice in one call gives one row.
  ASSERT_TRUE(repo().RecordSyncConflicts(ctx(), {c, c}));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM sync_conflicts"));
  // Registering the same instance with the same letter again, as on a restart, must succeed. Only
  // a different id asking for the letter is refused.
  ASSERT_TRUE(repo().RegisterSyncInstance(ctx(), "venue-a", "V"));
  ASSERT_TRUE(repo().RegisterSyncInstance(ctx(), "venue-a", "V"));
  auto taken = repo().RegisterSyncInstance(ctx(), "venue-b", "V");
  ASSERT_FALSE(taken);
  // The error can be recognised by kind as well as by text, and the text names the instance that
  // holds the letter.
  EXPECT_TRUE(taken.error().is(ErrInstanceLetterTaken));
  EXPECT_EQ("instance letter V is already used by venue-a: give this instance an id that "
            "begins with another letter",
            taken.error().text());
}

// The conflict report on both engines: check-ins reported from two places (a check-in made
// here before any report counts as this server's), tickets from two issuers, and the
// venue's status text kept across restarts.
TEST_P(RepoSync, TheConflictReportPairsTheSidesOfOneVisitor) {
  auto fair = addEvent();
  SysTime base = at("2024-05-01T10:00:00Z");
  auto ann = addParticipant(fair, "ann@x", true, base, base);  // let in here
  addParticipant(fair, "bob@x", false, base, base);
  // Copies of Ann's row serve as what the venue reports. They are already checked in, and
  // UpdatedAt is moved to 11:00, the time that the report later shows for V1.
  Participant in = participant(ann);
  in.UpdatedAt = base + 1h;
  Participant bob = participant(ann);
  bob.Email = "bob@x";
  bob.EventVisited = true;
  Participant gone = bob;
  gone.Email = "gone@x";
  gone.DeletedAt = base;  // a deleted registration reports no check-in
  // The first instance is the one reporting and the second is this server. Ann was let in here
  // before, so her visit is also noted for W1 at its own time, 10:00.
  ASSERT_TRUE(repo().RecordCheckins(ctx(), "V1", "W1", {in, bob, gone}));
  ASSERT_TRUE(repo().RecordCheckins(ctx(), "V1", "W1", {in}));  // once per place
  // Ann at W1, Ann at V1 and Bob at V1. The deleted registration adds none, and the repeated call
  // for Ann adds none.
  EXPECT_EQ(3, queryInt("SELECT COUNT(*) FROM sync_checkins"));
  // Two tickets for one visitor with different first letters: W001 is created at 11:00 and V001 at
  // 12:00.
  for (const char* code : {"W001", "V001"}) {
    mustExec("INSERT INTO barcodes (event_id, participant_id, participant_email, code, "
             "created_at, updated_at) VALUES (?, ?, 'ann@x', ?, ?, ?)",
             {fair, ann, std::string(code), base + (code[0] == 'V' ? 2h : 1h), base});
  }
  // Gives the letter V an owner, so the report can name venue-7 as the issuer of V001. The letter
  // W is not registered, and W001 is put down to the server id passed to the report.
  ASSERT_TRUE(repo().RegisterSyncInstance(ctx(), "venue-7", "V"));
  auto report = repo().SyncConflictReport(ctx(), fair, std::nullopt, "W1");
  ASSERT_TRUE(report) << report.error().text();
  std::vector<std::string> rows;
  for (const auto& r : *report) {
    // Each row becomes one line of text, so that a mismatch prints the whole report. A side
    // without a time is written as a dash. Bob has a check-in from one place only and must not
    // appear at all.
    rows.push_back(fmt::format("{} {} {}@{} / {}@{}", r.Kind, r.Key, r.First.Instance,
                               r.First.At ? formatRFC3339(*r.First.At) : "-",
                               r.Second.Instance,
                               r.Second.At ? formatRFC3339(*r.Second.At) : "-"));
  }
  EXPECT_EQ((std::vector<std::string>{
                "two_tickets ann@x W1@2024-05-01T11:00:00Z / venue-7@2024-05-01T12:00:00Z",
                "two_checkins ann@x W1@2024-05-01T10:00:00Z / V1@2024-05-01T11:00:00Z"}),
            rows);

  auto none = repo().GetSyncStatus(ctx());
  ASSERT_TRUE(none);
  EXPECT_EQ("", *none);
  // Saving twice keeps the latest text and replaces the first.
  ASSERT_TRUE(repo().SetSyncStatus(ctx(), R"({"a":1})"));
  ASSERT_TRUE(repo().SetSyncStatus(ctx(), R"({"a":2})"));
  EXPECT_EQ(R"({"a":2})", repo().GetSyncStatus(ctx()).value_or(""));
}

TEST_P(RepoSync, AnIncomingEventKeepsItsIdAndIsTheOnlyActiveOne) {
  auto local = db().insertId(ctx(),
                             "INSERT INTO events (name, description, is_active) "
                             "VALUES ('Local', '', TRUE) RETURNING id");
  ASSERT_TRUE(local) << local.error().text();
  Event in;
  // The id is given by the sender and kept, unlike other merged rows, which get local ids. Other
  // tables refer to events by this number on both sides.
  in.ID = 40;
  in.Name = "Online fair";
  in.IsActive = true;
  in.RegistrationEnabled = true;
  in.StartsAt = at("2024-06-01T09:00:00Z");
  in.CreatedAt = at("2024-05-01T08:00:00Z");
  in.UpdatedAt = at("2024-05-01T09:00:00Z");
  ASSERT_TRUE(repo().UpsertEvent(ctx(), in));
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM events WHERE is_active = TRUE AND id = 40"));
  // The event that was active here is switched off by the merge, since two active ones must not
  // exist together.
  EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM events WHERE is_active = TRUE AND id = ?", {*local}));

  // Events are not guarded: the incoming row wins even when older.
  in.Name = "Renamed";
  in.UpdatedAt = at("2024-04-01T00:00:00Z");
  ASSERT_TRUE(repo().UpsertEvent(ctx(), in));
  auto events = repo().EventsModifiedSince(ctx(), zeroTime());
  ASSERT_TRUE(events) << events.error().text();
  bool seen = false;
  for (const auto& e : *events) {
    // The event created at the start is listed as well and is not of interest here.
    if (e.ID != 40) continue;
    seen = true;
    EXPECT_EQ("Renamed", e.Name);
    EXPECT_EQ(in.StartsAt, e.StartsAt);
    EXPECT_EQ(in.UpdatedAt, e.UpdatedAt);
  }
  // Without this the loop would pass even if event 40 were missing from the list.
  EXPECT_TRUE(seen);

  // Events created here afterwards get fresh ids.
  auto next = db().insertId(ctx(),
                            "INSERT INTO events (name, description) VALUES ('Next', '') "
                            "RETURNING id");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_GT(*next, 40);
}

TEST_P(RepoSync, AnOlderActiveCarEventSwitchesOthersOffButLeavesTheStoredCopy) {
  CarEvent in;
  in.Name = "Stored name";
  in.ExternalID = "on:1";
  in.SourceInstance = "online";
  in.CreatedAt = at("2024-05-01T08:00:00Z");
  in.UpdatedAt = at("2024-05-01T10:00:00.5Z");
  ASSERT_TRUE(repo().UpsertCarEvent(ctx(), in));
  CarEvent stored = carEventByExt("on:1");
  ASSERT_TRUE(stored.SyncedAt);
  // Active before the older copy arrives, so there is an event to be switched off.
  auto local = addCarEvent("Local", true);

  CarEvent older = in;
  older.Name = "Older name";
  older.IsActive = true;
  // One microsecond older is enough to fail the guard, while the active flag in the same copy
  // still has its effect on the other events.
  older.UpdatedAt = in.UpdatedAt - 1us;
  ASSERT_TRUE(repo().UpsertCarEvent(ctx(), older));
  CarEvent after = carEventByExt("on:1");
  EXPECT_EQ("Stored name", after.Name);
  EXPECT_FALSE(after.IsActive);
  EXPECT_EQ(stored.UpdatedAt, after.UpdatedAt);
  EXPECT_EQ(stored.SyncedAt, after.SyncedAt);
  auto localNow = repo().GetCarEvent(ctx(), local);
  ASSERT_TRUE(localNow);
  EXPECT_FALSE(localNow->IsActive);
  // The older copy switched the local event off but was not itself applied, so for now no car
  // event is active. The lookup reports that as a known error and not as an empty event.
  EXPECT_TRUE(repo().GetActiveCarEvent(ctx()).error().is(ErrNoActiveCarEvent));

  // Made from the older copy, so it carries the active flag, now with a stamp that passes the
  // guard.
  CarEvent newer = older;
  newer.Name = "Newer name";
  newer.UpdatedAt = in.UpdatedAt + 1s;
  ASSERT_TRUE(repo().UpsertCarEvent(ctx(), newer));
  auto active = repo().GetActiveCarEvent(ctx());
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ("on:1", active->ExternalID);
  EXPECT_EQ("Newer name", active->Name);
  // The local event and the merged one: three merges of on:1 made one row.
  EXPECT_EQ(2, queryInt("SELECT COUNT(*) FROM car_events"));
}

TEST_P(RepoSync, ACarCardWithoutAPhotoKeepsTheStoredOne) {
  auto show = addCarEvent("Show", false);
  SysTime t0 = at("2024-05-01T10:00:00Z");
  CarQR in;
  in.CarEventID = show;
  in.Description = "Red";
  // The length is passed because the data holds a zero byte: 3 + 1 + 4 = 8. Without it the string
  // would end after PNG, and a photo cut at the zero would go unnoticed.
  in.Photo = std::string("PNG\0data", 8);
  in.PhotoMime = "image/png";
  in.PhotoUpdatedAt = t0;
  in.ExternalID = "on:5";
  in.SourceInstance = "online";
  in.CreatedAt = t0;
  in.UpdatedAt = t0;
  ASSERT_TRUE(repo().UpsertCarQR(ctx(), in));

  // A newer copy of the card with no image: the photo, its type and its time are all removed, as
  // when the sender leaves the image out.
  CarQR noPhoto = in;
  noPhoto.Description = "Blue";
  noPhoto.Photo.reset();
  noPhoto.PhotoMime.clear();
  noPhoto.PhotoUpdatedAt.reset();
  noPhoto.UpdatedAt = t0 + 1s;
  ASSERT_TRUE(repo().UpsertCarQR(ctx(), noPhoto));
  CarQR got = carQRByExt("on:5");
  EXPECT_EQ("Blue", got.Description);
  // The photo and its type stay together, while the description moves on. PhotoUpdatedAt is not
  // kept with them: it takes the missing value of the incoming card.
  EXPECT_EQ(in.Photo, got.Photo);
  EXPECT_EQ("image/png", got.PhotoMime);
  EXPECT_FALSE(got.PhotoUpdatedAt);
  EXPECT_EQ(t0 + 1s, got.UpdatedAt);

  CarQR older = in;
  older.Description = "Green";
  older.Photo = "other";
  // This stamp is one second below the stored t0 + 1s. The card does bring a photo, but the guard
  // covers the whole row, so neither the text nor the image is taken.
  older.UpdatedAt = t0;
  ASSERT_TRUE(repo().UpsertCarQR(ctx(), older));
  got = carQRByExt("on:5");
  EXPECT_EQ("Blue", got.Description);
  EXPECT_EQ(in.Photo, got.Photo);
}

TEST_P(RepoSync, ReplayedVotesAndWinnersAreDoneWithoutWriting) {
  auto show = addCarEvent("Show", false);
  auto qrs = repo().CreateBlankCarQRs(ctx(), show, 2, "venue1");
  ASSERT_TRUE(qrs) << qrs.error().text();
  SysTime t0 = at("2024-05-01T10:00:00Z");
  // The external id, the voter and the card are varied one at a time; everything else, the stamps
  // included, is the same in each vote.
  auto voteFor = [&](const std::string& ext, const std::string& token, std::int64_t qr) {
    CarVote v;
    v.CarEventID = show;
    v.CarQRID = qr;
    v.VoterToken = token;
    v.ExternalID = ext;
    v.SourceInstance = "online";
    v.CreatedAt = v.UpdatedAt = t0;
    return repo().UpsertCarVote(ctx(), v);
  };
  ASSERT_TRUE(voteFor("on:1", "tok", (*qrs)[0].ID));
  // The external id is known, so nothing is written even though this copy names the other card. On
  // the next line the id is new but the voter is not, which ends the same way: the call succeeds
  // and the first vote stands.
  ASSERT_TRUE(voteFor("on:1", "tok", (*qrs)[1].ID));  // the same vote again
  ASSERT_TRUE(voteFor("on:2", "tok", (*qrs)[1].ID));  // the voter voted already
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM car_votes"));
  auto vote = repo().FindCarVote(ctx(), show, "tok");
  ASSERT_TRUE(vote && *vote);
  EXPECT_EQ("on:1", (*vote)->ExternalID);
  EXPECT_EQ((*qrs)[0].ID, (*vote)->CarQRID);
  // A new id with a new voter is stored, which shows that the earlier calls were passed over for
  // their keys and not because merging had stopped.
  ASSERT_TRUE(voteFor("on:3", "tok2", (*qrs)[1].ID));
  EXPECT_EQ(2, queryInt("SELECT COUNT(*) FROM car_votes"));

  // Always the first card of the show, so the calls below differ only in external id, votes and
  // stamp.
  auto winner = [&](const std::string& ext, std::int64_t votes, SysTime updatedAt) {
    CarWinner w;
    w.CarEventID = show;
    w.CarQRID = (*qrs)[0].ID;
    w.VotesCount = votes;
    w.ExternalID = ext;
    w.SourceInstance = "online";
    w.CreatedAt = t0;
    w.UpdatedAt = updatedAt;
    return repo().UpsertCarWinner(ctx(), w);
  };
  ASSERT_TRUE(winner("on:1", 3, t0));
  // Newer and with more votes, yet the car already has a winner row under on:1, so it is passed
  // over. The next call has the same stamp and the known id, and is the one that updates.
  ASSERT_TRUE(winner("on:2", 9, t0 + 1s));  // the same car under another id
  ASSERT_TRUE(winner("on:1", 4, t0 + 1s));
  ASSERT_TRUE(winner("on:1", 7, t0));  // older
  auto stored = repo().GetCarWinner(ctx(), show);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ("on:1", stored->ExternalID);
  // The votes went 3, then 4. The 9 came under another id and the 7 came with the older stamp t0,
  // so neither was taken.
  EXPECT_EQ(4, stored->VotesCount);
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM car_winners"));
}

TEST_P(RepoSync, CarMergesNeedAnExternalId) {
  // Both values must be refused in the same way by each of the four merges.
  for (std::optional<std::string> ext : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    CarEvent e;
    e.Name = "x";
    e.ExternalID = ext;
    CarQR q;
    q.ExternalID = ext;
    CarVote v;
    v.ExternalID = ext;
    CarWinner w;
    w.ExternalID = ext;
    struct Case {
      const char* op;
      Status st;
    };
    // The list is built before the first pass, so all four merges have run by then. None of the
    // objects refers to a stored car event, and still the complaint is about the external id, so
    // that check comes before any reference is looked at.
    for (const auto& c : std::vector<Case>{{"UpsertCarEvent", repo().UpsertCarEvent(ctx(), e)},
                                           {"UpsertCarQR", repo().UpsertCarQR(ctx(), q)},
                                           {"UpsertCarVote", repo().UpsertCarVote(ctx(), v)},
                                           {"UpsertCarWinner", repo().UpsertCarWinner(ctx(), w)}}) {
      ASSERT_FALSE(c.st) << c.op;
      EXPECT_EQ(std::string(c.op) + ": external_id required", c.st.error().text());
    }
  }
  EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM car_events"));
}

// ---- references of the other side ----

TEST_P(RepoSync, LookupsOfParticipantsTellMissingFromFound) {
  auto fair = addEvent();
  auto p = addParticipant(fair, "ann@x", false, nowMicros(), std::nullopt);
  // Deleted softly: the row stays in the table with deleted_at set. Late tickets and winners may
  // still refer to such a visitor, so both lookups have to find it.
  mustExec("UPDATE events_participants SET deleted_at = ? WHERE id = ?", {nowMicros(), p});

  auto email = repo().LookupParticipantEmail(ctx(), p);
  ASSERT_TRUE(email) << email.error().text();
  EXPECT_EQ("ann@x", *email);
  auto id = repo().LookupParticipantIDByEmail(ctx(), fair, "ann@x");  // soft-deleted too
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(p, *id);

  // An id that no row has; the test created just one visitor.
  auto noEmail = repo().LookupParticipantEmail(ctx(), p + 100);
  ASSERT_FALSE(noEmail);
  EXPECT_EQ(fmt::format("participant {} not found", p + 100), noEmail.error().text());
  // The address differs from the stored one only in its capital letter, and the lookup does not
  // match it. The message quotes the address as it was asked for, which makes such a mismatch
  // visible.
  auto noId = repo().LookupParticipantIDByEmail(ctx(), fair, "Ann@x");
  ASSERT_FALSE(noId);
  EXPECT_EQ(fmt::format(R"(participant not found by (event={}, email="Ann@x"))", fair),
            noId.error().text());
}

// Tests written with TEST_P run only once their suite is instantiated; this line does that for the
// storage engines, and isPostgres() tells the tests which one they are on.
EVENKO_STORAGE_ENGINES(RepoSync);

}  // namespace
}  // namespace evenko::storage_test
