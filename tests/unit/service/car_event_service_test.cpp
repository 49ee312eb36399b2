// The car show's management side over a real SQLite database.

#include "service/car_event_service.hpp"

#include <gtest/gtest.h>

#include "sqlite_repo.hpp"

namespace evenko::service {
namespace {

// Drives CarEventService through the life of a car show: creating and activating it, making its
// blank QR cards, filling in a card and deleting the show. Tests call the service and read the
// result back through it; the winner row alone is written straight to the repository. The instance
// id "venue-1" runs through the external ids and tokens, and its own "-" puts the token parsing to
// the test.
class CarEventServiceTest : public SqliteRepoTest {
 protected:
  // An instance id with "-" in it, as installations are often named.
  CarEventService service(const std::string& instance = "venue-1") {
    // The second argument is null in all these tests, so the methods they call have to work
    // without it.
    return CarEventService(*repo_, nullptr, instance);
  }
};

TEST(CarQRToken, ExternalIdsAndTokensTurnIntoEachOther) {
  struct Case {
    const char* externalId;
    const char* token;
  };
  const Case cases[] = {
      {"venue1:17", "venue1-17"},
      {"venue-1:17", "venue-1-17"},  // the last "-" is the separator
      {"a-b-c:5", "a-b-c-5"},
  };
  // Going back, the split must be at the last "-", since the instance id may hold others.
  // Splitting "venue-1-17" at the first would give "venue:1-17".
  for (const auto& c : cases) {
    EXPECT_EQ(c.token, carQRToken(c.externalId));
    EXPECT_EQ(c.externalId, carQRExternalId(c.token));
  }
  // A token with no separator comes back unchanged.
  EXPECT_EQ("nodash", carQRExternalId("nodash"));
}

TEST_F(CarEventServiceTest, ShowsAreCreatedWithTheirExternalIdAndOneIsActiveAtATime) {
  auto svc = service();
  // Names are trimmed before the check, so one made of spaces and tabs counts as empty.
  auto blank = svc.Create(ctx_, "  \t ", "x");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().is(ErrValidation));
  EXPECT_EQ("validation error: name is required", blank.error().text());

  auto a = svc.Create(ctx_, "  Ретро  ", "old cars");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ("Ретро", a->Name);
  EXPECT_FALSE(a->IsActive);
  EXPECT_EQ(fmt::format("venue-1:{}", a->ID), a->ExternalID.value_or(""));
  EXPECT_EQ("venue-1", a->SourceInstance);
  auto b = svc.Create(ctx_, "Tuning", "");
  ASSERT_TRUE(b);

  ASSERT_TRUE(svc.Update(ctx_, a->ID, "", "", true));
  // Activating the second show must switch the first one off. The first is therefore read again
  // below, not judged by the earlier struct.
  ASSERT_TRUE(svc.Update(ctx_, b->ID, " New name ", "d", true));
  auto active = svc.GetActive(ctx_);
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(b->ID, active->ID);
  EXPECT_EQ("New name", active->Name);
  auto first = svc.Get(ctx_, a->ID);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->IsActive);
  EXPECT_EQ("Ретро", first->Name) << "a blank name keeps the old one";
  EXPECT_EQ("", first->Description) << "the description is always replaced";

  auto missing = svc.Update(ctx_, 999, "x", "", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrCarEventNotFound));
}

TEST_F(CarEventServiceTest, StickersAreMadeInBatchesAndFoundByToken) {
  auto svc = service();
  auto show = svc.Create(ctx_, "Show", "");
  ASSERT_TRUE(show);
  // These counts lie just outside 1..500 or are negative; the call after the loop takes the upper
  // bound itself.
  for (std::int64_t bad : {0, -1, 501}) {
    auto r = svc.GenerateBlankQRs(ctx_, show->ID, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ("validation error: count must be 1..500", r.error().text());
  }
  auto made = svc.GenerateBlankQRs(ctx_, show->ID, 500);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(500u, made->size());
  const auto& first = made->front();
  // The token is the external id with its ":" turned into "-", so card 1 has "venue-1-1".
  EXPECT_EQ(fmt::format("venue-1-{}", first.ID), first.Token);
  EXPECT_FALSE(first.Filled);
  EXPECT_FALSE(first.HasPhoto);

  auto found = svc.GetQRByToken(ctx_, first.Token);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(first.ID, found->ID);
  // The token is well formed but has no card behind it, which gives the card's own error kind.
  auto unknown = svc.GetQRByToken(ctx_, "venue-1-999999");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrCarQRNotFound));

  auto listed = svc.ListQRs(ctx_, show->ID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(500u, listed->size());
  EXPECT_LT(listed->front().ID, listed->back().ID);
}

