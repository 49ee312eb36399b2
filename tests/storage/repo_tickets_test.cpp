// Tickets and e-mail verification codes in the repository, on both engines.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "storage/repo_fixture.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;
using storage::Barcode;
using storage::EmailVerification;

// Both helpers write through the repository and return the struct they passed in, so the tests can
// use the ID set on it. They check with EXPECT because GoogleTest's ASSERT macros work only in
// functions returning void; a failed insert is reported and the test goes on.
class RepoTickets : public RepoTest {
 protected:
  Barcode addBarcode(std::int64_t eventId, std::int64_t participantId, const std::string& code) {
    Barcode b;
    b.EventID = eventId;
    b.ParticipantID = participantId;
    b.ParticipantEmail = fmt::format("p{}@example.org", participantId);
    b.Code = code;
    b.EmailStatus = "pending";
    b.B64Image = "iVBORw0KGgo=";
    auto st = repo().CreateBarcode(ctx(), b);
    EXPECT_TRUE(st) << st.error().text();
    return b;
  }
  // A second call with the same address renews the existing row instead of adding one. Both times
  // come from the caller, so a test can place codes in any order of age or make one that has
  // already expired.
  EmailVerification addVerification(const std::string& email, const std::string& code,
                                    SysTime createdAt, SysTime expiredAt) {
    EmailVerification v;
    v.Email = email;
    v.Code = code;
    v.CreatedAt = createdAt;
    v.ExpiredAt = expiredAt;
    auto st = repo().CreateOrUpdateEmailVerification(ctx(), v);
    EXPECT_TRUE(st) << st.error().text();
    return v;
  }
};

TEST_P(RepoTickets, TicketReads) {
  auto b = addBarcode(1, 10, "ABC-123");
  ASSERT_GT(b.ID, 0);
  // Gives event 2 a ticket of its own, so the lookups of ABC-123 under event 2 fail on the pairing
  // and not because the event has no tickets.
  addBarcode(2, 20, "XYZ-999");

  auto byId = repo().GetBarcode(ctx(), b.ID);
  ASSERT_TRUE(byId) << byId.error().text();
  EXPECT_EQ(1, byId->EventID);
  EXPECT_EQ(10, byId->ParticipantID);
  EXPECT_EQ("p10@example.org", byId->ParticipantEmail);
  EXPECT_EQ("ABC-123", byId->Code);
  EXPECT_EQ("pending", byId->EmailStatus);
  EXPECT_EQ("", byId->EmailError);
  EXPECT_EQ("iVBORw0KGgo=", byId->B64Image);
  EXPECT_EQ(b.ID, repo().ParticipantBarCode(ctx(), 10)->ID);
  EXPECT_EQ(b.ID, repo().BarcodeByEventAndCode(ctx(), 1, "ABC-123")->ID);
  // The check-in's read: the same ticket without its image.
  auto forCheckIn = repo().BarcodeForCheckIn(ctx(), 1, "ABC-123");
  ASSERT_TRUE(forCheckIn.has_value());
  EXPECT_EQ(b.ID, forCheckIn->ID);
  EXPECT_EQ(10, forCheckIn->ParticipantID);
  EXPECT_EQ("ABC-123", forCheckIn->Code);
  EXPECT_EQ("", forCheckIn->B64Image);
  EXPECT_TRUE(isBareNotFound(repo().BarcodeForCheckIn(ctx(), 2, "ABC-123")));

  EXPECT_TRUE(isBareNotFound(repo().GetBarcode(ctx(), b.ID + 100)));
  EXPECT_TRUE(isBareNotFound(repo().ParticipantBarCode(ctx(), 11)));
  // Only the exact code of the right event.
  EXPECT_TRUE(isBareNotFound(repo().BarcodeByEventAndCode(ctx(), 2, "ABC-123")));
  // Another letter case, a prefix and a LIKE pattern: each would find ABC-123 if the code were
  // matched by anything looser than equality.
  EXPECT_TRUE(isBareNotFound(repo().BarcodeByEventAndCode(ctx(), 1, "abc-123")));
  EXPECT_TRUE(isBareNotFound(repo().BarcodeByEventAndCode(ctx(), 1, "ABC-12")));
  EXPECT_TRUE(isBareNotFound(repo().BarcodeByEventAndCode(ctx(), 1, "ABC-1%")));

  // Codes are unique over all events.
  Barcode dup;
  // Event and participant differ from those of the tickets above, so the code is the only value
  // that can collide.
  dup.EventID = 3;
  dup.ParticipantID = 30;
  dup.Code = "ABC-123";
  dup.EmailStatus = "pending";
  EXPECT_TRUE(isWrappedUniqueViolation(repo().CreateBarcode(ctx(), dup), "insert barcode"));

  // An update changes code and mail state only.
  b.Code = "ABC-124";
  b.EmailStatus = "failed";
  b.EmailError = "mailbox full";
  b.ParticipantEmail = "ignored@example.org";
  ASSERT_TRUE(repo().UpdateBarcode(ctx(), b));
  auto updated = repo().GetBarcode(ctx(), b.ID);
  EXPECT_EQ("ABC-124", updated->Code);
  EXPECT_EQ("failed", updated->EmailStatus);
  EXPECT_EQ("mailbox full", updated->EmailError);
  EXPECT_EQ("p10@example.org", updated->ParticipantEmail);
}

