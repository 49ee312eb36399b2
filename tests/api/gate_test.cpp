// The gate under a crowd, over real HTTP on both engines: many scanners on one ticket,
// one form submitted many times at once, a confirmation tapped twice, and ticket codes
// that collide, exceed three event digits or come from before the ten-digit codes.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "support/image_check.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// Sends all requests at the same moment, each on its own connection, and returns the
// answers in the order given.
std::vector<Reply> together(int port, std::string_view method, const std::string& target,
                            const std::vector<std::string>& bodies, const Headers& headers = {}) {
  // Client i sends bodies[i], and its answer lands at index i; the port callback ignores the index
  // because every client here goes to the same server.
  return atOnce(
      static_cast<int>(bodies.size()), [port](int) { return port; },
      [&](Client& client, int i) {
        return client.send(method, target, bodies[static_cast<std::size_t>(i)], headers);
      });
}

// Runs each case against the engine given as its parameter. The helpers report a bad status with
// EXPECT and go on to read the answer, so the first failure printed holds the server's body.
class GateApi : public AppTest {
 protected:
  // Each test calls this before it creates events or tickets; a test that replaces a hook sets it
  // before this call.
  void startGate() { ASSERT_NO_FATAL_FAILURE(startSignedIn()); }

  // The name matters: the scan test compares it with the event returned in each answer.
  std::int64_t createEvent() {
    Reply r = call("POST", "/api/events", R"({"name":"Stadium"})");
    EXPECT_EQ(201, r.status) << r.body;
    return object(r).at("id").as_int64();
  }

  // The email may be left empty by a caller that replaces it, as the verified way does with its
  // token.
  static std::string form(std::int64_t eventId, const std::string& email,
                          const std::string& first = "Ann") {
    return bj::serialize(bj::object{{"event_id", eventId}, {"first_name", first},
                                    {"last_name", "Lee"},  {"email", email},
                                    {"age", 30},           {"sex", "female"}});
  }

  // Registers directly; returns the answer's object.
  bj::object registerManual(std::int64_t eventId, const std::string& email) {
    Reply r = call("POST", "/api/register-participant-manual", form(eventId, email));
    EXPECT_EQ(201, r.status) << r.body;
    return object(r);
  }

  static std::string scanBody(const std::string& code, std::int64_t eventId) {
    return bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}});
  }

  // Status counts of a batch of answers.
  static std::map<int, int> statuses(const std::vector<Reply>& replies) {
    // A status that never came gets no key, so comparing the whole map with the expected one also
    // rules out every status not listed there.
    std::map<int, int> out;
    for (const auto& r : replies) ++out[r.status];
    return out;
  }
};

TEST_P(GateApi, FiftyScansOfOneFreshTicketCheckInExactlyOnce) {
  startGate();
  const auto eventId = createEvent();
  // Each round registers a new address and so races for a fresh ticket, which gives a rare
  // interleaving three chances to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ticket = registerManual(eventId, fmt::format("visitor{}@example.org", round));
    const std::string code(ticket.at("code").as_string());
    auto replies = together(port_, "POST", "/api/scan-barcode",
                            std::vector<std::string>(50, scanBody(code, eventId)), session_);
    // One scan wins and the other 49 are conflicts; a second 200, or a single 500 under load,
    // makes the maps differ.
    EXPECT_EQ((std::map<int, int>{{200, 1}, {409, 49}}), statuses(replies));
    for (const auto& r : replies) {
      auto body = object(r);
      EXPECT_EQ(r.status == 200 ? "ok" : "already_used", body.at("status").as_string()) << r.body;
      // The refused scans must show the visit too: a loser that answered with the state it read
      // before the winner's write would fail here.
      EXPECT_TRUE(body.at("participant").as_object().at("event_visited").as_bool()) << r.body;
      EXPECT_EQ("Stadium", body.at("event").as_object().at("name").as_string()) << r.body;
    }
  }
}

