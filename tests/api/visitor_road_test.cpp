// The road of one visitor over real HTTP on both engines: an address proved with a code,
// registration with the token, the ticket and its image, and the check-in at the
// entrance with its outcomes; and the verification endpoints' own rules.

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "core/timefmt.hpp"
#include "support/image_check.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// Wraps each step of the road in one call. The first two go without a session and scan goes with
// the organiser's. The code is read from the database, so no mail has to be received.
class VisitorRoad : public SignedInAppTest {
 protected:
  Reply requestCode(const std::string& email) {
    return anonymous("POST", "/api/request-email-verification",
                     bj::serialize(bj::object{{"email", email}}));
  }
  Reply verify(const std::string& email, const std::string& code) {
    return anonymous("POST", "/api/verify-email",
                     bj::serialize(bj::object{{"email", email}, {"code", code}}));
  }
  // Looks the address up as given, so callers pass the trimmed, lower-case form. A missing row is
  // reported and gives an empty code, which avoids reading an empty result.
  std::string storedCode(const std::string& email) {
    auto v = repo().GetEmailVerification(ctx_, email);
    EXPECT_TRUE(v) << email;
    return v ? v->Code : "";
  }
  Reply scan(const std::string& code, std::int64_t eventId) {
    return call("POST", "/api/scan-barcode",
                bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}));
  }
};

// The steps depend on each other: the stored code yields the token, the token the registration,
// the registration the ticket, and each scan's answer follows from the state the step before it
// left.
TEST_P(VisitorRoad, ProveRegisterReceiveAndCheckIn) {
  const auto eventId = createEvent();
  // The spaces and capitals are deliberate: the answer must carry the address trimmed and in lower
  // case, and the row below is looked up in that form.
  Reply requested = requestCode(" Ann.Lee @Example.org ");
  ASSERT_EQ(201, requested.status) << requested.body;
  EXPECT_EQ("{\"message\":\"Verification code sent to your email\",\"email\":\"ann.lee@example.org\"}\n",
            requested.body);
  auto row = repo().GetEmailVerification(ctx_, "ann.lee@example.org");
  ASSERT_TRUE(row);
  EXPECT_EQ("pending", row->EmailStatus);

  // Yet another spelling of the same address, so verifying must normalise it just as requesting
  // does.
  Reply verified = verify("ANN.LEE@example.org", row->Code);
  ASSERT_EQ(200, verified.status) << verified.body;
  EXPECT_EQ("email verified successfully", object(verified).at("message").as_string());
  // The token is the only link to the proved address: the registration below sends no email.
  const std::string token(object(verified).at("verification_token").as_string());

  Reply registered = anonymous(
      "POST", "/api/register-participant",
      bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Анна"}, {"age", 30},
                               {"sex", "female"}, {"verification_token", token}}));
  ASSERT_EQ(201, registered.status) << registered.body;
  auto ticket = object(registered);
  const std::string code(ticket.at("qr_code").as_string());
  auto png = base64::decode(std::string(ticket.at("qr_code_image_b64").as_string()));
  ASSERT_TRUE(png);
  auto img = readPng(*png);
  ASSERT_TRUE(img);
  EXPECT_EQ(300, img->width);
  EXPECT_EQ(300, img->height);
  // Comparing with a one-element list demands exactly one readable QR code in the image, holding
  // the ticket code and nothing else.
  EXPECT_EQ(std::vector<std::string>{code}, readQRCodes(*png));

  // The entrance scan needs an organiser's session.
  EXPECT_EQ(401, anonymous("POST", "/api/scan-barcode",
                           bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}))
                     .status);

  // Spaces and a tab around the code must be trimmed before the lookup.
  Reply first = scan("  " + code + "\t", eventId);
  ASSERT_EQ(200, first.status) << first.body;
  auto ok = object(first);
  EXPECT_EQ("Participant marked as visited", ok.at("message").as_string());
  EXPECT_EQ("ok", ok.at("status").as_string());
  EXPECT_TRUE(ok.at("participant").as_object().at("event_visited").as_bool());
  EXPECT_EQ("Fair", ok.at("event").as_object().at("name").as_string());

  // The first scan has marked the visit, so the same code now gives 409. The error text is for
  // people; the status field is what a client can branch on.
  Reply second = scan(code, eventId);
  ASSERT_EQ(409, second.status) << second.body;
  EXPECT_EQ("Участник уже зарегистрирован!", errorOf(second));
  EXPECT_EQ("already_used", object(second).at("status").as_string());

  const auto pid = ticket.at("participant_id").as_int64();
  // Deleting keeps the row: the next scan still finds the participant and answers 410 with its
  // deleted_at, not 404. This visitor had also checked in, so being deleted takes precedence over
  // being already used.
  ASSERT_EQ(200, call("DELETE", "/api/participants", fmt::format("{{\"ids\":[{}]}}", pid)).status);
  Reply deleted = scan(code, eventId);
  ASSERT_EQ(410, deleted.status) << deleted.body;
  EXPECT_EQ("Участник был удален", errorOf(deleted));
  EXPECT_EQ("deleted", object(deleted).at("status").as_string());
  EXPECT_TRUE(object(deleted).at("participant").as_object().at("deleted_at").is_string());
}

