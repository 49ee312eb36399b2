// The car show in the repository, on both engines: car events with one active at most,
// stickers and their photos, one vote per voter, results, and winning cars.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "storage/repo_fixture.hpp"

namespace evenko::storage_test {
namespace {

using storage::CarEvent;
using storage::CarQR;
using storage::CarWinner;

// Checks the rules the repository keeps for a car show: which error a missing row gives, what a
// failed step must leave untouched, and in what order lists come back. A car event is made first,
// stickers are added to it in batches, and votes and winners then refer to both by id. The helpers
// record a failure and return a default value instead of stopping, so tests that need a certain
// outcome assert on the repository call directly. Raw SQL counts back up the answers where a
// repository call would show only part of the table.
class RepoCars : public RepoTest {
 protected:
  // Pass createdAt when a test needs a known place in time. The id is read from e after the call
  // because CreateCarEvent fills it in.
  std::int64_t addCarEvent(const std::string& name, bool active = false,
                           SysTime createdAt = zeroTime()) {
    CarEvent e;
    e.Name = name;
    e.IsActive = active;
    e.CreatedAt = createdAt;
    auto st = repo().CreateCarEvent(ctx(), e);
    EXPECT_TRUE(st) << st.error().text();
    return e.ID;
  }
  // Reads the stored row afresh, so tests compare what was saved and not the object they passed
  // in. On an error the test is marked failed and gets an empty event.
  CarEvent carEvent(std::int64_t id) {
    auto e = repo().GetCarEvent(ctx(), id);
    EXPECT_TRUE(e) << e.error().text();
    return e.value_or(CarEvent{});
  }
  // Ids come back in the order the batch returned them, so tests can name stickers by index.
  std::vector<std::int64_t> stickers(std::int64_t carEventId, int count) {
    auto qrs = repo().CreateBlankCarQRs(ctx(), carEventId, count, "venue1");
    EXPECT_TRUE(qrs) << qrs.error().text();
    std::vector<std::int64_t> ids;
    if (qrs)
      for (const auto& q : *qrs) ids.push_back(q.ID);
    return ids;
  }
  CarQR sticker(std::int64_t id) {
    auto q = repo().GetCarQR(ctx(), id);
    EXPECT_TRUE(q) << q.error().text();
    return q.value_or(CarQR{});
  }
  // The first value is true when this voter already had a vote in the event; the second is the
  // sticker that holds the vote. The hash follows from the token, so "tok" is stored with
  // "hash-tok".
  std::pair<bool, std::int64_t> vote(std::int64_t carEventId, std::int64_t qr,
                                     const std::string& token) {
    auto r = repo().InsertCarVote(ctx(), carEventId, qr, token, "hash-" + token, "venue1");
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::pair<bool, std::int64_t>{});
  }
};

TEST_P(RepoCars, MissingRowsAreReportedByTheirOwnKinds) {
  CarEvent ghost;
  ghost.ID = 999;
  ghost.Name = "ghost";
  struct Case {
    const char* op;
    std::function<Status()> run;
    const Kind& kind;
  };
  // Drops the value of a typed result and keeps only success or error, so calls with different
  // return types fit the one signature of Case::run.
  auto status = [](const auto& r) -> Status {
    if (r) return {};
    return fail(r.error());
  };
  // UpdateCarQR is listed with and without a photo, since a missing sticker must be reported
  // either way. GetCarWinner is the one entry that expects the general ErrNotFound.
  std::vector<Case> cases = {
      {"GetCarEvent", [&] { return status(repo().GetCarEvent(ctx(), 999)); }, ErrCarEventNotFound},
      {"GetCarEventByExternalID",
       [&] { return status(repo().GetCarEventByExternalID(ctx(), "venue1:999")); },
       ErrCarEventNotFound},
      {"UpdateCarEvent", [&] { return repo().UpdateCarEvent(ctx(), ghost); }, ErrCarEventNotFound},
      {"DeleteCarEvent", [&] { return repo().DeleteCarEvent(ctx(), 999); }, ErrCarEventNotFound},
      {"GetActiveCarEvent", [&] { return status(repo().GetActiveCarEvent(ctx())); },
       ErrNoActiveCarEvent},
      {"ActivateCarEventTx", [&] { return repo().ActivateCarEventTx(ctx(), 999); },
       ErrCarEventNotFound},
      {"GetCarQR", [&] { return status(repo().GetCarQR(ctx(), 999)); }, ErrCarQRNotFound},
      {"GetCarQRByExternalID",
       [&] { return status(repo().GetCarQRByExternalID(ctx(), "venue1:999")); }, ErrCarQRNotFound},
      {"UpdateCarQR", [&] { return repo().UpdateCarQR(ctx(), 999, "d", std::nullopt, ""); },
       ErrCarQRNotFound},
      {"UpdateCarQR with photo",
       [&] { return repo().UpdateCarQR(ctx(), 999, "d", std::string("x"), "image/jpeg"); },
       ErrCarQRNotFound},
      {"DeleteCarQR", [&] { return repo().DeleteCarQR(ctx(), 999); }, ErrCarQRNotFound},
      {"GetCarWinner", [&] { return status(repo().GetCarWinner(ctx(), 999)); }, ErrNotFound},
  };
  // With this row in place, GetActiveCarEvent has to look at the flag; an empty table would let it
  // pass without doing so.
  addCarEvent("inactive");  // present, but not active
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.op;
    EXPECT_TRUE(st.error().is(c.kind)) << c.op << ": " << st.error().text();
    // The text must equal the kind's own text, so an added prefix fails here even when the kind
    // matches.
    EXPECT_EQ(c.kind.text, st.error().text()) << c.op << ": not the bare kind";
  }
}