TEST_P(GateApi, ScansOfADeletedRegistrationAtOnceAllAnswerDeleted) {
  startGate();
  const auto eventId = createEvent();
  auto ticket = registerManual(eventId, "gone@example.org");
  // Doubled braces are literal in a format string, so participant 7 gives {"ids":[7]}.
  Reply del = call("DELETE", "/api/participants",
                   fmt::format(R"({{"ids":[{}]}})", ticket.at("participant_id").as_int64()));
  ASSERT_EQ(200, del.status) << del.body;
  auto replies =
      together(port_, "POST", "/api/scan-barcode",
               std::vector<std::string>(10, scanBody(std::string(ticket.at("code").as_string()),
                                                     eventId)),
               session_);
  EXPECT_EQ((std::map<int, int>{{410, 10}}), statuses(replies));
  // The count has no event filter: none of the ten refused scans may have marked a visit anywhere
  // in the table.
  EXPECT_EQ(0, queryCount("SELECT COUNT(*) FROM events_participants WHERE event_visited = TRUE"));
}

TEST_P(GateApi, TwentySimultaneousRegistrationsOfOneAddressMakeOneRegistrationAndOneTicket) {
  startGate();
  const auto eventId = createEvent();
  const std::string token = tokenFor("crowd@example.org");
  // Built from the same form, but the address is taken out and only the token stands for it. The
  // test later reads the email from the answer to know which row to count.
  bj::object verifiedForm = bj::parse(form(eventId, "")).as_object();
  verifiedForm.erase("email");
  verifiedForm["verification_token"] = token;
  // The two endpoints name the ticket code differently in their answers, and only the verified one
  // is expected to leave a letter pending, so both differences are kept as data beside the
  // request.
  struct Way {
    const char* name;
    std::string target;
    std::string body;
    Headers headers;
    const char* codeKey;
    std::int64_t pendingLetters;
  };
  const Way ways[] = {
      {"direct", "/api/register-participant-manual", form(eventId, "desk@example.org"), session_,
       "code", 0},
      {"verified", "/api/register-participant", bj::serialize(verifiedForm), {}, "qr_code", 1},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto replies = together(port_, "POST", way.target, std::vector<std::string>(20, way.body),
                            way.headers);
    // A repeated form is answered 201 like the first, not as a conflict. This is an ASSERT because
    // the checks below parse the first answer.
    ASSERT_EQ((std::map<int, int>{{201, 20}}), statuses(replies)) << replies[0].body;
    for (const auto& r : replies) EXPECT_EQ(replies[0].body, r.body) << "identical answers";
    auto first = object(replies[0]);
    const auto pid = first.at("participant_id").as_int64();
    const std::string email(first.at("email").as_string());
    // Identical answers alone could hide extra rows, so the registration and its ticket are
    // counted in the database as well.
    EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM events_participants WHERE email = ?", {email}));
    EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM barcodes WHERE participant_id = ?", {pid}));
    auto ticket = repo().ParticipantBarCode(ctx_, pid);
    ASSERT_TRUE(ticket);
    // The code handed to all twenty callers must be the one stored, not a draw that lost the race.
    EXPECT_EQ(first.at(way.codeKey).as_string(), ticket->Code);
    EXPECT_EQ(way.pendingLetters,
              queryCount("SELECT COUNT(*) FROM barcodes WHERE participant_id = ? AND "
                         "email_status = 'pending'",
                         {pid}));
  }
}

TEST_P(GateApi, AWinnerConfirmedTwiceAtOnceIsStoredOnce) {
  startGate();
  const auto eventId = createEvent();
  auto ticket = registerManual(eventId, "lucky@example.org");
  // The visitor is checked in before either step, and the test needs that scan to be a first one,
  // hence the 200.
  Reply scan = call("POST", "/api/scan-barcode",
                    scanBody(std::string(ticket.at("code").as_string()), eventId));
  ASSERT_EQ(200, scan.status) << scan.body;
  const std::string pick = bj::serialize(
      bj::object{{"event_id", eventId}, {"participant_id", ticket.at("participant_id")}});
  struct Step {
    const char* path;
    const char* repeated;
    const char* table;
  };
  // Skipping first: a winner can no longer be skipped, a skipped visitor can still win.
  for (const Step& step : {Step{"/api/winners/skip", "participant already excluded",
                                "winners_excluded"},
                           Step{"/api/winners", "participant already won", "winners"}}) {
    SCOPED_TRACE(step.path);
    auto replies = together(port_, "POST", step.path, std::vector<std::string>(10, pick), session_);
    // Repeats answer 500, the same status as an unexpected failure, so the loop below tells them
    // apart by the error text.
    EXPECT_EQ((std::map<int, int>{{200, 1}, {500, 9}}), statuses(replies));
    for (const auto& r : replies) {
      if (r.status == 500) {
        EXPECT_EQ(step.repeated, errorOf(r));
      }
    }
    // A table name cannot be a bound parameter, so it is formatted into the query from the
    // literals above.
    EXPECT_EQ(1, queryCount(fmt::format("SELECT COUNT(*) FROM {}", step.table)));
  }
}

