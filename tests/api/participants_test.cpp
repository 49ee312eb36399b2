// Registration both ways, the participant list, soft deletion and participant details,
// over real HTTP against the application on both engines.

#include <gtest/gtest.h>

#include <set>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "support/image_check.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// Drives the registration, list, search, deletion and details endpoints over HTTP and compares the
// answers with what the repository and plain SQL counts show. Tests start from one valid form,
// change the fields under test and send it through either the direct way, which needs a session,
// or the verified way, which needs a token instead. The verified way never sends an address in the
// body, so whatever address is stored there comes from the token.
class ParticipantsApi : public SignedInAppTest {
 protected:
  // The form is valid as it stands for the direct way and needs only a verification_token for the
  // verified one. Keep it valid: the refusal cases change one field and expect the error for that
  // field alone.
  static bj::object form(std::int64_t eventId, const std::string& email,
                         const std::string& first = "Ann") {
    return {{"event_id", eventId}, {"first_name", first}, {"last_name", "Lee"},
            {"sur_name", ""},      {"email", email},      {"phone", "+7 900"},
            {"age", 30},           {"sex", "female"},     {"children_count", 1}};
  }

  Reply manual(const bj::object& body) {
    return call("POST", "/api/register-participant-manual", bj::serialize(body));
  }

  // The body is taken by value because the address is erased before sending; the caller's object
  // keeps its email and can be sent again.
  Reply verified(bj::object body) {
    body.erase("email");
    return anonymous("POST", "/api/register-participant", bj::serialize(body));
  }
};

TEST_P(ParticipantsApi, ManualRegistrationAnswersTheTicketAndStoresItAsSent) {
  const auto eventId = createEvent();
  // Outer spaces and capitals are sent on purpose: both the answer and the stored row must hold
  // the trimmed, lower-case address.
  Reply r = manual(form(eventId, "  Ann.Lee@Example.ORG "));
  ASSERT_EQ(201, r.status) << r.body;
  auto body = object(r);
  EXPECT_EQ("Participant registered successfully", body.at("message").as_string());
  EXPECT_EQ("ann.lee@example.org", body.at("email").as_string());
  const std::string code(body.at("code").as_string());
  // Event 7 gives the prefix A007. The width of three is a minimum, so comparing four characters
  // works for event ids up to 999.
  EXPECT_EQ(fmt::format("A{:03d}", eventId), code.substr(0, 4));
  auto png = base64::decode(std::string(body.at("qr_code_base64").as_string()));
  ASSERT_TRUE(png);
  // The picture is decoded and read back, so it must hold exactly one QR code and that code must
  // equal the one in the answer.
  EXPECT_EQ(std::vector<std::string>{code}, readQRCodes(*png));

  auto p = repo().GetParticipant(ctx_, body.at("participant_id").as_int64());
  ASSERT_TRUE(p);
  EXPECT_EQ("ann.lee@example.org", p->Email);
  std::string source;
  ASSERT_TRUE(db().queryOne(ctx_, "SELECT source_instance FROM events_participants WHERE id = ?",
                            {p->ID}, [&](const storage::Row& row) -> Status {
                              source = row.text(0);
                              return {};
                            }));
  EXPECT_EQ("A1", source);
  EXPECT_EQ(1, p->ChildrenCount);
  auto b = repo().ParticipantBarCode(ctx_, p->ID);
  ASSERT_TRUE(b);
  // A ticket issued the direct way counts as sent at once, whereas one from the verified way waits
  // among the unsent barcodes.
  EXPECT_EQ("sent", b->EmailStatus);

  // The same address in other capitals is the same registration, unchanged.
  Reply again = manual(form(eventId, "ANN.LEE@example.org", "Changed"));
  // A repeat answers 201 with the first id and code, not a conflict. The new first name is
  // dropped, as the check on the stored row below shows.
  ASSERT_EQ(201, again.status) << again.body;
  EXPECT_EQ(p->ID, object(again).at("participant_id").as_int64());
  EXPECT_EQ(code, object(again).at("code").as_string());
  EXPECT_EQ("Ann", repo().GetParticipant(ctx_, p->ID)->FirstName);
}

