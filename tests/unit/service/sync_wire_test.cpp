// The sync records as they cross the wire: what one instance writes, the other reads back.

#include "service/sync_wire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"

namespace evenko::service {
namespace {

// For valid timestamp literals only: the parse result is dereferenced without a check.
SysTime at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// Every member set to a value distinct from its default, so a member that is not read
// back shows up as a difference.
storage::Participant fullParticipant() {
  storage::Participant p;
  p.ID = 7;
  p.EventID = 3;
  p.EventVisited = true;
  p.FirstName = "Анна";
  p.LastName = "Smith";
  p.SurName = "B";
  p.Email = "anna@example.org";
  p.Phone = "+7 900 000-00-00";
  p.Age = 34;
  p.ChildrenCount = 2;
  p.Sex = "f";
  p.Code = "";  // present but empty: still written and read back as present
  p.IsWinner = true;
  p.ExternalID = "offline-1:7";
  p.SourceInstance = "offline-1";
  // Nine fractional digits, so a round trip that kept only microseconds would be noticed; the
  // round-trip test compares this exact instant again.
  p.CreatedAt = at("2026-06-07T10:00:00.123456789Z");
  p.UpdatedAt = at("2026-06-07T11:00:00Z");
  p.SyncedAt = at("2026-06-07T12:00:00.5Z");
  p.DeletedAt = at("2026-06-08T00:00:00Z");
  return p;
}

// The name holds <, > and & and the description a line break, characters on whose escaping two
// JSON writers could disagree. UpdatedAt has a fraction of a single nanosecond, which needs its
// eight leading zeros.
storage::Event fullEvent() {
  storage::Event e;
  e.ID = 3;
  e.Name = "Fair <2026> & more";
  e.Description = "line\nbreak";
  e.StartsAt = at("2026-06-07T09:00:00Z");
  e.Series = "summer";
  e.IsActive = true;
  e.RegistrationEnabled = true;
  e.ParticipantsCount = 12;
  e.CreatedAt = at("2026-05-01T00:00:00Z");
  e.UpdatedAt = at("2026-05-02T00:00:00.000000001Z");
  return e;
}

// As pushed: image and e-mail error empty (omitted), nothing attached.
storage::Barcode plainBarcode() {
  storage::Barcode b;
  b.ID = 9;
  b.EventID = 3;
  b.ParticipantID = 7;
  b.ParticipantEmail = "anna@example.org";
  b.Code = "0300001234567890";
  b.EmailStatus = "sent";
  b.CreatedAt = at("2026-06-07T10:00:01Z");
  b.UpdatedAt = at("2026-06-07T10:00:02Z");
  b.SyncedAt = at("2026-06-07T10:00:03Z");
  return b;
}

// Counterpart of plainBarcode for the optional members: image, e-mail error and both nested
// records are present here, while SyncedAt, set there, is cleared. Between them the two fixtures
// show each of these members both present and absent.
storage::Barcode attachedBarcode() {
  storage::Barcode b = plainBarcode();
  b.B64Image = "iVBORw0KGgo=";
  b.EmailStatus = "failed";
  b.EmailError = "550 mailbox unavailable";
  b.SyncedAt.reset();
  b.event = fullEvent();
  b.participant = fullParticipant();
  return b;
}

// Root of the car fixtures. The QR, vote and winner below refer to it by CarEventID 4 and, in
// their wire wrappers, by the external id "offline-1:4"; change these values together.
storage::CarEvent carEvent() {
  storage::CarEvent e;
  e.ID = 4;
  e.Name = "Cars";
  e.Description = "show";
  e.IsActive = true;
  e.ExternalID = "offline-1:4";
  e.SourceInstance = "offline-1";
  e.CreatedAt = at("2026-06-07T08:00:00Z");
  e.UpdatedAt = at("2026-06-07T08:30:00Z");
  e.SyncedAt = at("2026-06-07T09:00:00Z");
  return e;
}

// The wrapper holds the stored record in QR and puts the parent's external id beside it, next to
// the numeric CarEventID inside the record.
CarQRWire carQR() {
  CarQRWire w;
  w.QR.ID = 5;
  w.QR.CarEventID = 4;
  w.QR.Description = "red car";
  w.QR.PhotoMime = "image/jpeg";
  w.QR.PhotoUpdatedAt = at("2026-06-07T08:40:00Z");
  w.QR.ExternalID = "offline-1:5";
  w.QR.SourceInstance = "offline-1";
  w.QR.CreatedAt = at("2026-06-07T08:35:00Z");
  w.QR.UpdatedAt = at("2026-06-07T08:40:00Z");
  w.CarEventExternalID = "offline-1:4";
  return w;
}

CarVoteWire carVote() {
  CarVoteWire w;
  w.Vote.ID = 6;
  w.Vote.CarEventID = 4;
  w.Vote.CarQRID = 5;
  w.Vote.VoterToken = "tok";
  w.Vote.VoterIPUAHash = "abc123";
  w.Vote.ExternalID = "online:6";
  w.Vote.CreatedAt = at("2026-06-07T08:50:00Z");
  w.Vote.UpdatedAt = at("2026-06-07T08:50:00Z");
  w.CarEventExternalID = "offline-1:4";
  w.CarQRExternalID = "";  // a parent without an external id
  return w;
}

// Unlike carVote, both parents have an external id here, so a swap of the two would show:
// "offline-1:4" is the event and "offline-1:5" the QR.
CarWinnerWire carWinner() {
  CarWinnerWire w;
  w.Winner.ID = 8;
  w.Winner.CarEventID = 4;
  w.Winner.CarQRID = 5;
  w.Winner.VotesCount = 9000000000;  // beyond 32 bits
  w.Winner.ExternalID = "offline-1:8";
  w.Winner.SourceInstance = "offline-1";
  w.Winner.CreatedAt = at("2026-06-07T09:00:00Z");
  w.Winner.UpdatedAt = at("2026-06-07T09:00:00Z");
  w.CarEventExternalID = "offline-1:4";
  w.CarQRExternalID = "offline-1:5";
  return w;
}

// Sets exactly one of the two timestamps: WonAt for a winner, ExcludedAt for an excluded one. The
// other stays at the zero time. The excluded item also goes without an ExternalID, which covers
// the absent case.
WinnerPushItem winnerItem(bool excluded) {
  WinnerPushItem w;
  w.EventID = 3;
  w.ParticipantEmail = "anna@example.org";
  if (!excluded) w.ExternalID = "offline-1:2";
  w.SourceInstance = "offline-1";
  (excluded ? w.ExcludedAt : w.WonAt) = at("2026-06-07T15:00:00Z");
  w.CreatedAt = at("2026-06-07T15:00:00Z");
  w.UpdatedAt = at("2026-06-07T15:00:01Z");
  return w;
}

// Fills every list of the push. The second registration is entirely default, so absent members are
// tested beside a full record, and the two tickets differ in their optional members.
PushRequest fullPush() {
  PushRequest r;
  r.InstanceID = "offline-1";
  r.Participants = {fullParticipant(), storage::Participant{}};
  r.Barcodes = {plainBarcode(), attachedBarcode()};
  r.Winners = {winnerItem(false)};
  r.WinnersExcluded = {winnerItem(true)};
  r.CarEvents = {carEvent()};
  r.CarQRs = {carQR()};
  r.CarVotes = {carVote()};
  r.CarWinners = {carWinner()};
  return r;
}

// One record per list. Events appear here and not in the push, while the push has the winner lists
// that are not set here.
PullResponse fullPull() {
  PullResponse r;
  r.ServerTime = at("2026-06-07T16:00:00.25Z");
  r.Events = {fullEvent()};
  r.Participants = {fullParticipant()};
  r.Barcodes = {plainBarcode()};
  r.CarEvents = {carEvent()};
  r.CarQRs = {carQR()};
  r.CarVotes = {carVote()};
  r.CarWinners = {carWinner()};
  return r;
}

// Eight different counts, assigned by position from participants = 1 to car_winners = 8, so two
// swapped counters cannot go unnoticed.
PushResponse pushResponse() {
  PushResponse r;
  r.OK = true;
  r.Accepted = {1, 2, 3, 4, 5, 6, 7, 8};
  return r;
}

// Since equals the ServerTime of fullPull, fraction included.
PullRequest pullRequest() {
  PullRequest r;
  r.InstanceID = "offline-1";
  r.Since = at("2026-06-07T16:00:00.25Z");
  return r;
}

// Records have no equality; two values are the same when their JSON texts are, which
// covers every member that has a JSON form.
template <class T>
std::string text(const T& v) {
  return encode(v);
}

TEST(SyncWire, RecordsWrittenAsTextMatchTheirDocumentForm) {
  // The API answers with the document form, the wire with the text form: one JSON form.
  auto same = [](const auto& record) {
    std::string text;
    storage::appendJson(text, record);
    EXPECT_EQ(json::encode(storage::toJson(record)), text);
  };
  same(fullEvent());
  same(fullParticipant());
  same(storage::Participant{});
  same(plainBarcode());
  same(attachedBarcode());
  same(carEvent());
  // For the car wrappers only the stored record inside is compared, without the parents' external
  // ids.
  same(carQR().QR);
  same(carVote().Vote);
  same(carWinner().Winner);
}

TEST(SyncWire, EveryRecordKindSurvivesARoundTrip) {
  // Hides the message type behind two functions, so requests and responses of different types can
  // share one table.
  struct Case {
    std::function<std::string()> encode;
    std::function<Result<std::string>(std::string_view)> decodeAgain;
  };
  // Builds a case from a maker and its decoder. decodeAgain decodes the body and encodes the
  // result again; a decoding error is passed on so that the loop can print it with the body.
  auto via = [](auto make, auto decode) {
    return Case{[make] { return text(make()); },
                [decode](std::string_view body) -> Result<std::string> {
                  auto r = decode(body);
                  if (!r) return fail(r.error());
                  return text(*r);
                }};
  };
  std::vector<Case> cases = {
      via(fullPush, decodePushRequest),
      via([] { return PushRequest{}; }, decodePushRequest),
      via(pushResponse, decodePushResponse),
      via(pullRequest, decodePullRequest),
      via([] { return PullRequest{}; }, decodePullRequest),
      via(fullPull, decodePullResponse),
      via([] { return PullResponse{}; }, decodePullResponse),
  };
  // The first text must equal the text written after decoding. A member that the reader loses is
  // then missing or reset in the second one.
  for (const auto& c : cases) {
    std::string body = c.encode();
    auto again = c.decodeAgain(body);
    ASSERT_TRUE(again) << body << "\n" << again.error().text();
    EXPECT_EQ(body, *again);
  }

  // The members that matter on receipt, checked one by one where JSON equality could hide
  // a lost optional (present-but-empty versus absent).
  auto push = decodePushRequest(text(fullPush()));
  ASSERT_TRUE(push);
  ASSERT_EQ(2u, push->Participants.size());
  const auto& p = push->Participants[0];
  EXPECT_EQ("Анна", p.FirstName);
  EXPECT_EQ(std::optional<std::string>(""), p.Code);
  EXPECT_EQ(std::optional<std::string>("offline-1:7"), p.ExternalID);
  EXPECT_EQ(at("2026-06-07T12:00:00.5Z"), p.SyncedAt);
  EXPECT_EQ(at("2026-06-07T10:00:00.123456789Z"), p.CreatedAt);
  // The default registration: optional members that were never set must come back absent, not as
  // empty strings or zero times, while its plain CreatedAt comes back as the zero time.
  EXPECT_FALSE(push->Participants[1].ExternalID.has_value());
  EXPECT_FALSE(push->Participants[1].SyncedAt.has_value());
  EXPECT_TRUE(isZero(push->Participants[1].CreatedAt));
  EXPECT_EQ("", push->Barcodes[0].B64Image);
  EXPECT_FALSE(push->Barcodes[0].event.has_value());
  ASSERT_TRUE(push->Barcodes[1].event.has_value());
  EXPECT_EQ("Fair <2026> & more", push->Barcodes[1].event->Name);
  EXPECT_EQ("550 mailbox unavailable", push->Barcodes[1].EmailError);
  // The unused timestamp of each winner item does cross the wire, as 0001-01-01T00:00:00Z, and
  // must be recognised as zero again on arrival.
  EXPECT_TRUE(isZero(push->Winners[0].ExcludedAt));
  EXPECT_TRUE(isZero(push->WinnersExcluded[0].WonAt));
  EXPECT_FALSE(push->WinnersExcluded[0].ExternalID.has_value());
  EXPECT_EQ(9000000000, push->CarWinners[0].Winner.VotesCount);
  EXPECT_EQ("", push->CarVotes[0].CarQRExternalID);
  EXPECT_EQ("offline-1:5", push->CarWinners[0].CarQRExternalID);
}

TEST(SyncWire, WritesMembersInOrderAndOmitsOnlyWhatMayBeOmitted) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The expected texts below are written by hand, because a round trip alone would not notice a
  // renamed or reordered member as long as writer and reader agreed.
  PushRequest push;
  push.InstanceID = "off";
  push.Winners = {winnerItem(false)};
  push.WinnersExcluded = {winnerItem(true)};
  // Only the code and the status are set. The expected text still has the zero ids, the empty
  // email and the zero timestamps, but no image, e-mail error, synced_at, event or participant.
  storage::Barcode b;
  b.Code = "c";
  b.EmailStatus = "pending";
  push.Barcodes = {b};
  PullResponse pull;
  // Given with an offset of three hours, the time must be written in UTC: 19:00:00.5+03:00 becomes
  // 16:00:00.5Z, without trailing zeros.
  pull.ServerTime = at("2026-06-07T19:00:00.5+03:00");
  // Empty car lists are left out of the text, whereas empty registration, ticket and winner lists
  // are written as []. With only votes set, car_votes is the one car list that appears.
  PushRequest carsOnly;
  carsOnly.CarVotes = {carVote()};
  Case cases[] = {
      {"push without car rows", text(push),
       R"({"instance_id":"off","participants":[],)"
       R"("barcodes":[{"id":0,"event_id":0,"participant_id":0,"participant_email":"",)"
       R"("code":"c","email_status":"pending","created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"}],)"
       R"("winners":[{"event_id":3,"participant_email":"anna@example.org",)"
       R"("external_id":"offline-1:2","source_instance":"offline-1",)"
       R"("won_at":"2026-06-07T15:00:00Z","excluded_at":"0001-01-01T00:00:00Z",)"
       R"("created_at":"2026-06-07T15:00:00Z","updated_at":"2026-06-07T15:00:01Z"}],)"
       R"("winners_excluded":[{"event_id":3,"participant_email":"anna@example.org",)"
       R"("source_instance":"offline-1","won_at":"0001-01-01T00:00:00Z",)"
       R"("excluded_at":"2026-06-07T15:00:00Z","created_at":"2026-06-07T15:00:00Z",)"
       R"("updated_at":"2026-06-07T15:00:01Z"}]})"},
      {"pull without car rows", text(pull),
       R"({"server_time":"2026-06-07T16:00:00.5Z","events":[],"participants":[],)"
       R"("barcodes":[]})"},
      {"car vote with its parents' ids after its own members", text(carsOnly),
       R"({"instance_id":"","participants":[],"barcodes":[],"winners":[],)"
       R"("winners_excluded":[],"car_votes":[{"id":6,"car_event_id":4,"car_qr_id":5,)"
       R"("voter_token":"tok","voter_ip_ua_hash":"abc123","external_id":"online:6",)"
       R"("created_at":"2026-06-07T08:50:00Z","updated_at":"2026-06-07T08:50:00Z",)"
       R"("car_event_external_id":"offline-1:4","car_qr_external_id":""}]})"},
      {"push response", text(pushResponse()),
       R"({"ok":true,"accepted":{"participants":1,"barcodes":2,"winners":3,)"
       R"("winners_excluded":4,"car_events":5,"car_qrs":6,"car_votes":7,"car_winners":8},)"
       R"("conflicts":0})"},
      {"pull request from scratch", text(PullRequest{}),
       R"({"instance_id":"","since":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.name;
}

TEST(SyncWire, BodiesOpenedForReadingInPartsGiveEveryRecordOnce) {
  // Registrations, tickets and car votes read back in parts of two, the rest at once: the same records
  // as a whole decoding.
  const std::string pushText = text(fullPush());
  auto push = openPushRequest(pushText);
  ASSERT_TRUE(push) << push.error().text();
  // rest holds everything but the three lists that are read in parts. The parts are appended to
  // this copy, so a record that was also in rest would appear twice and break the comparison.
  PushRequest again = push->rest;
  // Makes a callback for readChunks that moves each part's records into the given list. The limit
  // of two is the part size used for the push; the pull below reads parts of one.
  auto take = [](auto& into) {
    return [&into](auto& part) -> Status {
      EXPECT_LE(part.size(), 2u);
      for (auto& r : part) into.push_back(std::move(r));
      return {};
    };
  };
  ASSERT_TRUE(storage::readChunks<storage::Participant>(push->participants, 2,
                                                        take(again.Participants)));
  ASSERT_TRUE(storage::readChunks<storage::Barcode>(push->barcodes, 2, take(again.Barcodes)));
  ASSERT_TRUE(storage::readChunks<CarVoteWire>(push->carVotes, 2, take(again.CarVotes)));
  EXPECT_EQ(pushText, text(again));

  const std::string pullText = text(fullPull());
  auto pull = openPullResponse(pullText);
  ASSERT_TRUE(pull) << pull.error().text();
  PullResponse pulled = pull->rest;
  ASSERT_TRUE(storage::readChunks<storage::Participant>(pull->participants, 1,
                                                        take(pulled.Participants)));
  ASSERT_TRUE(storage::readChunks<storage::Barcode>(pull->barcodes, 1, take(pulled.Barcodes)));
  ASSERT_TRUE(storage::readChunks<CarVoteWire>(pull->carVotes, 1, take(pulled.CarVotes)));
  EXPECT_EQ(pullText, text(pulled));

  // Lists that are missing or null are read as empty.
  auto empty = openPullResponse(R"({"participants":null})");
  ASSERT_TRUE(empty);
  // Counts callback calls. An empty list must give no call at all, rather than one call with an
  // empty part.
  int parts = 0;
  auto count = [&](auto&) -> Status {
    ++parts;
    return {};
  };
  EXPECT_TRUE(storage::readChunks<storage::Participant>(empty->participants, 5, count));
  EXPECT_TRUE(storage::readChunks<storage::Barcode>(empty->barcodes, 5, count));
  EXPECT_EQ(0, parts);
}

TEST(SyncWire, BodiesFromStorageReadTicketsBeforeTheirRegistrations) {
  // A registration and its ticket are stored together: with the tickets read first, a
  // registration stored between the two reads can only be sent without its ticket (which
  // follows next time), never a ticket without its registration (which the receiver would
  // drop). The body still lists registrations first.
  PushRequest full = fullPush();
  std::vector<std::string> reads;
  // Each reader records its name before handing over its rows through add, so reads shows the
  // order in which encodePush asks for them.
  auto participants = [&](const std::function<void(const storage::Participant&)>& add) {
    reads.push_back("participants");
    for (const auto& p : full.Participants) add(p);
    return Status{};
  };
  auto barcodes = [&](const std::function<void(const storage::Barcode&)>& add) {
    reads.push_back("barcodes");
    for (const auto& b : full.Barcodes) add(b);
    return Status{};
  };
  // Everything except the two lists that come from the readers. They are cleared so that each
  // registration and ticket in the body can only have come through a callback.
  PushRequest rest = full;
  rest.Participants.clear();
  rest.Barcodes.clear();
  auto push = encodePush(rest, participants, barcodes);
  ASSERT_TRUE(push);
  // Equality with the plain encoding shows that registrations still come first in the text,
  // although they were read second.
  EXPECT_EQ(encode(full), *push);
  EXPECT_EQ((std::vector<std::string>{"barcodes", "participants"}), reads);

  PullResponse pullRest = fullPull();
  pullRest.Participants.clear();
  pullRest.Barcodes.clear();
  reads.clear();
  // Fails before adding a row. As tickets are read first, the registrations reader must not run
  // afterwards; it is the same one as above and would add its name to reads.
  auto failing = [&](const std::function<void(const storage::Barcode&)>&) {
    reads.push_back("barcodes");
    return Status(failMsg("disk gone"));
  };
  auto pull = encodePull(pullRest, participants, failing);
  ASSERT_FALSE(pull);
  // The reader's error reaches the caller with its text unchanged.
  EXPECT_EQ("disk gone", pull.error().text());
  EXPECT_EQ((std::vector<std::string>{"barcodes"}), reads) << "nothing more is read";
}

TEST(SyncWire, ReadsWhatOtherSendersMayWrite) {
  // Timestamps with any offset and up to nine digits are instants; null and missing lists
  // and members are empty; members this side does not know are ignored.
  auto pull = decodePullResponse(
      R"({"server_time":"2026-06-07T19:00:00.123456789+03:00","events":null,)"
      R"("participants":[{"email":"a@b.c","created_at":"2026-06-07T10:00:00-02:30",)"
      R"("synced_at":null,"external_id":null,"nickname":"x","tags":[1,{"a":null}]}],)"
      R"("car_events":null,"future_kind":[{"id":"not ours"}]})");
  ASSERT_TRUE(pull) << pull.error().text();
  // 19:00 at +03:00 is 16:00 UTC, with all nine digits kept. For the registration below, a
  // negative offset is added: 10:00 at -02:30 is 12:30 UTC.
  EXPECT_EQ(at("2026-06-07T16:00:00.123456789Z"), pull->ServerTime);
  EXPECT_TRUE(pull->Events.empty());
  EXPECT_TRUE(pull->Barcodes.empty());
  EXPECT_TRUE(pull->CarEvents.empty());
  ASSERT_EQ(1u, pull->Participants.size());
  EXPECT_EQ("a@b.c", pull->Participants[0].Email);
  EXPECT_EQ(at("2026-06-07T12:30:00Z"), pull->Participants[0].CreatedAt);
  EXPECT_FALSE(pull->Participants[0].SyncedAt.has_value());
  EXPECT_FALSE(pull->Participants[0].ExternalID.has_value());
  EXPECT_TRUE(isZero(pull->Participants[0].UpdatedAt));

  struct Case {
    const char* body;
    SysTime since;
  };
  // Missing and null both give the zero time, and a lower-case t and z are accepted. 18:00 at
  // +02:00 is 16:00 UTC, second 1780848000, with one nanosecond kept. 03:00 at +03:00 on the first
  // day of year 1 is exactly the zero time.
  Case cases[] = {
      {"{}", zeroTime()},
      {R"({"since":null,"instance_id":null})", zeroTime()},
      {R"({"since":"2026-06-07T16:00:00Z"})", at("2026-06-07T16:00:00Z")},
      {R"({"since":"2026-06-07t16:00:00.000000000z"})", at("2026-06-07T16:00:00Z")},
      {R"({"since":"2026-06-07T18:00:00.000000001+02:00"})", SysTime(1780848000, 1)},
      {R"({"since":"0001-01-01T03:00:00+03:00"})", zeroTime()},
  };
  for (const auto& c : cases) {
    auto r = decodePullRequest(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().text();
    EXPECT_EQ(c.since, r->Since) << c.body;
    EXPECT_EQ("", r->InstanceID) << c.body;
  }

  // A null list is empty, but a null inside a list still counts as one record with default
  // members.
  auto push = decodePushRequest(R"({"instance_id":"x","participants":null,"winners":[null]})");
  ASSERT_TRUE(push) << push.error().text();
  EXPECT_TRUE(push->Participants.empty());
  ASSERT_EQ(1u, push->Winners.size());
  EXPECT_EQ("", push->Winners[0].ParticipantEmail);

  auto resp = decodePushResponse(R"({"ok":true})");
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(0, resp->Accepted.CarWinners);
}

TEST(SyncWire, ReadsTheTextAsADocumentParserWould) {
  // Bodies are read without building a document: escapes, spacing, repeated and escaped
  // keys, and unknown members holding brackets and quotes inside strings.
  auto push = decodePushRequest(
      " \n{ \"unknown\" : [\"]}\\\"\", {\"x\": \"{\"}] ,\r\n"
      "  \"participants\" : [ { \"first_name\" : \"A\\\"n\\u00e9\\ud83d\\ude00\\n\" ,"
      " \"\\u0061ge\" : -0 , \"email\" : \"old@x\", \"email\" : \"new@x\" ,"
      " \"created_at\":\"2026-06-07T10:00:00\\u005a\"} ] }\t");
  ASSERT_TRUE(push) << push.error().text();
  ASSERT_EQ(1u, push->Participants.size());
  const auto& p = push->Participants[0];
  EXPECT_EQ("A\"n\u00e9\U0001F600\n", p.FirstName);
  EXPECT_EQ(0, p.Age);
  EXPECT_EQ("new@x", p.Email);
  EXPECT_EQ(at("2026-06-07T10:00:00Z"), p.CreatedAt);

  struct Case {
    std::string body;
    const Kind* kind;
  };
  // Covers text after the end of the body, a lone surrogate, a byte that is not UTF-8 and 65
  // nested arrays. Some of these also have the wrong shape, yet the syntax error is the one
  // reported. Input that stops inside a string has its own kind.
  const Case cases[] = {
      {R"({"participants":[]} x)", &ErrJSONSyntax},
      {R"({"participants":[]}{})", &ErrJSONSyntax},
      {R"({"participants":["\ud800"]})", &ErrJSONSyntax},
      {"{\"participants\":[\"\xff\"]}", &ErrJSONSyntax},
      {std::string(65, '[') + std::string(65, ']'), &ErrJSONSyntax},
      {R"({"participants":[{"first_name":"a)", &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    auto r = decodePushRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().is(*c.kind)) << c.body << ": " << r.error().text();
  }
}

TEST(SyncWire, RejectsBodiesOfTheWrongShapeNamingTheMember) {
  struct Case {
    const char* body;
    const Kind* kind;
    const char* names;  // expected inside the error text
  };
  // An empty body gives ErrEOF, one cut off midway ErrUnexpectedEOF. Indexes in the names start at
  // 0. An age must be written as a plain integer that fits: 1e2 is refused although it equals 100,
  // and so is 18446744073709551615. Reading order means participants, barcodes, winners, whatever
  // their order in the text, so a bad winner that comes first in the body is not the one named.
  Case cases[] = {
      {"", &ErrEOF, ""},
      {R"({"instance_id":"x",)", &ErrUnexpectedEOF, ""},
      {R"({"instance_id":x})", &ErrJSONSyntax, ""},
      {"[]", &ErrJSONType, "PushRequest"},
      {R"("push")", &ErrJSONType, "PushRequest"},
      {R"({"instance_id":5})", &ErrJSONType, "instance_id"},
      {R"({"participants":{}})", &ErrJSONType, "participants"},
      {R"({"participants":[{},"x"]})", &ErrJSONType, "participants[1]"},
      {R"({"participants":[{},{},{},{"age":"34"}]})", &ErrJSONType, "participants[3].age"},
      {R"({"participants":[{"age":34.5}]})", &ErrJSONType, "participants[0].age"},
      {R"({"participants":[{"age":1e2}]})", &ErrJSONType, "participants[0].age"},
      {R"({"participants":[{"age":18446744073709551615}]})", &ErrJSONType, "participants[0].age"},
      {R"({"participants":[{"event_visited":1}]})", &ErrJSONType, "participants[0].event_visited"},
      {R"({"participants":[{"synced_at":"yesterday"}]})", &ErrJSONType,
       "participants[0].synced_at"},
      {R"({"participants":[{"external_id":7}]})", &ErrJSONType, "participants[0].external_id"},
      {R"({"barcodes":[{"event":{"starts_at":1}}]})", &ErrJSONType, "barcodes[0].event.starts_at"},
      // Of several wrong members the first in reading order is named.
      {R"({"winners":[1],"barcodes":[{"code":1}],"participants":[{},{"age":"1"}]})",
       &ErrJSONType, "participants[1].age"},
      {R"({"winners":[1],"barcodes":[{},{"code":1}],"participants":[{}]})", &ErrJSONType,
       "barcodes[1].code"},
      {R"({"winners":[{"won_at":"2026-06-07T15:00:00"}]})", &ErrJSONType, "winners[0].won_at"},
      {R"({"car_qrs":[{"car_event_external_id":4}]})", &ErrJSONType,
       "car_qrs[0].car_event_external_id"},
      {R"({"car_votes":[{"car_qr_id":"5"}]})", &ErrJSONType, "car_votes[0].car_qr_id"},
      {R"({"car_winners":[7]})", &ErrJSONType, "car_winners[0]"},
  };
  for (const auto& c : cases) {
    auto r = decodePushRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().is(*c.kind)) << c.body << ": " << r.error().text();
    // An empty names is found in every text, so for those cases only the kind is checked.
    EXPECT_NE(std::string::npos, r.error().text().find(c.names))
        << c.body << ": " << r.error().text();
    // Opened to be read in parts, the body is refused the same way before any part is read.
    auto opened = openPushRequest(c.body);
    // Opening must already report errors inside the lists that are handed out in parts, such as
    // participants[3].age, with the same text as a whole decoding. A receiver can therefore refuse
    // a body before it has handled any record.
    ASSERT_FALSE(opened) << c.body;
    EXPECT_EQ(r.error().text(), opened.error().text());
  }

  // The other bodies go through the same reader; one wrong member each.
  auto pull = decodePullRequest(R"({"since":0})");
  ASSERT_FALSE(pull);
  EXPECT_TRUE(pull.error().is(ErrJSONType)) << pull.error().text();
  auto resp = decodePushResponse(R"({"ok":true,"accepted":{"car_qrs":true}})");
  ASSERT_FALSE(resp);
  // Members of a nested object are named by a path with dots, here through accepted.
  EXPECT_NE(std::string::npos, resp.error().text().find("accepted.car_qrs")) << resp.error().text();
  auto pulled = decodePullResponse(R"({"events":[{"is_active":"yes"}]})");
  ASSERT_FALSE(pulled);
  EXPECT_NE(std::string::npos, pulled.error().text().find("events[0].is_active"))
      << pulled.error().text();
}

}  // namespace
}  // namespace evenko::service