TEST_P(RepoTickets, PendingTicketMail) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(addBarcode(1, 100 + i, fmt::format("C{}", i)).ID);
  ASSERT_TRUE(repo().ConfirmBarcodeSent(ctx(), ids[1]));
  ASSERT_TRUE(repo().MarkBarcodeEmailFailed(ctx(), ids[3], "550 no such user"));

  auto pending = repo().NotSentBarcodes(ctx());
  ASSERT_TRUE(pending) << pending.error().text();
  std::vector<std::int64_t> got;
  for (const auto& b : *pending) got.push_back(b.ID);
  // Of tickets 0 to 4, number 1 is sent and number 3 failed, which leaves 0, 2 and 4 in the order
  // they were added. A failed ticket is not picked up again by this read.
  EXPECT_EQ((std::vector<std::int64_t>{ids[0], ids[2], ids[4]}), got);

  EXPECT_EQ("sent", repo().GetBarcode(ctx(), ids[1])->EmailStatus);
  auto failed = repo().GetBarcode(ctx(), ids[3]);
  EXPECT_EQ("failed", failed->EmailStatus);
  EXPECT_EQ("550 no such user", failed->EmailError);
  // Confirming clears an earlier failure text.
  ASSERT_TRUE(repo().ConfirmBarcodeSent(ctx(), ids[3]));
  EXPECT_EQ("", repo().GetBarcode(ctx(), ids[3])->EmailError);
}

TEST_P(RepoTickets, CheckInFlagMovesUpdatedAt) {
  // Plain SQL lets the test set updated_at to a fixed time long past, which any later write is
  // bound to exceed.
  mustExec(
      "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, "
      "phone, age, children_count, updated_at) "
      "VALUES (7, 'A', 'B', 'C', 'a@example.org', '1', 1, 0, ?)",
      {at("2020-01-01T00:00:00Z")});
  // Has no WHERE clause, so it relies on the row above being the only participant in the table.
  auto id = queryInt("SELECT id FROM events_participants");
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), id, 7));
  EXPECT_TRUE(repo().GetParticipant(ctx(), id)->EventVisited);
  // Again: still succeeds, still visited, updated_at moves on.
  mustExec("UPDATE events_participants SET updated_at = ?", {at("2020-01-01T00:00:00Z")});
  ASSERT_TRUE(repo().UpdateParticipantVisited(ctx(), id, 7));
  EXPECT_TRUE(repo().GetParticipant(ctx(), id)->EventVisited);
  // The time was set back to 2020 just before the second call, so the count is 1 only if that call
  // wrote the row again. An update that skipped participants already visited would leave 0.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM events_participants WHERE updated_at > ?",
                        {at("2020-01-01T00:00:00Z")}));
}