TEST_P(ParticipantsApi, VerifiedRegistrationTakesTheAddressFromTheTokenAndQueuesOneMail) {
  const auto eventId = createEvent();
  const std::string token = tokenFor("ann@example.org");
  auto body = form(eventId, "");
  body["verification_token"] = token;
  // Spaces and a capital letter check that the value is normalised before it is validated and
  // stored; the row must say "female".
  body["sex"] = "  Female ";
  Reply r = verified(body);
  ASSERT_EQ(201, r.status) << r.body;
  auto answer = object(r);
  EXPECT_EQ("Participant registered successfully. QR code will be sent to your email.",
            answer.at("message").as_string());
  EXPECT_EQ("ann@example.org", answer.at("email").as_string());
  const auto pid = answer.at("participant_id").as_int64();
  auto p = repo().GetParticipant(ctx_, pid);
  ASSERT_TRUE(p);
  EXPECT_EQ("female", p->Sex);
  auto pending = repo().NotSentBarcodes(ctx_);
  ASSERT_TRUE(pending);
  // The unsent list is what shows that a mail is queued. Its single entry must carry the same code
  // and picture as the HTTP answer, so the visitor gets one ticket by both routes.
  ASSERT_EQ(1u, pending->size());
  EXPECT_EQ(answer.at("qr_code").as_string(), pending->front().Code);
  EXPECT_EQ(answer.at("qr_code_image_b64").as_string(), pending->front().B64Image);

  // Again with other names: same registration and ticket, no second mail.
  body["first_name"] = "Other";
  Reply again = verified(body);
  ASSERT_EQ(201, again.status) << again.body;
  EXPECT_EQ(pid, object(again).at("participant_id").as_int64());
  EXPECT_EQ(answer.at("qr_code"), object(again).at("qr_code"));
  EXPECT_EQ(1u, repo().NotSentBarcodes(ctx_)->size());
  EXPECT_EQ("Ann", repo().GetParticipant(ctx_, pid)->FirstName);

  // The same token registers the address for a second event.
  const auto second = createEvent("Second");
  // Registering does not use the token up: it has already served twice for the first event and
  // must still work here.
  body["event_id"] = second;
  Reply other = verified(body);
  ASSERT_EQ(201, other.status) << other.body;
  EXPECT_NE(pid, object(other).at("participant_id").as_int64());
}

