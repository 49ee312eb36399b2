/*
 * Turns sync bodies into JSON text and back. Encoding appends members to one string; registrations
 * and tickets come from row sources that are read at the same time on two threads, then put in a
 * fixed order. Decoding checks the syntax of the whole text before reading members, and a push
 * request or pull response can be left half open, its longest lists still raw slices of the
 * caller's text. The functions that encode or decode those two bodies whole are thin layers over
 * the streaming ones.
 */
#include "service/sync_wire.hpp"

#include <future>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/memory.hpp"

namespace evenko::service {

namespace {

// A car row: the record's own members, then its parents' external ids.
template <class T>
void appendCarRow(std::string& out, const T& record, const std::string& carEventExternalID,
                  const std::string* carQRExternalID) {
  json::ObjectWriter w(out);
  storage::appendMembers(w, record);
  w.text("car_event_external_id", carEventExternalID);
  if (carQRExternalID) w.text("car_qr_external_id", *carQRExternalID);
  w.done();
}

template <class T>
void appendList(json::ObjectWriter& w, const char* key, const std::vector<T>& list) {
  using service::appendJson;
  using storage::appendJson;
  // The two using lines above put the overloads of both namespaces in reach, since a list may hold
  // storage records or the wire's own rows.
  appendJson(w.member(key), list);
}

// Only the car lists (and a pull's winners) are left out when empty; receivers read a
// missing list as empty.
template <class T>
void appendCarList(json::ObjectWriter& w, const char* key, const std::vector<T>& list) {
  if (!list.empty()) appendList(w, key, list);
}

// About the size of a list's text, so that a body of many rows is written into one
// allocation.
template <class T>
std::size_t sizeHint(const std::vector<T>& list, std::size_t perRow) {
  return list.size() * perRow;
}

// For the small bodies, read in one go. Syntax is checked before any member is decoded, so
// malformed text is reported as such and not as a wrong type.
template <class T>
Result<T> decodeSyncBody(std::string_view body) {
  if (auto st = json::validate(body); !st) return fail(st.error());
  T out;
  if (auto st = fromJson(json::RawValue::of(body), out); !st) return fail(st.error());
  return out;
}

}  // namespace

void appendJson(std::string& out, const WinnerPushItem& v) {
  json::ObjectWriter(out)
      .num("event_id", v.EventID)
      .text("participant_email", v.ParticipantEmail)
      .textOpt("external_id", v.ExternalID)
      .text("source_instance", v.SourceInstance)
      .time("won_at", v.WonAt)
      .time("excluded_at", v.ExcludedAt)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .done();
}

// A QR code has no QR code as parent, so the null pointer leaves car_qr_external_id out; votes and
// winners pass a pointer and write the member even when the id is empty.
void appendJson(std::string& out, const CarQRWire& v) {
  appendCarRow(out, v.QR, v.CarEventExternalID, nullptr);
}

void appendJson(std::string& out, const CarVoteWire& v) {
  appendCarRow(out, v.Vote, v.CarEventExternalID, &v.CarQRExternalID);
}

void appendJson(std::string& out, const CarWinnerWire& v) {
  appendCarRow(out, v.Winner, v.CarEventExternalID, &v.CarQRExternalID);
}

void appendJson(std::string& out, const PushAcceptedCounts& v) {
  json::ObjectWriter(out)
      .num("participants", v.Participants)
      .num("barcodes", v.Barcodes)
      .num("winners", v.Winners)
      .num("winners_excluded", v.WinnersExcluded)
      .num("car_events", v.CarEvents)
      .num("car_qrs", v.CarQRs)
      .num("car_votes", v.CarVotes)
      .num("car_winners", v.CarWinners)
      .done();
}

namespace {

// Writes a source's rows as a JSON list into out.
template <class T>
Status writeRows(std::string& out, const RowSource<T>& source) {
  // No rows give [] and two give [a,b]. The closing bracket is added after a failed read too; the
  // callers then drop the text.
  out += '[';
  bool first = true;
  auto st = source([&](const T& row) {
    if (!first) out += ',';
    first = false;
    storage::appendJson(out, row);
  });
  out += ']';
  return st;
}

// Writes the registrations and tickets members, each read on its own thread (the two
// reads are the bulk of a body and wait on storage). A registration and its ticket are
// stored together, so the registrations are read from a state no older than the
// tickets': their read starts only once the tickets' read has begun (its first row, or
// its end). Every ticket sent then has its registration either in the same body or
// already on the other side. (Otherwise a registration stored between the two reads
// would send its ticket alone, and the receiver, not knowing the registration, would
// drop the ticket for good.)
Status writeBothLists(json::ObjectWriter& w, const RowSource<storage::Participant>& participants,
                      const RowSource<storage::Barcode>& barcodes, RowCounts expected) {
  // About the text of one row of each kind.
  constexpr std::size_t kParticipantBytes = 420, kBarcodeBytes = 300;
  // The tickets get a text of their own, since the registrations are being written into the body
  // at the same moment and one string cannot take both.
  std::string tickets;
  reserveLarge(tickets, expected.barcodes * kBarcodeBytes);
  // Set once the tickets' read has begun: true at its first row, else whether it ended well.
  std::promise<bool> begun;
  // Touched by the reader thread alone, so it needs no lock. signal runs for every ticket, and a
  // second set_value on the promise would throw.
  bool signalled = false;
  auto signal = [&](bool ok) {
    if (!std::exchange(signalled, true)) begun.set_value(ok);
  };
  Status ticketsRead;
  // The lambda works on this function's locals by reference, so each return below comes after a
  // join; destroying a thread that is still joinable would also end the process.
  std::thread reader([&] {
    ticketsRead = writeRows<storage::Barcode>(
        tickets, [&](const std::function<void(const storage::Barcode&)>& add) {
          return barcodes([&](const storage::Barcode& b) {
            signal(true);
            add(b);
          });
        });
    // Does its work when the list was empty or failed before its first row. Without it the wait
    // below would never end: an empty list gives true, and the registrations are still read.
    signal(ticketsRead.has_value());
  });
  if (!begun.get_future().get()) {  // failed before its first row: nothing more is read
    reader.join();
    return ticketsRead;
  }
  // member answers with the body's own text, so the size asked for starts from what is already
  // there. It includes room for the tickets appended later: 1000 rows of each kind ask for 420,000
  // + 300,000 + 4096 bytes more.
  std::string& out = w.member("participants");
  reserveLarge(out, out.size() + expected.participants * kParticipantBytes +
                        expected.barcodes * kBarcodeBytes + 4096);
  // Runs on the calling thread while the reader goes on with the tickets, so the two sources must
  // bear being called at the same time.
  Status participantsRead = writeRows(out, participants);
  // ticketsRead and tickets belong to the reader until this join. It stands before the error
  // checks so that a failed read of registrations cannot leave the thread running.
  reader.join();
  if (!ticketsRead) return ticketsRead;
  if (!participantsRead) return participantsRead;
  w.member("barcodes") += tickets;
  return {};
}

template <class T>
RowSource<T> sourceOf(const std::vector<T>& rows) {
  // The vector is held by reference and must outlive the source; encode uses it within one call.
  // Such a source reports no failure, which encode relies on.
  return [&rows](const std::function<void(const T&)>& add) -> Status {
    for (const auto& r : rows) add(r);
    return {};
  };
}

}  // namespace

// Takes registrations and tickets only from the sources; the vectors of those names in rest are
// not looked at. If either source fails, the half-written text is discarded and the caller gets
// the error alone.
Result<std::string> encodePush(const PushRequest& rest,
                               const RowSource<storage::Participant>& participants,
                               const RowSource<storage::Barcode>& barcodes,
                               RowCounts expected) {
  std::string out;
  out.reserve(256 + sizeHint(rest.Winners, 300) + sizeHint(rest.WinnersExcluded, 300));
  json::ObjectWriter w(out);
  w.text("instance_id", rest.InstanceID);
  if (auto st = writeBothLists(w, participants, barcodes, expected); !st) {
    return fail(st.error());
  }
  appendList(w, "winners", rest.Winners);
  appendList(w, "winners_excluded", rest.WinnersExcluded);
  appendCarList(w, "car_events", rest.CarEvents);
  appendCarList(w, "car_qrs", rest.CarQRs);
  appendCarList(w, "car_votes", rest.CarVotes);
  appendCarList(w, "car_winners", rest.CarWinners);
  w.done();
  return out;
}

std::string encode(const PushRequest& v) {
  // Dereferenced without a check: encodePush fails only when a source does, and those made by
  // sourceOf return success.
  return *encodePush(v, sourceOf(v.Participants), sourceOf(v.Barcodes),
                     {v.Participants.size(), v.Barcodes.size()});
}

std::string encode(const PushResponse& v) {
  std::string out;
  json::ObjectWriter w(out);
  w.flag("ok", v.OK);
  appendJson(w.member("accepted"), v.Accepted);
  w.num("conflicts", v.Conflicts);
  w.done();
  return out;
}

std::string encode(const PullRequest& v) {
  std::string out;
  json::ObjectWriter(out).text("instance_id", v.InstanceID).time("since", v.Since).done();
  return out;
}

Result<std::string> encodePull(const PullResponse& rest,
                               const RowSource<storage::Participant>& participants,
                               const RowSource<storage::Barcode>& barcodes,
                               RowCounts expected) {
  std::string out;
  json::ObjectWriter w(out);
  w.time("server_time", rest.ServerTime);
  appendList(w, "events", rest.Events);
  if (auto st = writeBothLists(w, participants, barcodes, expected); !st) {
    return fail(st.error());
  }
  appendCarList(w, "winners", rest.Winners);
  appendCarList(w, "winners_excluded", rest.WinnersExcluded);
  appendCarList(w, "car_events", rest.CarEvents);
  appendCarList(w, "car_qrs", rest.CarQRs);
  appendCarList(w, "car_votes", rest.CarVotes);
  appendCarList(w, "car_winners", rest.CarWinners);
  w.done();
  return out;
}

std::string encode(const PullResponse& v) {
  return *encodePull(v, sourceOf(v.Participants), sourceOf(v.Barcodes),
                     {v.Participants.size(), v.Barcodes.size()});
}

Status fromJson(json::RawValue v, WinnerPushItem& out, const storage::JsonPath& path) {
  // Clears what an earlier use left behind, since a missing member is not an error: without
  // excluded_at in the text, ExcludedAt is the zero time.
  out = {};
  return storage::JsonReader(v, path, "WinnerPushItem")
      .num("event_id", out.EventID)
      .text("participant_email", out.ParticipantEmail)
      .textOpt("external_id", out.ExternalID)
      .text("source_instance", out.SourceInstance)
      .time("won_at", out.WonAt)
      .time("excluded_at", out.ExcludedAt)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .done();
}

// The wire's own members are read first, so that a value that is not an object is
// reported under the wire record's name.
Status fromJson(json::RawValue v, CarQRWire& out, const storage::JsonPath& path) {
  out = {};
  // Two readers go over the same flat object, each passing over members it does not know. The
  // record is decoded only if the parent's id read well, so after a failure out may be half
  // filled.
  auto st = storage::JsonReader(v, path, "CarQRWire")
                .text("car_event_external_id", out.CarEventExternalID)
                .done();
  return st ? storage::fromJson(v, out.QR, path) : st;
}

Status fromJson(json::RawValue v, CarVoteWire& out, const storage::JsonPath& path) {
  out = {};
  auto st = storage::JsonReader(v, path, "CarVoteWire")
                .text("car_event_external_id", out.CarEventExternalID)
                .text("car_qr_external_id", out.CarQRExternalID)
                .done();
  return st ? storage::fromJson(v, out.Vote, path) : st;
}

Status fromJson(json::RawValue v, CarWinnerWire& out, const storage::JsonPath& path) {
  out = {};
  auto st = storage::JsonReader(v, path, "CarWinnerWire")
                .text("car_event_external_id", out.CarEventExternalID)
                .text("car_qr_external_id", out.CarQRExternalID)
                .done();
  return st ? storage::fromJson(v, out.Winner, path) : st;
}

Status fromJson(json::RawValue v, PushAcceptedCounts& out, const storage::JsonPath& path) {
  out = {};
  return storage::JsonReader(v, path, "PushAcceptedCounts")
      .num("participants", out.Participants)
      .num("barcodes", out.Barcodes)
      .num("winners", out.Winners)
      .num("winners_excluded", out.WinnersExcluded)
      .num("car_events", out.CarEvents)
      .num("car_qrs", out.CarQRs)
      .num("car_votes", out.CarVotes)
      .num("car_winners", out.CarWinners)
      .done();
}

Status fromJson(json::RawValue v, PushResponse& out, const storage::JsonPath& path) {
  // Missing members keep these defaults: {} decodes to OK false with zero counts, so a response
  // means success only if it says so.
  out = {};
  return storage::JsonReader(v, path, "PushResponse")
      .flag("ok", out.OK)
      .record("accepted", out.Accepted)
      .num("conflicts", out.Conflicts)
      .done();
}

Status fromJson(json::RawValue v, PullRequest& out, const storage::JsonPath& path) {
  out = {};
  return storage::JsonReader(v, path, "PullRequest")
      .text("instance_id", out.InstanceID)
      .time("since", out.Since)
      .done();
}

// Registrations, tickets and car votes are checked here but kept as raw JSON pointing into body.
// Their vectors in rest stay empty, so code that needs those rows must read them from the raw
// lists.
Result<PushBody> openPushRequest(std::string_view body) {
  if (auto st = json::validate(body); !st) return fail(st.error());
  PushBody out;
  auto& r = out.rest;
  const storage::JsonPath root;
  auto st = storage::JsonReader(json::RawValue::of(body), root, "PushRequest")
                .text("instance_id", r.InstanceID)
                .checkLists<storage::Participant, storage::Barcode>(
                    "participants", out.participants, "barcodes", out.barcodes)
                .list("winners", r.Winners)
                .list("winners_excluded", r.WinnersExcluded)
                .list("car_events", r.CarEvents)
                .list("car_qrs", r.CarQRs)
                .checkList<CarVoteWire>("car_votes", out.carVotes)
                .list("car_winners", r.CarWinners)
                .done();
  if (!st) return fail(st.error());
  return out;
}

Result<PullBody> openPullResponse(std::string_view body) {
  if (auto st = json::validate(body); !st) return fail(st.error());
  PullBody out;
  auto& r = out.rest;
  const storage::JsonPath root;
  auto st = storage::JsonReader(json::RawValue::of(body), root, "PullResponse")
                .time("server_time", r.ServerTime)
                .list("events", r.Events)
                .checkLists<storage::Participant, storage::Barcode>(
                    "participants", out.participants, "barcodes", out.barcodes)
                .list("winners", r.Winners)
                .list("winners_excluded", r.WinnersExcluded)
                .list("car_events", r.CarEvents)
                .list("car_qrs", r.CarQRs)
                .checkList<CarVoteWire>("car_votes", out.carVotes)
                .list("car_winners", r.CarWinners)
                .done();
  if (!st) return fail(st.error());
  return out;
}

namespace {

// The registrations and tickets of an opened body, read whole into its rest.
template <class Body, class Whole>
Result<Whole> readWhole(Result<Body> opened) {
  if (!opened) return fail(opened.error());
  Whole out = std::move(opened->rest);
  auto into = [](auto& list) {
    // The callback holds the list by reference and is used up within the readChunks call. Rows are
    // moved, not copied, since a part is done with once it has been appended.
    return [&list](auto& part) -> Status {
      for (auto& r : part) list.push_back(std::move(r));
      return {};
    };
  };
  if (auto st = storage::readChunks<storage::Participant>(opened->participants, 5000,
                                                          into(out.Participants));
      !st) {
    return fail(st.error());
  }
  if (auto st = storage::readChunks<CarVoteWire>(opened->carVotes, 5000, into(out.CarVotes));
      !st) {
    return fail(st.error());
  }
  if (auto st = storage::readChunks<storage::Barcode>(opened->barcodes, 5000, into(out.Barcodes));
      !st) {
    return fail(st.error());
  }
  return out;
}

}  // namespace

// The text is needed only during this call: the raw slices go with the opened body, and the
// request keeps decoded rows.
Result<PushRequest> decodePushRequest(std::string_view body) {
  return readWhole<PushBody, PushRequest>(openPushRequest(body));
}

Result<PushResponse> decodePushResponse(std::string_view body) {
  return decodeSyncBody<PushResponse>(body);
}

Result<PullRequest> decodePullRequest(std::string_view body) {
  return decodeSyncBody<PullRequest>(body);
}

// Opens the body just as a reader in parts would, so both accept and refuse the same texts at that
// step.
Result<PullResponse> decodePullResponse(std::string_view body) {
  return readWhole<PullBody, PullResponse>(openPullResponse(body));
}

}  // namespace evenko::service