TEST_P(RepoTickets, VerificationRenewalStartsOver) {
  // CreatedAt and ExpiredAt are compared for equality after the renewal, so this time has to come
  // back from the database unchanged.
  SysTime t0 = nowMicros();
  auto first = addVerification("ann@example.org", "111111", t0, t0 + 10min);
  ASSERT_GT(first.ID, 0);

  // Wrong codes are counted, the address verified and its mail failed.
  EXPECT_EQ(1, *repo().IncrementVerificationFailedAttempts(ctx(), first.ID));
  // The call returns the count after its own increment: 1, then 2, the number the row reads back
  // with. An unknown ID gives not found rather than a count.
  EXPECT_EQ(2, *repo().IncrementVerificationFailedAttempts(ctx(), first.ID));
  EXPECT_TRUE(isBareNotFound(repo().IncrementVerificationFailedAttempts(ctx(), first.ID + 100)));
  auto v = *repo().GetEmailVerification(ctx(), "ann@example.org");
  EXPECT_EQ(2, v.FailedAttempts);
  v.Token = "tok-1";
  v.IsVerified = true;
  ASSERT_TRUE(repo().UpdateEmailVerification(ctx(), v));
  ASSERT_TRUE(repo().MarkVerificationEmailFailed(ctx(), first.ID, first.Code, "timeout"));
  auto byToken = repo().GetEmailVerificationByToken(ctx(), "tok-1");
  ASSERT_TRUE(byToken) << byToken.error().text();
  EXPECT_TRUE(byToken->IsVerified);
  EXPECT_EQ("failed", byToken->EmailStatus);
  EXPECT_EQ("timeout", byToken->EmailError);

  // A renewal overwrites the one row.
  SysTime t1 = t0 + 1min;
  // Created a minute after the first, so a CreatedAt or ExpiredAt kept from the old code would
  // show in the comparisons below.
  auto second = addVerification("ann@example.org", "222222", t1, t1 + 10min);
  EXPECT_EQ(first.ID, second.ID);
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM email_verifications"));
  auto got = repo().GetEmailVerification(ctx(), "ann@example.org");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(first.ID, got->ID);
  EXPECT_EQ("ann@example.org", got->Email);
  EXPECT_EQ("222222", got->Code);
  // From here on, nothing the first code left behind may survive. Otherwise the new code would
  // start out verified, with two failed attempts already counted, or with a mail state of failed.
  EXPECT_EQ("", got->Token);
  EXPECT_FALSE(got->IsVerified);
  EXPECT_EQ("pending", got->EmailStatus);
  EXPECT_EQ("", got->EmailError);
  EXPECT_EQ(0, got->FailedAttempts);
  EXPECT_EQ(t1, got->CreatedAt);
  EXPECT_EQ(t1 + 10min, got->ExpiredAt);
  EXPECT_TRUE(isBareNotFound(repo().GetEmailVerificationByToken(ctx(), "tok-1")));

  // Addresses are compared exactly.
  EXPECT_TRUE(isBareNotFound(repo().GetEmailVerification(ctx(), "Ann@example.org")));
  // Deleting an address that has no row succeeds and changes nothing; the next read still finds
  // the lower-case one.
  ASSERT_TRUE(repo().DeleteEmailVerification(ctx(), "Ann@example.org"));
  EXPECT_TRUE(repo().GetEmailVerification(ctx(), "ann@example.org"));
  ASSERT_TRUE(repo().DeleteEmailVerification(ctx(), "ann@example.org"));
  EXPECT_TRUE(isBareNotFound(repo().GetEmailVerification(ctx(), "ann@example.org")));
}