TEST_P(ParticipantsApi, RegistrationRefusals) {
  const auto eventId = createEvent();
  const std::string token = tokenFor("ann@example.org");
  // Each of these letters takes two bytes in UTF-8, so the string is 120 characters but 240 bytes
  // long. It tells a limit counted in characters from one counted in bytes.
  const std::string cyr120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "ж";
    return s;
  }();
  // The cut is made in bytes, two for each letter, giving 90 letters in 180 bytes. An odd length
  // would split a letter and leave invalid UTF-8.
  const std::string cyr90 = cyr120.substr(0, 90 * 2);
  // One refusal: manualWay picks the endpoint, change spoils the valid form, and error is the
  // beginning of the expected message, not necessarily all of it.
  struct Case {
    std::string name;
    bool manualWay;
    std::function<void(bj::object&)> change;
    int status;
    std::string error;
  };
  // The two ways differ in their rules. A first name may have 150 characters the verified way (120
  // + 31 = 151 fails) but 100 the direct way (120 fails). Without event_id the verified way
  // answers 400, while the direct way looks up event 0 and answers 404. The long email has 95 + 6
  // = 101 characters, one over its limit.
  const std::vector<Case> cases = {
      {"verified without event", false, [](bj::object& b) { b.erase("event_id"); }, 400,
       "validation error: event_id is required"},
      {"verified blank first name", false, [](bj::object& b) { b["first_name"] = "   "; }, 400,
       "validation error: first_name is required"},
      {"verified without token", false, [](bj::object& b) { b.erase("verification_token"); }, 400,
       "validation error: verification_token is required"},
      {"verified 151-letter first name", false,
       [&](bj::object& b) { b["first_name"] = cyr120 + std::string(31, 'x'); }, 400,
       "validation error: first_name must not exceed 150 characters"},
      {"verified long last name", false, [](bj::object& b) { b["last_name"] = std::string(101, 'x'); },
       400, "validation error: last_name must not exceed 100 characters"},
      {"verified long patronymic", false, [](bj::object& b) { b["sur_name"] = std::string(101, 'x'); },
       400, "validation error: sur_name must not exceed 100 characters"},
      {"verified long phone", false, [](bj::object& b) { b["phone"] = std::string(101, '1'); }, 400,
       "validation error: phone must not exceed 100 characters"},
      {"verified age 0", false, [](bj::object& b) { b["age"] = 0; }, 400,
       "validation error: age is required and must be between 1 and 150"},
      {"verified age 151", false, [](bj::object& b) { b["age"] = 151; }, 400,
       "validation error: age is required and must be between 1 and 150"},
      {"verified sex", false, [](bj::object& b) { b["sex"] = "other"; }, 400,
       "validation error: sex is required and must be \"male\" or \"female\""},
      {"verified unknown token", false, [](bj::object& b) { b["verification_token"] = "nope"; }, 404,
       "get email verification by token: not found"},
      {"verified missing event", false, [](bj::object& b) { b["event_id"] = 999999; }, 404,
       "get event 999999: not found"},
      {"verified wrong type", false, [](bj::object& b) { b["age"] = "thirty"; }, 400, "json: "},
      {"manual without email", true, [](bj::object& b) { b["email"] = "  "; }, 400,
       "validation error: email is required"},
      {"manual 120-letter first name", true, [&](bj::object& b) { b["first_name"] = cyr120; }, 400,
       "validation error: first_name must not exceed 100 characters"},
      {"manual long email", true,
       [](bj::object& b) { b["email"] = std::string(95, 'a') + "@x.org"; }, 400,
       "validation error: email must not exceed 100 characters"},
      {"manual bad address", true, [](bj::object& b) { b["email"] = "ann@@example.org"; }, 400,
       "validation error: invalid email address 'ann@@example.org'"},
      {"manual missing event", true, [](bj::object& b) { b["event_id"] = 999999; }, 404,
       "get event 999999: not found"},
      {"manual no event id", true, [](bj::object& b) { b.erase("event_id"); }, 404,
       "get event 0: not found"},
  };
  for (const auto& c : cases) {
    // The form is built anew for each case, so one case's change cannot leak into the next. All
    // cases can share a token and an address because a refused request registers nobody.
    auto body = form(eventId, "bob@example.org");
    body["verification_token"] = token;
    c.change(body);
    Reply r = c.manualWay ? manual(body) : verified(body);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.body;
    // Comparing the beginning is enough for the wrong-type case, where only the "json: " prefix is
    // fixed and the parser's own wording may vary.
    EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.name << ": " << r.body;
  }
  // 120 Cyrillic letters pass the verified way, 90 pass both.
  auto body = form(eventId, "bob@example.org", cyr120);
  body["verification_token"] = token;
  EXPECT_EQ(201, verified(body).status);
  EXPECT_EQ(201, manual(form(eventId, "carl@example.org", cyr90)).status);
  // The direct way needs a session.
  EXPECT_EQ(401, anonymous("POST", "/api/register-participant-manual",
                           bj::serialize(form(eventId, "dan@example.org")))
                     .status);
  // An empty object answers 400 although a form lacking only event_id answers 404: the other
  // fields are checked before the event is looked up.
  EXPECT_EQ(400, manual(bj::object{}).status);
  EXPECT_EQ(400, call("POST", "/api/register-participant-manual", "{").status);
}

TEST_P(ParticipantsApi, ClosedRegistrationRefusesOnlyTheVerifiedWay) {
  const auto eventId = createEvent();
  // The stored event is read, changed in one flag and written back whole, so its other fields keep
  // their values.
  auto e = repo().GetEvent(ctx_, eventId);
  ASSERT_TRUE(e);
  e->RegistrationEnabled = false;
  ASSERT_TRUE(repo().UpdateEvent(ctx_, *e));
  auto body = form(eventId, "");
  body["verification_token"] = tokenFor("ann@example.org");
  Reply r = verified(body);
  EXPECT_EQ(403, r.status);
  EXPECT_EQ(fmt::format("registration is closed for event {}: registration is disabled for this "
                        "event",
                        eventId),
            errorOf(r));
  // The address refused a moment ago is accepted here, so the closed flag binds the verified way
  // only and the refusal left nothing behind that blocks the address.
  EXPECT_EQ(201, manual(form(eventId, "ann@example.org")).status);
}

