// Tickets over a real SQLite database: the code format, the QR image read back by zbar,
// ticket creation with its failure chain, and the check-in outcomes.

#include "service/barcode_service.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/base64.hpp"
#include "service/event_service.hpp"
#include "sqlite_repo.hpp"
#include "support/image_check.hpp"

namespace evenko::service {
namespace {

// Runs BarcodeService, and EventService on top of it, against the SQLite repository that the base
// fixture provides. The two helpers insert an event and then a participant registered for it, and
// hand back the ids the database gave. The tests generate codes, create tickets, reread the stored
// rows and check visitors in. Where a code collision is needed, a scripted digit source takes the
// place of the random one, so the collision happens on a known attempt.
class BarcodeServiceTest : public SqliteRepoTest {
 protected:
  // With id 0 the database picks the id, which is read back from e.ID. Any other id goes through
  // UpsertEvent, so that a test can choose it, as event(1000) does to get a four-digit id. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value.
  std::int64_t event(std::int64_t id = 0) {
    storage::Event e;
    e.ID = id;
    e.Name = "Fair";
    e.RegistrationEnabled = true;
    auto st = id ? repo_->UpsertEvent(ctx_, e) : repo_->CreateEvent(ctx_, e);
    EXPECT_TRUE(st) << st.error().text();
    return e.ID;
  }