TEST_P(RepoTickets, VerificationMailQueue) {
  SysTime now = nowMicros();
  // Expiry is compared with the current instant, not with whole seconds.
  auto older = addVerification("older@example.org", "1", now - 2min, now + 1h);
  auto newer = addVerification("newer@example.org", "2", now - 1min, now + 1h);
  // If now is 12:00:00.500, this code ended at 12:00:00.499. Cut to whole seconds the two would be
  // equal, and the code could pass as still valid.
  addVerification("expired@example.org", "3", now - 1h, now - 1ms);
  auto verified = addVerification("verified@example.org", "4", now, now + 1h);
  verified.IsVerified = true;
  verified.Token = "t";
  ASSERT_TRUE(repo().UpdateEmailVerification(ctx(), verified));
  auto sent = addVerification("sent@example.org", "5", now, now + 1h);
  ASSERT_TRUE(repo().ConfirmVerificationEmailSent(ctx(), sent.ID, sent.Code));
  auto failed = addVerification("failed@example.org", "6", now, now + 1h);
  ASSERT_TRUE(repo().MarkVerificationEmailFailed(ctx(), failed.ID, failed.Code, "bounced"));

  auto queue = repo().GetNotSentEmailVerifications(ctx());
  ASSERT_TRUE(queue) << queue.error().text();
  std::vector<std::string> got;
  for (const auto& v : *queue) got.push_back(v.Email);
  // Six codes go in and two come out: the expired, the verified, the sent and the failed one stay
  // behind.
  EXPECT_EQ((std::vector<std::string>{"newer@example.org", "older@example.org"}), got);
  EXPECT_EQ(newer.ID, (*queue)[0].ID);
  EXPECT_EQ(older.ID, (*queue)[1].ID);
  EXPECT_EQ("2", (*queue)[0].Code);
}

// The mail jobs' claims: each claim takes the next pending ticket no live claim holds,
// without its image; a released or passed claim frees the row, a sent mark ends it.
TEST_P(RepoTickets, TicketClaimsHoldALetterForOneSenderUntilTheyPass) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(addBarcode(1, 200 + i, fmt::format("K{}", i)).ID);
  ASSERT_TRUE(repo().ConfirmBarcodeSent(ctx(), ids[1]));
  // The claim calls take the current time as an argument, so the test moves past a claim's end by
  // passing a later time instead of sleeping.
  const SysTime now = nowMicros();
  const SysTime until = now + 1min;
  // Returns the claimed ID, or 0 when no ticket is free. The result has two levels: the outer one
  // tells whether the call worked, the inner one whether it found a ticket.
  auto claim = [&](std::int64_t after, SysTime when) -> std::int64_t {
    auto b = repo().ClaimPendingBarcode(ctx(), after, when, when + 1min);
    EXPECT_TRUE(b) << b.error().text();
    if (!b || !*b) return 0;
    EXPECT_EQ("", (*b)->B64Image);
    EXPECT_EQ("pending", (*b)->EmailStatus);
    return (*b)->ID;
  };
  EXPECT_EQ(ids[0], claim(0, now));
  EXPECT_EQ(ids[2], claim(0, now));       // the first is held, the second sent
  // The given ID is itself left out: ids[3] is free at this point, yet the claim goes on to
  // ids[4].
  EXPECT_EQ(ids[4], claim(ids[3], now));  // after a given id
  // Of six tickets one is sent and 0, 2 and 4 are held, which leaves 3 and 5.
  EXPECT_EQ(2, *repo().CountClaimablePendingBarcodes(ctx(), now));
  ASSERT_TRUE(repo().ReleaseBarcodeClaim(ctx(), ids[2]));
  // The released ticket comes before 3 and 5 because the lowest free ID is taken first.
  EXPECT_EQ(ids[2], claim(0, now));
  EXPECT_EQ(ids[3], claim(0, now));
  EXPECT_EQ(ids[5], claim(0, now));
  EXPECT_EQ(0, claim(0, now));
  // Past the claims, the rows are free again; a sent mark ends a claim.
  ASSERT_TRUE(repo().ConfirmBarcodeSent(ctx(), ids[0]));
  EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM barcodes WHERE id = ? AND claimed_until IS NOT NULL",
                        {ids[0]}));
  // All earlier claims ended at `until`, one second before this time. Ticket 0 is now sent, so 2
  // is the lowest pending one.
  EXPECT_EQ(ids[2], claim(0, until + 1s));
  // Tickets 2 to 5 are pending and 2 was claimed again just above, which leaves three.
  EXPECT_EQ(3, *repo().CountClaimablePendingBarcodes(ctx(), until + 1s));
}