TEST_P(ParticipantsApi, ASoftDeletedAddressCannotRegisterAgain) {
  const auto eventId = createEvent();
  Reply r = manual(form(eventId, "ann@example.org"));
  ASSERT_EQ(201, r.status);
  const auto pid = object(r).at("participant_id").as_int64();
  // One id is given twice and another belongs to nobody. The answer must count one deletion:
  // repeats are not counted again and unknown ids are skipped without an error.
  Reply del = call("DELETE", "/api/participants", fmt::format("{{\"ids\":[{},{},987654]}}", pid, pid));
  ASSERT_EQ(200, del.status) << del.body;
  EXPECT_EQ("{\"message\":\"1 participants deleted successfully\",\"deleted_count\":1}\n", del.body);
  bj::object byToken = form(eventId, "");
  byToken["verification_token"] = tokenFor("ann@example.org");
  // Both ways must answer the same conflict. A deleted registration is neither revived nor handed
  // back the way a repeated live one is.
  for (const Reply& again : {manual(form(eventId, "ann@example.org")), verified(byToken)}) {
    EXPECT_EQ(409, again.status) << again.body;
    EXPECT_EQ("{\"error\":\"participant was deleted from this event\"}\n", again.body);
  }
  // The count is one, not zero, because soft deletion keeps the row; a second row would mean that
  // a refused attempt was stored.
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM events_participants")) << "nothing new stored";
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM barcodes"));
}

TEST_P(ParticipantsApi, ListPagesFiltersAndShowsOneRowPerAddressAcrossEvents) {
  const auto first = createEvent("First");
  const auto second = createEvent("Second");
  ASSERT_EQ(201, manual(form(first, "ann@example.org")).status);
  ASSERT_EQ(201, manual(form(second, "ann@example.org")).status);
  Reply all = call("GET", "/api/participants");
  ASSERT_EQ(200, all.status) << all.body;
  auto page = object(all);
  // Two registrations exist, but the list shows one row for the address, and total counts
  // addresses too. The row shown is the one for the second event, registered later.
  EXPECT_EQ(1, page.at("total").as_int64());
  ASSERT_EQ(1u, page.at("data").as_array().size());
  EXPECT_EQ(second, page.at("data").as_array()[0].as_object().at("event_id").as_int64());
  EXPECT_EQ(1, page.at("page").as_int64());
  EXPECT_EQ(50, page.at("per_page").as_int64());
  EXPECT_EQ(1, page.at("total_pages").as_int64());

  // The email filter is trimmed and ignores case; %20 is an encoded space. With event_id set, the
  // row for the first event appears, so the filter has to apply before rows are reduced to one per
  // address.
  Reply byEmail = call("GET", "/api/participants?email=%20ANN@example.org%20&event_id=" +
                                  std::to_string(first));
  ASSERT_EQ(200, byEmail.status) << byEmail.body;
  EXPECT_EQ(1, object(byEmail).at("total").as_int64());
  EXPECT_EQ(first, object(byEmail).at("data").as_array()[0].as_object().at("event_id").as_int64());

  // 120 registrations for the first event: three pages of 50, the last with 20 (one
  // row above was there already, so 119 more).
  for (int i = 0; i < 119; ++i) {
    storage::Participant p;
    p.FirstName = "V";
    p.Email = fmt::format("v{}@example.org", i);
    p.SourceInstance = "A1";
    // These rows go straight through the repository, which spares 119 HTTP calls. Each address
    // differs, since the list would fold equal ones into a single row.
    ASSERT_TRUE(repo().CreateEventParticipant(ctx_, first, p));
  }
  Reply last = call("GET", fmt::format("/api/participants?event_id={}&page=3", first));
  ASSERT_EQ(200, last.status) << last.body;
  auto lastPage = object(last);
  EXPECT_EQ(120, lastPage.at("total").as_int64());
  // The page count rounds up: 120 / 50 is 2.4, which makes three pages, and the third holds 120 -
  // 100 = 20 rows.
  EXPECT_EQ(3, lastPage.at("total_pages").as_int64());
  EXPECT_EQ(20u, lastPage.at("data").as_array().size());

  Reply empty = call("GET", "/api/participants?event_id=999999");
  // An unknown event is an empty page, not a 404, and zero rows give zero pages while page itself
  // stays 1.
  EXPECT_EQ("{\"data\":[],\"total\":0,\"page\":1,\"per_page\":50,\"total_pages\":0}\n", empty.body);

  // Values out of range and values that are not numbers get the same message, and they are refused
  // rather than replaced by defaults.
  const std::pair<std::string, std::string> refusals[] = {
      {"limit=0", "validation error: invalid limit (must be 1-100)"},
      {"limit=101", "validation error: invalid limit (must be 1-100)"},
      {"limit=abc", "validation error: invalid limit (must be 1-100)"},
      {"page=0", "validation error: invalid page"},
      {"page=x", "validation error: invalid page"},
      {"event_id=x", "validation error: invalid event_id"},
  };
  for (const auto& [query, error] : refusals) {
    Reply r = call("GET", "/api/participants?" + query);
    EXPECT_EQ(400, r.status) << query;
    EXPECT_EQ(error, errorOf(r)) << query;
  }
  EXPECT_EQ(401, anonymous("GET", "/api/participants").status);
}

