// Rows a venue pushed and then pulled back: only an exact return is left out of the merge.

#include "service/sync_echo.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace evenko::service {
namespace {

// Baseline registration that the tests both push and compare against. SurName, ExternalID and
// SyncedAt stay at their defaults, so a test can tell a later value from an unset one.
storage::Participant participant() {
  storage::Participant p;
  p.ID = 7;
  p.EventID = 3;
  p.FirstName = "Анна";
  p.LastName = "Smith";
  p.Email = "anna@example.org";
  p.Phone = "+7 900";
  p.Age = 34;
  p.ChildrenCount = 2;
  p.Sex = "f";
  p.SourceInstance = "V";
  p.UpdatedAt = SysTime(1781000000, 123456000);
  return p;
}

// Belongs to the registration above: same event, ParticipantID 7 and the same email address.
storage::Barcode ticket() {
  storage::Barcode b;
  b.ID = 9;
  b.EventID = 3;
  b.ParticipantID = 7;
  b.ParticipantEmail = "anna@example.org";
  b.Code = "V0010000000007";
  b.EmailStatus = "sent";
  b.UpdatedAt = SysTime(1781000000, 123456000);
  return b;
}

TEST(PushedRows, TheRowAsPushedComesBackWithTheOnlineIdsAndStamps) {
  PushedRows pushed;
  pushed.add(participant());
  pushed.add(ticket());
  // Each test seals the set after its last add and before its first cameBack; keep that order in
  // new tests.
  pushed.seal();
  // The online copy has its own ids and sync stamp; a merge would change nothing here.
  auto p = participant();
  p.ID = 501;
  p.SyncedAt = SysTime(1781000100, 0);
  p.CreatedAt = SysTime(1781000050, 0);
  auto b = ticket();
  b.ID = 601;
  // The ticket's link moves to 501, the id just given to the online registration. ParticipantEmail
  // is unchanged, and the ticket must still count as returned.
  b.ParticipantID = 501;
  EXPECT_TRUE(pushed.cameBack(p));
  EXPECT_TRUE(pushed.cameBack(b));
}

TEST(PushedRows, AnyChangeAMergeWouldApplyIsMerged) {
  PushedRows pushed;
  pushed.add(participant());
  pushed.add(ticket());
  pushed.seal();
  // An ExternalID of "" must differ from the baseline's absent one. The UpdatedAt entry adds 1000
  // ns to the baseline, so a difference of one microsecond has to be noticed.
  const std::function<void(storage::Participant&)> participantChanges[] = {
      [](auto& p) { p.EventID = 4; },          [](auto& p) { p.Email = "bob@example.org"; },
      [](auto& p) { p.FirstName = "Анн"; },    [](auto& p) { p.LastName = ""; },
      [](auto& p) { p.SurName = "B"; },        [](auto& p) { p.Phone = "+7 901"; },
      [](auto& p) { p.Age = 35; },             [](auto& p) { p.ChildrenCount = 0; },
      [](auto& p) { p.Sex = "m"; },            [](auto& p) { p.EventVisited = true; },
      [](auto& p) { p.ExternalID = ""; },      [](auto& p) { p.ExternalID = "W:1"; },
      [](auto& p) { p.UpdatedAt = SysTime(1781000000, 123457000); },
      // Fields that only swap places must not look alike.
      [](auto& p) { std::swap(p.FirstName, p.LastName); },
  };
  // Each change is applied to a fresh copy, so a wrong result points to that single change; the
  // index in the message finds its entry.
  for (std::size_t i = 0; i < std::size(participantChanges); ++i) {
    auto p = participant();
    participantChanges[i](p);
    EXPECT_FALSE(pushed.cameBack(p)) << "participant change " << i;
  }
  const std::function<void(storage::Barcode&)> ticketChanges[] = {
      [](auto& b) { b.Code = "V0010000000008"; },  [](auto& b) { b.EventID = 4; },
      [](auto& b) { b.ParticipantEmail = "bob@example.org"; },
      [](auto& b) { b.EmailStatus = "failed"; },
      [](auto& b) { b.UpdatedAt = SysTime(1781000001, 123456000); },
  };
  for (std::size_t i = 0; i < std::size(ticketChanges); ++i) {
    auto b = ticket();
    ticketChanges[i](b);
    EXPECT_FALSE(pushed.cameBack(b)) << "ticket change " << i;
  }
}

TEST(PushedRows, NothingPushedNothingComesBack) {
  PushedRows pushed;
  // Sealing without any add is allowed, and every lookup then answers false.
  pushed.seal();
  EXPECT_FALSE(pushed.cameBack(participant()));
  EXPECT_FALSE(pushed.cameBack(ticket()));
}

}  // namespace
}  // namespace evenko::service