// Senders claiming at the same time never get the same row.
TEST_P(RepoTickets, ConcurrentClaimsTakeEachTicketOnce) {
  constexpr int kTickets = 40, kSenders = 4;
  for (int i = 0; i < kTickets; ++i) addBarcode(1, 300 + i, fmt::format("M{}", i));
  // Sized before the threads start and never resized; each sender appends only to its own inner
  // vector, so no lock is needed.
  std::vector<std::vector<std::int64_t>> taken(kSenders);
  {
    // The jthreads join when this block ends, so `taken` is read only after every sender has
    // finished.
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // The index is captured by value, since the loop changes `s` while the threads run.
      senders.emplace_back([&, s] {
        for (;;) {
          const SysTime now = nowMicros();
          // Claims last a minute and are not released, so the senders run out of free tickets and
          // leave the loop.
          auto b = repo().ClaimPendingBarcode(ctx(), 0, now, now + 1min);
          if (!b || !*b) return;
          taken[s].push_back((*b)->ID);
        }
      });
    }
  }
  std::set<std::int64_t> all;
  std::size_t count = 0;
  for (const auto& t : taken) {
    all.insert(t.begin(), t.end());
    count += t.size();
  }
  EXPECT_EQ(std::size_t(kTickets), count);
  // Both checks are needed: with one ticket taken twice and another missed, the count would still
  // be 40 but the set would hold 39.
  EXPECT_EQ(std::size_t(kTickets), all.size());
}

// Verification codes are claimed newest first, from a cursor; expired and verified codes
// are not mailed.
TEST_P(RepoTickets, VerificationClaimsGoNewestFirst) {
  const SysTime now = nowMicros();
  const auto older = addVerification("a@example.org", "111111", now - 3min, now + 1h);
  const auto newer = addVerification("b@example.org", "222222", now - 1min, now + 1h);
  addVerification("c@example.org", "333333", now - 2min, now - 1s);  // expired
  // Every claim is made at the same `now`, so a code once claimed stays held until it is released.
  // When nothing is free the caller gets an empty struct, whose ID the checks compare with 0.
  auto claim = [&](const std::optional<storage::Repo::VerificationCursor>& after) {
    auto v = repo().ClaimPendingVerification(ctx(), after, now, now + 1min);
    EXPECT_TRUE(v) << v.error().text();
    return v && *v ? **v : EmailVerification{};
  };
  EXPECT_EQ(2, *repo().CountClaimablePendingVerifications(ctx(), now));
  const auto first = claim(std::nullopt);
  EXPECT_EQ(newer.ID, first.ID);
  EXPECT_EQ("222222", first.Code);
  // The cursor is the creation time and ID of the code just claimed; the search goes on to codes
  // older than that.
  const auto second = claim(storage::Repo::VerificationCursor{first.CreatedAt, first.ID});
  EXPECT_EQ(older.ID, second.ID);
  EXPECT_EQ(0, claim(std::nullopt).ID);
  ASSERT_TRUE(repo().ReleaseVerificationClaim(ctx(), older.ID, older.Code));
  // The newer code is still held, so a search from the start passes over it and reaches the
  // released one.
  EXPECT_EQ(older.ID, claim(std::nullopt).ID);
}