  std::int64_t participant(std::int64_t eventId, const std::string& email) {
    storage::Participant p;
    p.FirstName = "Ann";
    p.Email = email;
    p.Sex = "female";
    p.Age = 30;
    p.SourceInstance = "a-site";
    auto st = repo_->CreateEventParticipant(ctx_, eventId, p);
    EXPECT_TRUE(st) << st.error().text();
    return p.ID;
  }
};

// A code is the first character of the instance id in upper case, the event id padded with zeros
// to at least three digits, and ten random digits. "a-site" with event 7 gives "A007" plus ten
// digits, 14 characters. Padding never cuts: event 1000 gives "A1000" and 15 characters.
TEST_F(BarcodeServiceTest, CodesJoinInstanceEventAndTenRandomDigits) {
  struct Case {
    std::string instance;
    std::int64_t eventId;
    std::string pattern;
  };
  const Case ok[] = {{"a-site", 7, "^A007[0-9]{10}$"},
                     {"7x", 7, "^7007[0-9]{10}$"},
                     {"Z", 999, "^Z999[0-9]{10}$"},
                     {"q", 5, "^Q005[0-9]{10}$"},
                     {"a", 1000, "^A1000[0-9]{10}$"},
                     {"a", 1234567, "^A1234567[0-9]{10}$"}};
  for (const auto& c : ok) {
    BarcodeService s(c.instance, *repo_);
    auto code = s.GenerateCode(c.eventId);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_TRUE(std::regex_match(*code, std::regex(c.pattern))) << *code;
  }
  struct Bad {
    std::string instance;
    std::int64_t eventId;
    std::string text;
  };
  // The instance check looks at the first byte, not the first letter. "é" is C3 A9 in UTF-8, so
  // the byte C3 is refused, and the message prints it as the character U+00C3, which is C3 83 in
  // UTF-8.
  const Bad bad[] = {
      {"", 7, "format instance_id: instance_id cannot be empty"},
      {"-site", 7, "format instance_id: instance_id must be alphanumeric, got: -"},
      {"\xc3\xa9t\xc3\xa9", 7, "format instance_id: instance_id must be alphanumeric, got: \xc3\x83"},
      {"a", 0, "format event_id: event_id must be positive, got: 0"},
      {"a", -3, "format event_id: event_id must be positive, got: -3"},
  };
  for (const auto& c : bad) {
    BarcodeService s(c.instance, *repo_);
    auto code = s.GenerateCode(c.eventId);
    ASSERT_FALSE(code) << c.instance << " " << c.eventId;
    EXPECT_EQ(c.text, code.error().text());
  }
}

TEST_F(BarcodeServiceTest, RandomDigitsDoNotRepeat) {
  BarcodeService s("a", *repo_);
  std::set<std::string> seen;
  // The set drops duplicates, so a repeated code shows as a size below 200. There are 200 * 199 /
  // 2 = 19900 pairs of draws.
  for (int i = 0; i < 200; ++i) seen.insert(s.GenerateCode(1).value());
  // Two of 200 draws from 10^10 codes agree with probability below 2e-6.
  EXPECT_EQ(200u, seen.size());
}

TEST_F(BarcodeServiceTest, ImageIsA300SquareGrayPngWithCentredModulesThatReadsBack) {
  BarcodeService s("a-site", *repo_);
  storage::Barcode b;
  b.Code = "A0071234";
  auto png = s.GenerateBarcodeImage(b);
  ASSERT_TRUE(png) << png.error().text();
  auto img = testing::readPng(*png);
  ASSERT_TRUE(img);
  EXPECT_EQ(300, img->width);
  EXPECT_EQ(300, img->height);
  EXPECT_EQ(0, img->colorType);  // gray
  ASSERT_EQ(300u * 300u, img->gray.size());
  // Pixels lie row by row, so (x, y) is at y * 300 + x. The size assertion above keeps these reads
  // within the buffer.
  auto px = [&](int x, int y) { return img->gray[static_cast<std::size_t>(y) * 300 + x]; };
  // 21 modules of 14 pixels = 294, offset 3: the finder pattern's corner starts at (3,3).
  EXPECT_EQ(255, px(2, 2));
  EXPECT_EQ(0, px(3, 3));
  // Seven modules cover 98 pixels, x = 3 to 100, so 100 must be black and 101 white. Checking both
  // sides of an edge catches a shift of one pixel.
  EXPECT_EQ(0, px(3 + 14 * 7 - 1, 3));    // the finder is 7 modules wide
  EXPECT_EQ(255, px(3 + 14 * 7, 3));      // then the separator
  EXPECT_EQ(0, px(296, 3));               // top-right finder ends at 3 + 294 - 1
  EXPECT_EQ(255, px(297, 3));
  EXPECT_EQ(std::vector<std::string>{"A0071234"}, testing::readQRCodes(*png));
}

// The two creation methods differ in the email status they store: "pending" leaves the ticket for
// the mail job, "sent" keeps it out.
TEST_F(BarcodeServiceTest, CreatedTicketsStoreTheirStateCodeAndImage) {
  const auto eventId = event();
  const auto pid = participant(eventId, "ann@example.org");
  BarcodeService s("a-site", *repo_);
  auto pending = s.CreateParticipantBarcode(ctx_, eventId, pid, "ann@example.org");
  ASSERT_TRUE(pending) << pending.error().text();
  auto sent = s.CreateParticipantBarcodeNoEmail(ctx_, eventId, pid, "ann@example.org");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_NE(pending->Code, sent->Code);
  // Iterating over pointers lets the loop tell by address which ticket it holds, and so which
  // status to expect.
  for (const auto* b : {&*pending, &*sent}) {
    auto stored = repo_->GetBarcode(ctx_, b->ID);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(b->Code, stored->Code);
    EXPECT_EQ(b == &*pending ? "pending" : "sent", stored->EmailStatus);
    auto png = base64::decode(stored->B64Image);
    ASSERT_TRUE(png);
    EXPECT_EQ(std::vector<std::string>{b->Code}, testing::readQRCodes(*png));
  }
}

// Digits that repeat `first` `times` times, then count up from 1.
CodeDigits scripted(std::string first, int times) {
  // The lambda captures by value, so the counter sits behind a shared pointer: copies of the
  // function go on with the same count.
  auto calls = std::make_shared<int>(0);
  return [=](std::size_t n) {
    int call = (*calls)++;
    if (call < times) return first;
    // With times = 2 and n = 10, calls 0 and 1 return `first`, and call 2 gives 2 - 2 + 1 = 1,
    // padded to "0000000001".
    return fmt::format("{:0{}d}", call - times + 1, n);
  };
}

TEST_F(BarcodeServiceTest, ACodeTakenOnInsertIsReplacedAndGivesUpAfterTenAttempts) {
  const auto eventId = event();
  const auto pid = participant(eventId, "ann@example.org");
  // This must be exactly the code the service builds from ten zeros, "A0010000000000" for event 1,
  // or the insert below would cause no collision.
  const std::string taken = fmt::format("A{:03d}0000000000", eventId);
  auto n = db_->exec(ctx_,
                     "INSERT INTO barcodes (event_id, participant_id, participant_email, code) "
                     "VALUES (?, ?, 'x@example.org', ?)",
                     {eventId, pid, taken});
  ASSERT_TRUE(n) << n.error().text();

  // Attempts one and two hit the taken code and the third gets "0000000001", well within the limit
  // of ten.
  BarcodeService twice("a-site", *repo_, scripted("0000000000", 2));
  auto b = twice.CreateParticipantBarcode(ctx_, eventId, pid, "ann@example.org");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(fmt::format("A{:03d}0000000001", eventId), b->Code);
  // A new code needs a new image. Reading the QR back shows that the picture of a refused code was
  // not kept.
  auto png = base64::decode(b->B64Image);
  ASSERT_TRUE(png);
  EXPECT_EQ(std::vector<std::string>{b->Code}, testing::readQRCodes(*png)) << "image of the new code";

  BarcodeService always("a-site", *repo_, scripted("0000000000", 1000));
  auto none = always.CreateParticipantBarcode(ctx_, eventId, pid, "ann@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ("failed to generate unique code after 10 attempts", none.error().text());
}

TEST_F(BarcodeServiceTest, ARegistrationWhoseTicketFailsLeavesNothingBehind) {
  const auto eventId = event();
  BarcodeService barcodes("-site", *repo_);
  EventService events(*repo_, barcodes);
  storage::Participant p;
  p.FirstName = "Ann";
  p.Email = "ann@example.org";
  auto t = events.RegisterParticipantManual(ctx_, eventId, p);
  ASSERT_FALSE(t);
  // The text shows the chain of wrappers: registration, code generation, then the instance check
  // that failed.
  EXPECT_EQ("create barcode: generate code: format instance_id: instance_id must be "
            "alphanumeric, got: -",
            t.error().text());
  EXPECT_TRUE(repo_->GetParticipantByEmail(ctx_, eventId, "ann@example.org")
                  .error()
                  .is(ErrNotFound));

  // A taken code that cannot be replaced fails inside the transaction: rolled back too.
  BarcodeService stuck("a-site", *repo_, scripted("0000000000", 1000));
  EventService blocked(*repo_, stuck);
  const auto holder = participant(eventId, "holder@example.org");
  // The all-zero code is still free here, so the holder gets it. The registration below uses the
  // same `stuck` service, draws the same digits ten times and gives up.
  ASSERT_TRUE(stuck.CreateParticipantBarcode(ctx_, eventId, holder, "holder@example.org"));
  auto full = blocked.RegisterParticipantManual(ctx_, eventId, p);
  ASSERT_FALSE(full);
  EXPECT_EQ("create barcode: failed to generate unique code after 10 attempts",
            full.error().text());
  EXPECT_TRUE(repo_->GetParticipantByEmail(ctx_, eventId, "ann@example.org")
                  .error()
                  .is(ErrNotFound));

  // Once the configuration is mended the registration goes through, for any event id.
  BarcodeService fixed("a-site", *repo_);
  EventService mended(*repo_, fixed);
  // Both ids take the same participant data, so one email may be registered for two events. The
  // prefix is "A1000" for the second.
  for (std::int64_t id : {eventId, event(1000)}) {
    auto again = mended.RegisterParticipantManual(ctx_, id, p);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(repo_->GetParticipantByEmail(ctx_, id, "ann@example.org")->ID, again->ParticipantID);
    EXPECT_TRUE(again->Code.starts_with(fmt::format("A{:03d}", id))) << again->Code;
  }
}

TEST_F(BarcodeServiceTest, CheckInOutcomes) {
  const auto eventId = event();
  const auto pid = participant(eventId, "ann@example.org");
  BarcodeService s("a-site", *repo_);
  auto ticket = s.CreateParticipantBarcodeNoEmail(ctx_, eventId, pid, "ann@example.org");
  ASSERT_TRUE(ticket);

  auto first = s.ValidateAndUseBarcode(ctx_, eventId, ticket->Code);
  EXPECT_FALSE(first.error) << first.error->text();
  // The lines below dereference all three, so the test has to stop here if one is absent.
  ASSERT_TRUE(first.barcode && first.participant && first.event);
  EXPECT_TRUE(first.participant->EventVisited) << "the registration after the check-in";
  EXPECT_EQ(pid, first.participant->ID);
  EXPECT_EQ("Fair", first.event->Name);
  EXPECT_TRUE(repo_->GetParticipant(ctx_, pid)->EventVisited);

  // A repeated check-in returns the error together with the barcode, participant and event, not
  // instead of them.
  auto second = s.ValidateAndUseBarcode(ctx_, eventId, ticket->Code);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(second.error->is(ErrParticipantAlreadyVisited));
  EXPECT_TRUE(second.barcode && second.participant && second.event);

  // The lookup takes event and code together, so a valid code presented at another event is not
  // found and no barcode comes back.
  auto missing = s.ValidateAndUseBarcode(ctx_, eventId + 1, ticket->Code);
  ASSERT_TRUE(missing.error);
  EXPECT_FALSE(missing.barcode);
  EXPECT_EQ(fmt::format("fetch barcode for event {} and code {}: not found", eventId + 1,
                        ticket->Code),
            missing.error->text());

  const auto other = participant(eventId, "bob@example.org");
  auto deletedTicket = s.CreateParticipantBarcodeNoEmail(ctx_, eventId, other, "bob@example.org");
  ASSERT_TRUE(deletedTicket);
  // Deletion leaves the ticket and the participant's row readable, which is why the check-in can
  // answer "deleted" rather than "not found". The refused check-in must not mark the visit.
  ASSERT_TRUE(repo_->DeleteParticipantsBatch(ctx_, {other}));
  auto deleted = s.ValidateAndUseBarcode(ctx_, eventId, deletedTicket->Code);
  ASSERT_TRUE(deleted.error);
  EXPECT_TRUE(deleted.error->is(ErrParticipantDeleted));
  EXPECT_TRUE(deleted.barcode);
  EXPECT_FALSE(repo_->GetParticipant(ctx_, other)->EventVisited);
}

}  // namespace
}  // namespace evenko::service