TEST_P(RepoCars, CarEventsAreCreatedListedNewestFirstUpdatedAndDeleted) {
  // The fixed past date sets this event behind the next one, which gets its time when it is
  // created, so the order needs no waiting.
  auto older = addCarEvent("Spring show", false, at("2024-04-01T10:00:00Z"));
  CarEvent e;
  e.Name = "Summer show";
  e.Description = "by the lake";
  auto st = repo().CreateCarEvent(ctx(), e);
  ASSERT_TRUE(st) << st.error().text();
  // CreateCarEvent fills the caller's object: the id, "local" as the source when none is given,
  // and one shared time for CreatedAt and UpdatedAt.
  EXPECT_GT(e.ID, older);
  EXPECT_EQ("local", e.SourceInstance);
  EXPECT_FALSE(isZero(e.CreatedAt));
  EXPECT_EQ(e.CreatedAt, e.UpdatedAt);

  auto list = repo().ListCarEvents(ctx());
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(2u, list->size());
  EXPECT_EQ(e.ID, (*list)[0].ID);
  EXPECT_EQ(older, (*list)[1].ID);
  EXPECT_EQ(at("2024-04-01T10:00:00Z"), (*list)[1].CreatedAt);
  EXPECT_EQ("by the lake", (*list)[0].Description);
  EXPECT_FALSE((*list)[0].SyncedAt);

  // Taken from the store before the update, because the check below wants a strictly later time.
  SysTime before = carEvent(e.ID).UpdatedAt;
  e.Name = "Summer show 2";
  // The external id contains the row id, so it can be set only after the insert: an event with id
  // 7 becomes "venue1:7".
  e.ExternalID = "venue1:" + std::to_string(e.ID);
  st = repo().UpdateCarEvent(ctx(), e);
  ASSERT_TRUE(st) << st.error().text();
  CarEvent stored = carEvent(e.ID);
  EXPECT_EQ("Summer show 2", stored.Name);
  EXPECT_EQ(e.ExternalID, stored.ExternalID);
  EXPECT_GT(stored.UpdatedAt, before);
  auto byExt = repo().GetCarEventByExternalID(ctx(), *e.ExternalID);
  ASSERT_TRUE(byExt) << byExt.error().text();
  EXPECT_EQ(e.ID, byExt->ID);

  st = repo().DeleteCarEvent(ctx(), e.ID);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(repo().GetCarEvent(ctx(), e.ID).error().is(ErrCarEventNotFound));
  list = repo().ListCarEvents(ctx());
  ASSERT_TRUE(list);
  EXPECT_EQ(1u, list->size());
}