// A code renewed while the letter of the one before is on its way: that letter's mark
// (sent or failed) leaves the new code pending, and the next round mails it.
TEST_P(RepoTickets, ALetterOfARenewedCodeDoesNotMarkTheNewCode) {
  for (bool sent : {true, false}) {
    const std::string email = sent ? "sent@example.org" : "failed@example.org";
    const SysTime now = nowMicros();
    addVerification(email, "111111", now - 1min, now + 1h);
    auto old = repo().ClaimPendingVerification(ctx(), std::nullopt, now, now + 1min);
    ASSERT_TRUE(old && *old);
    const auto renewed = addVerification(email, "222222", now, now + 1h);
    ASSERT_EQ((*old)->ID, renewed.ID) << "a renewal keeps the row";
    // The renewal kept the row, so the ID alone cannot tell the two letters apart; the old code
    // passed with it does. The mark must report success although the row now holds 222222.
    ASSERT_TRUE(sent ? repo().ConfirmVerificationEmailSent(ctx(), (*old)->ID, "111111")
                     : repo().MarkVerificationEmailFailed(ctx(), (*old)->ID, "111111", "bounced"));
    // Uses the same `now`, so the first claim's minute has not passed; the renewed row must be
    // free all the same.
    auto next = repo().ClaimPendingVerification(ctx(), std::nullopt, now, now + 1min);
    ASSERT_TRUE(next && *next) << (sent ? "sent" : "failed") << ": the new code is not pending";
    EXPECT_EQ("222222", (*next)->Code);
    // Leaves no pending row behind, so the first claim of the next pass can only find that pass's
    // own address.
    ASSERT_TRUE(repo().ConfirmVerificationEmailSent(ctx(), (*next)->ID, "222222"));
  }
}

// The pace of a job: the first letter goes at once and stamps the time; the next waits
// what is left of the delay; each job has its own.
TEST_P(RepoTickets, MailPaceAcrossSenders) {
  // An error becomes -1ns, which matches none of the waits expected below. With `take` false the
  // call only asks and does not stamp the time.
  auto pace = [&](const std::string& job, std::chrono::nanoseconds delay, bool take) {
    auto w = repo().MailPace(ctx(), job, delay, take);
    EXPECT_TRUE(w) << w.error().text();
    return w.value_or(-1ns);
  };
  EXPECT_EQ(0ns, pace("tickets", 1h, false));
  EXPECT_EQ(0ns, pace("tickets", 1h, true));
  // The call before this one stamped the time, so nearly the whole hour is left. The checks allow
  // a range because real time passes between the two calls.
  const auto wait = pace("tickets", 1h, true);
  EXPECT_GT(wait, 59min);
  EXPECT_LE(wait, 1h);
  EXPECT_EQ(0ns, pace("codes", 1h, true));
  // With no delay there is nothing to wait for, even right after a stamp.
  EXPECT_EQ(0ns, pace("tickets", 0ns, true));
}

// One holder of a round at a time; released, it can be taken again.
TEST_P(RepoTickets, RoundLockHasOneHolder) {
  using Round = storage::Repo::Round;
  auto first = repo().TryLockRound(ctx(), Round::TicketMail);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  auto second = repo().TryLockRound(ctx(), Round::TicketMail);
  ASSERT_TRUE(second) << second.error().text();
  // A round held elsewhere is not an error: the call succeeds and gives back an empty holder.
  EXPECT_FALSE(*second);
  auto other = repo().TryLockRound(ctx(), Round::VerificationMail);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  // Dropping the holder is what releases the round.
  first->reset();
  auto again = repo().TryLockRound(ctx(), Round::TicketMail);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // A round goes on for minutes: the venues' pull cursor does not wait for it.
  const SysTime held = nowUtc();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto cursor = repo().PullServerTime(ctx());
  ASSERT_TRUE(cursor) << cursor.error().text();
  EXPECT_GT(*cursor, held);
}

EVENKO_STORAGE_ENGINES(RepoTickets);

}  // namespace
}  // namespace evenko::storage_test