// Finding a visitor by a part of a name, an address or a phone number, in any letter case,
// Russian or Latin; a sync merge keeps the search text of the name that won.
TEST_P(ParticipantsApi, SearchFindsPartsOfNamesAddressesAndPhonesInAnyCase) {
  const auto eventId = createEvent("Fair");
  // ASSERT_EQ inside a lambda returns from the lambda only. A failed registration is reported, but
  // the test goes on and later searches will fail as well.
  auto person = [&](const char* first, const char* last, const char* email, const char* phone) {
    bj::object f = form(eventId, email, first);
    f["last_name"] = last;
    f["phone"] = phone;
    ASSERT_EQ(201, manual(f).status);
  };
  person("Пётр", "Ёжиков", "pyotr@example.org", "+7 (916) 123-45-67");
  person("Anna", "Taylor", "anna.smith@example.org", "8 800 555 35 35");
  person("Ольга", "Ли", "olga_li@example.org", "");
  auto found = [&](const std::string& query) {
    std::string target = fmt::format("/api/participants?event_id={}&search=", eventId);
    // Every byte is percent-encoded, so "+", "%", spaces and Cyrillic reach the server as typed; a
    // bare "+" could be read as a space. Taking bytes as unsigned keeps them at two hex digits,
    // for example %D1%91 for "ё".
    for (unsigned char c : query) target += fmt::format("%{:02X}", c);
    Reply r = call("GET", target);
    EXPECT_EQ(200, r.status) << r.body;
    std::set<std::string> emails;
    // The parsed answer is held in a named object because the loop below refers to an array inside
    // it; iterating over a temporary's member would leave a dangling reference.
    const bj::object page = object(r);
    for (const auto& p : page.at("data").as_array()) {
      emails.insert(std::string(p.at("email").as_string()));
    }
    return emails;
  };
  const std::set<std::string> pyotr{"pyotr@example.org"}, anna{"anna.smith@example.org"},
      olga{"olga_li@example.org"}, none;
  // The pairs cover the matching rules: "е" finds "ё", words match in either order, and "+7 916
  // 123" finds "+7 (916) 123-45-67" despite the brackets. "%" and "_" are ordinary characters: as
  // an SQL wildcard "%" would find everybody, yet it must find nobody here.
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"ЕЖИКОВ", pyotr}, {"ёжик", pyotr},     {"петр ежиков", pyotr}, {"ежиков петр", pyotr},
      {"TAYLOR", anna},  {"smith@EXAMPLE", anna}, {"123-45", pyotr},   {"+7 916 123", pyotr},
      {"555", anna},     {"_li", olga},       {"%", none},           {"ли", olga},
      {"example.org", {"pyotr@example.org", "anna.smith@example.org", "olga_li@example.org"}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(want, found(query)) << query;

  // A newer copy of the registration from the other side renames the visitor.
  storage::Participant renamed;
  auto stored = repo().GetParticipantByEmail(ctx_, eventId, "anna.smith@example.org");
  ASSERT_TRUE(stored) << stored.error().text();
  // Starting from the stored row keeps its identity, so the merge meets an existing registration
  // instead of adding another.
  renamed = *stored;
  renamed.LastName = "Браун";
  // The extra second makes this copy later than the stored one even if both were stamped within
  // the same clock tick.
  renamed.UpdatedAt = nowUtc() + std::chrono::seconds(1);
  ASSERT_TRUE(repo().UpsertParticipants(ctx_, {renamed}));
  // Both checks are needed: the first shows that the new name was indexed, the second that the old
  // name's search text is gone.
  EXPECT_EQ(anna, found("БРАУН"));
  EXPECT_EQ(none, found("taylor"));
}