TEST_P(RepoCars, ActivatingACarEventSwitchesTheOtherOff) {
  auto a = addCarEvent("A", true);
  auto b = addCarEvent("B");
  // Both times are kept because a switch touches two rows: the event that gains the flag and the
  // one that loses it.
  SysTime aBefore = carEvent(a).UpdatedAt, bBefore = carEvent(b).UpdatedAt;

  auto st = repo().ActivateCarEventTx(ctx(), b);
  ASSERT_TRUE(st) << st.error().text();
  auto active = repo().GetActiveCarEvent(ctx());
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(b, active->ID);
  CarEvent aNow = carEvent(a), bNow = carEvent(b);
  EXPECT_FALSE(aNow.IsActive);
  EXPECT_TRUE(bNow.IsActive);
  // The event switched off must get a new UpdatedAt as well, not just a cleared flag.
  EXPECT_GT(aNow.UpdatedAt, aBefore);
  EXPECT_GT(bNow.UpdatedAt, bBefore);

  // An unknown target changes nothing.
  EXPECT_TRUE(repo().ActivateCarEventTx(ctx(), 999).error().is(ErrCarEventNotFound));
  // Had the other events been switched off before the target was found missing, B would now be
  // inactive and no event active. Unchanged times on both rows show that neither was rewritten.
  EXPECT_EQ(bNow.UpdatedAt, carEvent(b).UpdatedAt);
  EXPECT_TRUE(carEvent(b).IsActive);
  EXPECT_EQ(aNow.UpdatedAt, carEvent(a).UpdatedAt);

  // Activating the active one again keeps it the only active one.
  ASSERT_TRUE(repo().ActivateCarEventTx(ctx(), b));
  // Counted in SQL because GetActiveCarEvent returns a single event and would not reveal a second
  // active row.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM car_events WHERE is_active = TRUE"));
}