TEST_P(VisitorRoad, ScanRefusals) {
  const auto eventId = createEvent();
  Reply reg = call("POST", "/api/register-participant-manual",
                   bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Bob"},
                                            {"email", "bob@example.org"}, {"age", 40},
                                            {"sex", "male"}}));
  ASSERT_EQ(201, reg.status) << reg.body;
  const std::string code(object(reg).at("code").as_string());
  const auto pid = object(reg).at("participant_id").as_int64();

  // Capturing starts after the setup calls, and the records are read right after the first scan,
  // so the count of exactly one covers that scan alone.
  LogCapture logs;
  // The code is real but the event id is one above its own, so the lookup must match both
  // together.
  Reply wrongEvent = scan(code, eventId + 1);
  EXPECT_EQ(404, wrongEvent.status);
  EXPECT_EQ(fmt::format("not found: barcode not found for event_id {} and code {}", eventId + 1, code),
            errorOf(wrongEvent));
  auto warned = logs.withMsg("barcode not found on scan");
  ASSERT_EQ(1u, warned.size());
  EXPECT_EQ(eventId + 1, warned[0].at("event_id").as_int64());
  EXPECT_EQ(code, warned[0].at("code").as_string());

  // Three spaces count as a value and fail only at the lookup with 404, while the empty string in
  // the next list is refused as missing with 400.
  EXPECT_EQ(404, scan("   ", eventId).status);
  for (const char* body : {"{\"barcode\":\"\",\"event_id\":1}", "{\"barcode\":\"X\"}", "{}"}) {
    Reply r = call("POST", "/api/scan-barcode", body);
    EXPECT_EQ(400, r.status) << body;
    EXPECT_EQ("validation error", errorOf(r)) << body;
  }
  // A barcode of the wrong type, then a body that is not complete JSON; both fail before any
  // lookup.
  EXPECT_EQ(400, call("POST", "/api/scan-barcode", "{\"barcode\":1,\"event_id\":1}").status);
  EXPECT_EQ(400, call("POST", "/api/scan-barcode", "[").status);
  // Checked last, so it covers every refusal above, including the scan that used the real code
  // under another event.
  EXPECT_FALSE(repo().GetParticipant(ctx_, pid)->EventVisited);
}