TEST_P(ParticipantsApi, DeletionAndDetails) {
  const auto eventId = createEvent();
  std::vector<std::int64_t> ids;
  for (const char* email : {"a@example.org", "b@example.org", "c@example.org"}) {
    Reply r = manual(form(eventId, email));
    ASSERT_EQ(201, r.status);
    ids.push_back(object(r).at("participant_id").as_int64());
  }
  // An empty array, a missing key and a null body all count as an empty list and must give the
  // same refusal, not a deletion of nothing.
  for (const char* body : {"{\"ids\":[]}", "{}", "null"}) {
    Reply r = call("DELETE", "/api/participants", body);
    EXPECT_EQ(400, r.status) << body;
    EXPECT_EQ("validation error: ids array cannot be empty", errorOf(r)) << body;
  }
  EXPECT_EQ(400, call("DELETE", "/api/participants", "{\"ids\":\"1\"}").status);
  Reply del = call("DELETE", "/api/participants",
                   fmt::format("{{\"ids\":[{},{},424242]}}", ids[0], ids[1]));
  ASSERT_EQ(200, del.status) << del.body;
  EXPECT_EQ(2, object(del).at("deleted_count").as_int64());

  Reply info = call("GET", fmt::format("/api/participants/{}/info", ids[0]));
  ASSERT_EQ(200, info.status) << info.body;
  auto details = object(info);
  EXPECT_EQ("a@example.org", details.at("participant").as_object().at("email").as_string());
  // Details stay available after a soft deletion, with deleted_at now filled in. The unknown id
  // below answers 404, so deleted and never registered can be told apart.
  EXPECT_TRUE(details.at("participant").as_object().at("deleted_at").is_string());
  EXPECT_TRUE(details.contains("events"));
  EXPECT_TRUE(details.contains("wins"));

  EXPECT_EQ(404, call("GET", "/api/participants/424242/info").status);
  Reply bad = call("GET", "/api/participants/abc/info");
  EXPECT_EQ(400, bad.status);
  EXPECT_EQ("validation error: invalid participant id", errorOf(bad));
}