TEST_F(CarEventServiceTest, ACardTakesAJpegPhotoOfAtMostTwoMebibytes) {
  auto svc = service();
  auto show = svc.Create(ctx_, "Show", "");
  ASSERT_TRUE(show);
  auto made = svc.GenerateBlankQRs(ctx_, show->ID, 1);
  ASSERT_TRUE(made);
  const auto qr = made->front();

  // The photo check rests on the first three bytes, FF D8 FF. What follows here is filler and no
  // real image, yet it is accepted.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, 'j');
  struct Bad {
    std::string photo;
    const Kind* kind;
  };
  // Two bytes are too short for the signature, and an empty photo is refused as well. The last
  // case has the right signature but is three bytes over the limit.
  const Bad bad[] = {
      {std::string("\xFF\xD8", 2), &ErrPhotoNotImage},
      {"GIF89a", &ErrPhotoNotImage},
      {"", &ErrPhotoNotImage},
      {std::string("\xFF\xD8\xFF", 3) + std::string(kMaxCardPhotoBytes, 'x'), &ErrPhotoTooLarge},
  };
  for (const auto& b : bad) {
    auto st = svc.UpdateQR(ctx_, qr.ID, "x", b.photo);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(*b.kind)) << st.error().text();
  }
  // After four refused updates the card must still have no photo.
  auto none = svc.GetQRPhoto(ctx_, qr.Token);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNotFound));

  // 3 + (kMaxCardPhotoBytes - 3) is exactly the limit, which is still allowed.
  const std::string biggest = std::string("\xFF\xD8\xFF", 3) + std::string(kMaxCardPhotoBytes - 3, 'x');
  ASSERT_TRUE(svc.UpdateQR(ctx_, qr.ID, "ignored", biggest));
  ASSERT_TRUE(svc.UpdateQR(ctx_, qr.ID, "Волга ГАЗ-21", jpeg));
  // std::nullopt means "leave the photo alone", unlike the empty string, which is refused above.
  // The description is replaced either way.
  ASSERT_TRUE(svc.UpdateQR(ctx_, qr.ID, "Волга ГАЗ-21, 1962", std::nullopt));  // photo stays
  auto photo = svc.GetQRPhoto(ctx_, qr.Token);
  ASSERT_TRUE(photo) << photo.error().text();
  EXPECT_EQ(jpeg, photo->bytes);
  EXPECT_EQ("image/jpeg", photo->contentType);
  auto card = svc.GetQRByToken(ctx_, qr.Token);
  ASSERT_TRUE(card);
  EXPECT_EQ("Волга ГАЗ-21, 1962", card->Description);
  EXPECT_TRUE(card->HasPhoto);
  EXPECT_TRUE(card->Filled);
  auto listed = svc.ListQRs(ctx_, show->ID);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->front().HasPhoto) << "told from the list without the bytes";

  auto missing = svc.UpdateQR(ctx_, 999999, "x", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrCarQRNotFound));
  ASSERT_TRUE(svc.DeleteQR(ctx_, qr.ID));
  EXPECT_FALSE(svc.GetQRByToken(ctx_, qr.Token));
}

TEST_F(CarEventServiceTest, AShowWithItsWinnerDrawnIsNotDeleted) {
  auto svc = service();
  auto show = svc.Create(ctx_, "Show", "");
  ASSERT_TRUE(show);
  auto made = svc.GenerateBlankQRs(ctx_, show->ID, 1);
  ASSERT_TRUE(made);
  auto other = svc.Create(ctx_, "Other", "");
  ASSERT_TRUE(other);
  // A show without a winner can be deleted, and deleting it again reports that it is not found.
  ASSERT_TRUE(svc.Delete(ctx_, other->ID));
  auto gone = svc.Delete(ctx_, other->ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrCarEventNotFound));

  // Saving the winner through the repository sets up the refusal without running a vote or a draw.
  storage::CarWinner w;
  w.CarEventID = show->ID;
  w.CarQRID = made->front().ID;
  w.VotesCount = 3;
  w.SourceInstance = "venue-1";
  ASSERT_TRUE(repo_->SaveCarWinner(ctx_, w));
  auto refused = svc.Delete(ctx_, show->ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrCarEventHasWinners));
  EXPECT_EQ("car event already has winners", refused.error().text());
  // The refusal must leave the show in place.
  EXPECT_TRUE(svc.Get(ctx_, show->ID));
}

}  // namespace
}  // namespace evenko::service