TEST_P(GateApi, ACodeTakenMeanwhileIsReplacedAndTheRegistrationSucceeds) {
  // The first two draws give the same digits: the second visitor's first code collides.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter is shared through the pointer, so copies of the hook continue one sequence. For n
  // = 10, draws 0 and 1 give 7777777777 and draw 2 gives 0000000002.
  hooks_.ticketCodeDigits = [calls](std::size_t n) {
    int call = (*calls)++;
    return call < 2 ? std::string(n, '7') : fmt::format("{:0{}d}", call, n);
  };
  startGate();
  const auto eventId = createEvent();
  auto first = registerManual(eventId, "first@example.org");
  auto second = registerManual(eventId, "second@example.org");
  EXPECT_EQ(fmt::format("A{:03d}7777777777", eventId), first.at("code").as_string());
  // The ending 2 shows that the second visitor's draw 1 collided and draw 2 was used. For event 1
  // the two codes are A0017777777777 and A0010000000002.
  EXPECT_EQ(fmt::format("A{:03d}0000000002", eventId), second.at("code").as_string());
  auto png = base64::decode(std::string(second.at("qr_code_base64").as_string()));
  ASSERT_TRUE(png);
  // The picture must hold the replacement code; one drawn before the collision was found would
  // still show the sevens.
  EXPECT_EQ(std::vector<std::string>{std::string(second.at("code").as_string())},
            readQRCodes(*png));
  EXPECT_EQ(2, queryCount("SELECT COUNT(*) FROM barcodes"));
}