// Outside text is stored only if it is text: a C0 control character in any stored field
// of any form is refused by name, and nothing is stored. Descriptions may span lines.
TEST_P(ParticipantsApi, StoredTextsRefuseControlCharacters) {
  const auto eventId = createEvent();
  const std::string token = tokenFor("ann@example.org");
  Reply show = call("POST", "/api/car-events", R"({"name":"Show"})");
  ASSERT_EQ(201, show.status) << show.body;
  Reply cards = call("POST", fmt::format("/api/car-events/{}/qrs?count=1", object(show).at("id").as_int64()));
  ASSERT_EQ(201, cards.status) << cards.body;
  const auto cardId = boost::json::parse(cards.body).as_array().at(0).at("id").as_int64();
  // The multipart body is built by hand so that the description goes in byte for byte. The line
  // break before the closing boundary belongs to the boundary, not to the value.
  auto card = [&](const std::string& description) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\n" + description +
        "\r\n--b--\r\n";
    return request(port_, "PUT", fmt::format("/api/car-qrs/{}", cardId), body,
                   {{"Content-Type", "multipart/form-data; boundary=b"}, session_.front()});
  };
  struct Case {
    std::string name;
    std::function<Reply(const std::string& bad)> send;
    std::string field;
  };
  auto registrationWith = [&](bool manualWay, const std::string& field) {
    // The returned lambda runs after registrationWith has finished, so the parameters are copied
    // into it. The references reach only things that live as long as the test.
    return [&, manualWay, field](const std::string& bad) {
      auto body = form(eventId, "bob@example.org");
      body["verification_token"] = token;
      // The bad character sits in the middle, where trimming cannot remove it. For sex and email
      // the value is wrong anyway, so the control character must be reported ahead of the other
      // validation errors.
      body[field] = "Bo" + bad + "b";
      return manualWay ? manual(body) : verified(body);
    };
  };
  auto jsonTo = [&](std::string method, std::string target, std::string field) {
    return [&, method, target, field](const std::string& bad) {
      // The name defaults to "Fair" so that requests testing another field are otherwise valid,
      // and so that the final count of differently named events stays at zero.
      bj::object body{{"name", "Fair"}};
      body[field] = "x" + bad;
      return call(method, target, bj::serialize(body));
    };
  };
  std::vector<Case> cases;
  for (const char* f : {"first_name", "last_name", "sur_name", "email", "phone", "sex"}) {
    cases.push_back({fmt::format("manual {}", f), registrationWith(true, f), f});
  }
  // There is no email case here because verified() erases that field before sending.
  for (const char* f : {"first_name", "last_name", "sur_name", "phone", "sex"}) {
    cases.push_back({fmt::format("verified {}", f), registrationWith(false, f), f});
  }
  cases.push_back({"verification address",
                   [&](const std::string& bad) {
                     return anonymous("POST", "/api/request-email-verification",
                                      bj::serialize(bj::object{{"email", "a" + bad + "@x.org"}}));
                   },
                   "email"});
  cases.push_back({"event name", jsonTo("POST", "/api/events", "name"), "name"});
  cases.push_back({"event series", jsonTo("POST", "/api/events", "series"), "series"});
  if (online()) {  // events are edited on the online instance only
    cases.push_back({"event edit",
                     [&](const std::string& bad) {
                       return call("PUT", "/api/events",
                                   bj::serialize(bj::object{{"id", eventId}, {"name", "x" + bad}}));
                     },
                     "name"});
  }
  cases.push_back({"car show name", jsonTo("POST", "/api/car-events", "name"), "name"});
  // The zero byte needs the counted constructor: a string built from the literal "\0" would end at
  // once and be empty. Tab and line breaks are included because single-line fields refuse them
  // too.
  const std::vector<std::string> bad = {std::string(1, '\0'), "\x1b[2J", "\t", "\n", "\r", "\x7"};
  for (const auto& c : cases) {
    // Each field meets all six values, which makes 96 requests on the online instance and 90
    // elsewhere, where the event edit is left out.
    for (const auto& b : bad) {
      Reply r = c.send(b);
      EXPECT_EQ(400, r.status) << c.name << " " << int(b[0]) << ": " << r.body;
      EXPECT_EQ(fmt::format("validation error: {} contains a control character", c.field),
                errorOf(r))
          << c.name;
    }
  }
  // A description may span lines, and nothing else.
  struct Description {
    std::string name;
    std::function<Reply(const std::string&)> send;
    int ok;
  };
  const std::vector<Description> descriptions = {
      {"event", jsonTo("POST", "/api/events", "description"), 201},
      {"car show", jsonTo("POST", "/api/car-events", "description"), 201},
      {"car card", card, 204},
  };
  for (const auto& d : descriptions) {
    // Carriage return, line feed and tab are all accepted here, though the single-line fields
    // above refused each of them.
    EXPECT_EQ(d.ok, d.send("line one\r\n\tline two\n").status) << d.name;
    for (const auto& b : {std::string(1, '\0'), std::string("\x1b")}) {
      Reply r = d.send(b);
      EXPECT_EQ(400, r.status) << d.name << ": " << r.body;
      EXPECT_EQ("validation error: description contains a control character", errorOf(r))
          << d.name;
    }
  }
  // The refusals must leave no trace: no participant, and no event under a spoiled name. The one
  // email_verifications row comes from tokenFor at the start, so the refused addresses added none.
  EXPECT_EQ(0, queryCount("SELECT COUNT(*) FROM events_participants"));
  EXPECT_EQ(0, queryCount("SELECT COUNT(*) FROM events WHERE name <> 'Fair'"));
  EXPECT_EQ(1, queryCount("SELECT COUNT(*) FROM email_verifications"));
}

EVENKO_ON_BOTH_ENGINES(ParticipantsApi);

}  // namespace
}  // namespace evenko::testing