TEST_P(RepoCars, BlankStickersGetTheirInstancesExternalIdsInOneBatch) {
  auto show = addCarEvent("Show");
  auto qrs = repo().CreateBlankCarQRs(ctx(), show, 3, "venue1");
  ASSERT_TRUE(qrs) << qrs.error().text();
  ASSERT_EQ(3u, qrs->size());
  std::vector<std::int64_t> ids;
  for (const auto& q : *qrs) {
    // Each external id is built from the sticker's own row id, so it differs within the batch:
    // sticker 12 gets "venue1:12".
    EXPECT_EQ("venue1:" + std::to_string(q.ID), q.ExternalID);
    EXPECT_EQ("venue1", q.SourceInstance);
    EXPECT_EQ(show, q.CarEventID);
    CarQR stored = sticker(q.ID);
    EXPECT_EQ(q.ExternalID, stored.ExternalID);
    EXPECT_EQ("venue1", stored.SourceInstance);
    EXPECT_EQ("", stored.Description);
    EXPECT_FALSE(stored.Photo);
    // Stickers of one batch share a creation time, so CreatedAt can't tell them apart or order
    // them.
    EXPECT_EQ(sticker(qrs->front().ID).CreatedAt, stored.CreatedAt);
    auto byExt = repo().GetCarQRByExternalID(ctx(), *q.ExternalID);
    ASSERT_TRUE(byExt) << byExt.error().text();
    EXPECT_EQ(q.ID, byExt->ID);
    ids.push_back(q.ID);
  }
  auto listed = repo().ListCarQRsByEvent(ctx(), show);
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::int64_t> listedIds;
  for (const auto& q : *listed) listedIds.push_back(q.ID);
  // The list keeps the order in which the batch was returned.
  EXPECT_EQ(ids, listedIds);

  // Zero and negative counts are refused with the count in the message, as in "count must be > 0,
  // got -2". The row count after the loop shows that neither call stored anything.
  for (int count : {0, -2}) {
    auto bad = repo().CreateBlankCarQRs(ctx(), show, count, "venue1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(fmt::format("count must be > 0, got {}", count), bad.error().text());
  }
  EXPECT_EQ(3, queryInt("SELECT COUNT(*) FROM car_qrs"));
}

TEST_P(RepoCars, AFailedStickerTakesItsWholeBatchBack) {
  auto show = addCarEvent("Show");
  // The external id the second sticker of the next batch would get is already taken.
  std::int64_t next = queryInt("SELECT COALESCE(MAX(id), 0) FROM car_qrs") + 1;
  mustExec("INSERT INTO car_qrs (car_event_id, external_id) VALUES (?, ?)",
           {show, "venue1:" + std::to_string(next + 2)});
  auto qrs = repo().CreateBlankCarQRs(ctx(), show, 3, "venue1");
  // The clash comes when the external id is set, after the sticker's row was inserted, so only
  // undoing the batch can remove that row.
  EXPECT_TRUE(isWrappedUniqueViolation(qrs, "set external_id"));
  // The planted row alone remains; even the batch's first sticker, which had no clash, is gone.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM car_qrs"));
}

TEST_P(RepoCars, PhotosAreListedWithoutTheirBytesAndKeptWhenNoneIsGiven) {
  auto show = addCarEvent("Show");
  auto ids = stickers(show, 2);
  // The length is given because the bytes contain a zero, where a plain C string would end: 4
  // escaped bytes, 6 for " bytes", 1 zero and 4 for "more" make 15. A photo cut at the zero would
  // fail the comparison below.
  const std::string jpeg("\xff\xd8\xff\xe0 bytes\0more", 15);
  ASSERT_TRUE(repo().UpdateCarQR(ctx(), ids[0], "Red roadster", jpeg, "image/jpeg"));
  CarQR withPhoto = sticker(ids[0]);
  EXPECT_EQ(jpeg, withPhoto.Photo);
  EXPECT_EQ("image/jpeg", withPhoto.PhotoMime);
  ASSERT_TRUE(withPhoto.PhotoUpdatedAt);

  auto listed = repo().ListCarQRsByEvent(ctx(), show);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(2u, listed->size());
  // In a list, Photo being set only says that a photo exists; its content is not the image. A
  // sticker without one has no value at all.
  ASSERT_TRUE((*listed)[0].Photo);
  EXPECT_NE(jpeg, *(*listed)[0].Photo) << "the list must not carry the photo bytes";
  EXPECT_EQ("Red roadster", (*listed)[0].Description);
  EXPECT_EQ("image/jpeg", (*listed)[0].PhotoMime);
  EXPECT_FALSE((*listed)[1].Photo);
  EXPECT_EQ("", (*listed)[1].PhotoMime);

  // No photo means "leave it as it is", not "remove it". The empty type passed along is ignored
  // too, so "image/jpeg" stays.
  ASSERT_TRUE(repo().UpdateCarQR(ctx(), ids[0], "Blue roadster", std::nullopt, ""));
  CarQR kept = sticker(ids[0]);
  EXPECT_EQ("Blue roadster", kept.Description);
  EXPECT_EQ(jpeg, kept.Photo);
  EXPECT_EQ("image/jpeg", kept.PhotoMime);
  // The two times move separately: a new description advances UpdatedAt, while PhotoUpdatedAt
  // stays with the unchanged photo.
  EXPECT_EQ(withPhoto.PhotoUpdatedAt, kept.PhotoUpdatedAt);
  EXPECT_GT(kept.UpdatedAt, withPhoto.UpdatedAt);

  ASSERT_TRUE(repo().DeleteCarQR(ctx(), ids[1]));
  EXPECT_TRUE(repo().GetCarQR(ctx(), ids[1]).error().is(ErrCarQRNotFound));
}

TEST_P(RepoCars, AVoterVotesOncePerCarEvent) {
  auto show = addCarEvent("Show");
  auto otherShow = addCarEvent("Other show");
  auto ids = stickers(show, 2);
  auto otherIds = stickers(otherShow, 1);

  EXPECT_EQ(std::pair(false, ids[0]), vote(show, ids[0], "tok"));
  // A second vote for another car answers with the first car and stores nothing.
  EXPECT_EQ(std::pair(true, ids[0]), vote(show, ids[1], "tok"));
  EXPECT_EQ(std::pair(false, ids[1]), vote(show, ids[1], "tok2"));
  // The limit holds per event and token together, so "tok" may vote again in another show.
  EXPECT_EQ(std::pair(false, otherIds[0]), vote(otherShow, otherIds[0], "tok"));
  // Four votes were tried and one was turned down, which leaves three rows.
  EXPECT_EQ(3, queryInt("SELECT COUNT(*) FROM car_votes"));

  auto found = repo().FindCarVote(ctx(), show, "tok");
  ASSERT_TRUE(found) << found.error().text();
  // There are two layers: the outer result tells whether the lookup worked, the inner optional
  // whether a vote exists. A voter without a vote is therefore a success with an empty value, as
  // checked at the end.
  ASSERT_TRUE(*found);
  const auto& v = **found;
  EXPECT_EQ(show, v.CarEventID);
  EXPECT_EQ(ids[0], v.CarQRID);
  EXPECT_EQ("tok", v.VoterToken);
  EXPECT_EQ("hash-tok", v.VoterIPUAHash);
  EXPECT_EQ("venue1:" + std::to_string(v.ID), v.ExternalID);
  EXPECT_EQ("venue1", v.SourceInstance);
  EXPECT_FALSE(v.SyncedAt);

  auto none = repo().FindCarVote(ctx(), show, "nobody");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

TEST_P(RepoCars, ResultsListEveryStickerMostVotesFirst) {
  auto show = addCarEvent("Show");
  auto q = stickers(show, 4);
  ASSERT_TRUE(repo().UpdateCarQR(ctx(), q[2], "Photo car", std::string("img"), "image/jpeg"));
  // Each vote has its own token, since a repeated one would not be counted. The totals are 2 for
  // q[2], 1 each for q[1] and q[3], and 0 for q[0].
  vote(show, q[2], "a");
  vote(show, q[3], "b");
  vote(show, q[2], "c");
  vote(show, q[1], "d");
  auto results = repo().CarVoteResultsByEvent(ctx(), show);
  ASSERT_TRUE(results) << results.error().text();
  struct Want {
    std::int64_t id;
    std::int64_t votes;
    bool photo;
  };
  // q[1] and q[3] tie at one vote. q[3] got its vote first, yet q[1] comes first, so ties follow
  // the stickers' order and not the time of voting. q[0] is listed although nobody voted for it.
  std::vector<Want> want = {{q[2], 2, true}, {q[1], 1, false}, {q[3], 1, false}, {q[0], 0, false}};
  ASSERT_EQ(want.size(), results->size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& r = (*results)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].id, r.CarQRID);
    EXPECT_EQ(want[i].votes, r.Votes);
    EXPECT_EQ(want[i].photo, r.HasPhoto);
    // The token joins instance and id with a dash, unlike the colon in external ids.
    EXPECT_EQ("venue1-" + std::to_string(r.CarQRID), r.Token);
    EXPECT_EQ(sticker(r.CarQRID).UpdatedAt, r.UpdatedAt);
  }
  // An event without stickers gives an empty list, not an error.
  auto empty = repo().CarVoteResultsByEvent(ctx(), addCarEvent("Empty"));
  ASSERT_TRUE(empty && empty->empty());
}