TEST_P(VisitorRoad, VerificationEndpointRules) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The last column is only the start of the expected error, so "json: " accepts whatever detail
  // follows it. In the 255-character case "@example.org" has 12 characters and 243 + 12 = 255, one
  // over the limit.
  const std::vector<Case> cases = {
      {"empty address", "/api/request-email-verification", "{\"email\":\"\"}", 400, "validation error"},
      {"no body", "/api/request-email-verification", "", 400, "EOF"},
      {"wrong type", "/api/request-email-verification", "{\"email\":5}", 400, "json: "},
      {"unknown address", "/api/verify-email", "{\"email\":\"zed@example.org\",\"code\":\"123456\"}",
       404, "get email verification: not found"},
      // Checked before anything is stored: a mailbox's address, at most 254 characters.
      {"255 characters", "/api/request-email-verification",
       "{\"email\":\"" + std::string(243, 'a') + "@example.org\"}", 400,
       "validation error: invalid email address"},
      {"half a million characters", "/api/request-email-verification",
       "{\"email\":\"" + std::string(500000, 'a') + "@example.org\"}", 400,
       "validation error: invalid email address"},
      {"not an address", "/api/request-email-verification", "{\"email\":\"nobody\"}", 400,
       "validation error: invalid email address"},
  };
  for (const auto& c : cases) {
    Reply r = anonymous("POST", c.path, c.body);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.body;
    EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.name << ": " << r.body;
  }

  ASSERT_EQ(201, requestCode("ann@example.org").status);
  const std::string code = storedCode("ann@example.org");
  // Unlike a scanned barcode, the code is not trimmed, so a leading space makes it wrong. This is
  // the first of the five failed attempts counted below.
  Reply spaced = verify("ann@example.org", " " + code);
  EXPECT_EQ(400, spaced.status);
  EXPECT_EQ("validation error", errorOf(spaced));

  std::int64_t stored = 0;
  ASSERT_TRUE(db().queryOne(ctx_, "SELECT COUNT(*) FROM email_verifications", {},
                            [&](const storage::Row& r) {
                              stored = r.i64(0);
                              return Status{};
                            }));
  EXPECT_EQ(1, stored) << "refused addresses store nothing";

  // Four more wrong codes make five; then even the right one is refused. A new code for
  // the address is refused within the minute (one a minute, ten an hour per address), so
  // asking again cannot reset the five attempts at will.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(400, verify("ann@example.org", "x").status);
  // The spaced code and the four wrong ones make 1 + 4 = 5 attempts, so the right code now meets
  // the lock.
  Reply locked = verify("ann@example.org", code);
  EXPECT_EQ(429, locked.status);
  EXPECT_EQ("too many attempts", errorOf(locked));
  // Spelled differently on purpose: the request limit must count the normalised address, or a
  // change of capitals would get round it.
  Reply again = requestCode("Ann@Example.org ");
  EXPECT_EQ(429, again.status);
  EXPECT_EQ("too many verification requests", errorOf(again));
  EXPECT_FALSE(again.header("Retry-After").empty());
  EXPECT_EQ(429, verify("ann@example.org", code).status) << "still locked";
  ASSERT_EQ(201, requestCode("bob@example.org").status) << "another address counts apart";
  EXPECT_EQ(200, verify("bob@example.org", storedCode("bob@example.org")).status);

  // An expired code.
  ASSERT_EQ(201, requestCode("old@example.org").status);
  // Moves the expiry a minute into the past instead of waiting for it. The code sent afterwards is
  // still the stored one, so 410 can only come from the expiry.
  ASSERT_TRUE(db().exec(ctx_, "UPDATE email_verifications SET expired_at = ? WHERE email = ?",
                        {nowUtc() - std::chrono::minutes(1), "old@example.org"}));
  Reply expired = verify("old@example.org", storedCode("old@example.org"));
  EXPECT_EQ(410, expired.status);
  EXPECT_EQ("expired", errorOf(expired));
}

TEST_P(VisitorRoad, WithVerificationOffTheFormCarriesTheAddress) {
  // Replaces the application SetUp started, since the feature is switched in the configuration.
  // The event is made after this, in the application that the rest of the test talks to.
  stop();
  startSignedIn("features:\n  email_verification_enabled: false\n");
  const auto eventId = createEvent();
  // The endpoints still answer.
  ASSERT_EQ(201, requestCode("ann@example.org").status);
  EXPECT_EQ(200, verify("ann@example.org", storedCode("ann@example.org")).status);
  // No token is sent: the address comes straight from the form and must still be trimmed and put
  // in lower case.
  Reply r = anonymous("POST", "/api/register-participant",
                      bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"},
                                               {"email", " Ann@Example.org"}, {"age", 30},
                                               {"sex", "female"}}));
  ASSERT_EQ(201, r.status) << r.body;
  EXPECT_EQ("ann@example.org", object(r).at("email").as_string());
  // A missing email field is treated as an empty address, which is why the error below ends in a
  // pair of empty quotes.
  Reply noAddress = anonymous("POST", "/api/register-participant",
                              bj::serialize(bj::object{{"event_id", eventId}, {"first_name", "Ann"},
                                                       {"age", 30}, {"sex", "female"}}));
  EXPECT_EQ(400, noAddress.status);
  EXPECT_EQ("validation error: invalid email address ''", errorOf(noAddress));
}

// Gives the TEST_P patterns above their engine parameter, without which they would not run.
EVENKO_ON_BOTH_ENGINES(VisitorRoad);

}  // namespace
}  // namespace evenko::testing