TEST_P(GateApi, CodesOfEventsBelowAndAbove999ReadBackAndCheckIn) {
  startGate();
  const auto small = createEvent();
  // createEvent() cannot choose an id, so the six-digit event is stored through the repository.
  storage::Event big;
  big.ID = 123456;
  big.Name = "Stadium";
  big.RegistrationEnabled = true;
  ASSERT_TRUE(repo().UpsertEvent(ctx_, big));
  for (std::int64_t eventId : {small, big.ID}) {
    SCOPED_TRACE(eventId);
    auto ticket = registerManual(eventId, "fan@example.org");
    const std::string code(ticket.at("code").as_string());
    // The width 03 is a minimum: event 7 gives A007 and event 123456 gives A123456. The prefix
    // therefore varies in length, and the ten digits are counted from the end.
    EXPECT_EQ(fmt::format("A{:03d}", eventId), code.substr(0, code.size() - 10));
    EXPECT_TRUE(std::all_of(code.end() - 10, code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << code;
    auto png = base64::decode(std::string(ticket.at("qr_code_base64").as_string()));
    ASSERT_TRUE(png);
    EXPECT_EQ(std::vector<std::string>{code}, readQRCodes(*png));
    Reply pdf = anonymous("GET", fmt::format("/api/events/{}/tickets/{}", eventId, code));
    EXPECT_EQ(200, pdf.status);
    Reply scan = call("POST", "/api/scan-barcode", scanBody(code, eventId));
    EXPECT_EQ(200, scan.status) << scan.body;
  }
}

TEST_P(GateApi, TicketsIssuedWithEightCharacterCodesStillCheckIn) {
  startGate();
  const auto eventId = createEvent();
  storage::Participant p;
  p.FirstName = "Old";
  p.Email = "old@example.org";
  p.Age = 40;
  p.Sex = "male";
  ASSERT_TRUE(repo().CreateEventParticipant(ctx_, eventId, p));
  // Letter, three event digits and four more make eight characters, as in A0014821 for event 1.
  // The row is written through the repository because registration now issues ten-digit codes.
  const std::string code = fmt::format("A{:03d}4821", eventId);
  storage::Barcode b;
  b.EventID = eventId;
  b.ParticipantID = p.ID;
  b.ParticipantEmail = p.Email;
  b.Code = code;
  b.EmailStatus = "sent";
  ASSERT_TRUE(repo().CreateBarcode(ctx_, b));
  EXPECT_EQ(200, anonymous("GET", fmt::format("/api/events/{}/tickets/{}", eventId, code)).status);
  Reply scan = call("POST", "/api/scan-barcode", scanBody(code, eventId));
  ASSERT_EQ(200, scan.status) << scan.body;
  EXPECT_EQ("ok", object(scan).at("status").as_string());
  // An old code is also good for one entry only.
  EXPECT_EQ(409, call("POST", "/api/scan-barcode", scanBody(code, eventId)).status);
}

// A keyboard-wedge scanner types key positions: on a Russian layout, with Caps Lock, and
// people type codes in groups or in full width. Every form finds the one ticket.
TEST_P(GateApi, ACodeTypedOnAnyKeyboardFindsItsTicket) {
  startGate();
  const auto eventId = createEvent();
  const std::string code(registerManual(eventId, "keys@example.org").at("code").as_string());
  // The lookups below rely on this: any other first character would not be found in the Latin row,
  // and its index would run past the Cyrillic array.
  ASSERT_TRUE(code[0] >= 'A' && code[0] <= 'Z') << code;
  // The Cyrillic letter on the key of the code's Latin letter (ЙЦУКЕН over QWERTY).
  const std::string latin = "QWERTYUIOPASDFGHJKLZXCVBNM";
  // Same order as the Latin row, so an index fits both: A is at 10, and so is Ф. These are strings
  // because a Cyrillic letter takes two bytes in UTF-8.
  const char* cyrillic[] = {"Й", "Ц", "У", "К", "Е", "Н", "Г", "Ш", "Щ", "З", "Ф", "Ы", "В",
                            "А", "П", "Р", "О", "Л", "Д", "Я", "Ч", "С", "М", "И", "Т", "Ь"};
  const std::string russian = cyrillic[latin.find(code[0])] + code.substr(1);
  std::string lower = code;
  lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  std::string wide;
  // Full-width forms lie at a fixed distance from ASCII, from U+FF01 for 0x21 on, and take three
  // bytes in UTF-8. A (0x41) becomes U+FF21, written EF BC A1.
  for (char c : code) {
    const char32_t w = static_cast<char32_t>(c) + 0xFF01 - 0x21;
    wide += static_cast<char>(0xE0 | (w >> 12));
    wide += static_cast<char>(0x80 | ((w >> 6) & 0x3F));
    wide += static_cast<char>(0x80 | (w & 0x3F));
  }
  // With a three-digit event number, A0017777777777 becomes "A 001 7777 777777".
  const std::string grouped = fmt::format("{} {} {} {}", code.substr(0, 1), code.substr(1, 3),
                                          code.substr(4, 4), code.substr(8));
  const std::string typed[] = {russian, lower, grouped, " " + code + "\n",
                               code.substr(0, 4) + "-" + code.substr(4), wide};
  int admitted = 0;
  for (const auto& t : typed) {
    Reply r = call("POST", "/api/scan-barcode", scanBody(t, eventId));
    // Either status means the ticket was found; a form that is not recognised would give 404.
    EXPECT_TRUE(r.status == 200 || r.status == 409) << t << ": " << r.body;
    admitted += r.status == 200;
  }
  // Exactly one admission over all the forms shows that they lead to the same ticket, not to
  // separate ones.
  EXPECT_EQ(1, admitted);
  std::string wrong = code;
  // The last digit moves to the next one, 9 to 0, so the code stays well formed but belongs to no
  // ticket. Accepting many spellings must not admit a different code.
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  EXPECT_EQ(404, call("POST", "/api/scan-barcode", scanBody(wrong, eventId)).status);
  Reply pdf = anonymous("GET", fmt::format("/api/events/{}/tickets/{}%20{}", eventId,
                                           code.substr(0, 4), code.substr(4)));
  EXPECT_EQ(200, pdf.status) << "a grouped code in the address";
}

// GoogleTest runs TEST_P cases only once the suite is instantiated with its parameters.
EVENKO_ON_BOTH_ENGINES(GateApi);

}  // namespace
}  // namespace evenko::testing