TEST_P(RepoCars, TheSameCarIsStoredOnceAsWinner) {
  auto show = addCarEvent("Show");
  auto q = stickers(show, 2);
  // Returns the winner along with the status, because SaveCarWinner writes the id, source and
  // external id into the object it is given.
  auto save = [&](std::int64_t qr, std::int64_t votes) {
    CarWinner w;
    w.CarEventID = show;
    w.CarQRID = qr;
    w.VotesCount = votes;
    auto st = repo().SaveCarWinner(ctx(), w);
    return std::pair(st, w);
  };
  auto [st, first] = save(q[0], 5);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GT(first.ID, 0);
  EXPECT_EQ("local", first.SourceInstance);
  EXPECT_EQ("local:" + std::to_string(first.ID), first.ExternalID);

  // The vote count differs this time, but event and car are the same, and that is enough to be
  // refused. The stored row must still show 5 votes afterwards, not 6.
  auto again = save(q[0], 6).first;
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrCarEventHasWinners)) << again.error().text();
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM car_winners"));

  auto stored = repo().GetCarWinner(ctx(), show);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(first.ID, stored->ID);
  EXPECT_EQ(5, stored->VotesCount);
  EXPECT_EQ(first.ExternalID, stored->ExternalID);

  // Another car of the same event is accepted as a further winner. GetCarWinner then returns this
  // later one, although it has fewer votes than the first (3 against 5).
  auto [st2, second] = save(q[1], 3);
  ASSERT_TRUE(st2) << st2.error().text();
  stored = repo().GetCarWinner(ctx(), show);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(second.ID, stored->ID);
  EXPECT_EQ(q[1], stored->CarQRID);
}

EVENKO_STORAGE_ENGINES(RepoCars);

}  // namespace
}  // namespace evenko::storage_test
