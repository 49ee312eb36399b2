#include "service/sync_wire.hpp"

#include "core/json.hpp"

namespace evenko::service {

namespace bj = boost::json;

namespace {

// The record's own object with the parents' external ids added after its members.
bj::value withParentIDs(bj::value record, const std::string& carEventExternalID,
                        const std::string* carQRExternalID) {
  auto& o = record.get_object();  // toJson of a record is always an object
  o["car_event_external_id"] = carEventExternalID;
  if (carQRExternalID) o["car_qr_external_id"] = *carQRExternalID;
  return record;
}

// Only the car lists are left out when empty; receivers read a missing list as empty.
template <class T>
void putCarList(bj::object& o, const char* key, const std::vector<T>& list) {
  if (!list.empty()) o[key] = storage::toJson(list);
}

template <class T>
Result<T> decodeSyncBody(std::string_view body) {
  auto v = json::decode(body);
  if (!v) return fail(v.error());
  T out;
  if (auto st = fromJson(*v, out); !st) return fail(st.error());
  return out;
}

}  // namespace

bj::value toJson(const WinnerPushItem& v) {
  bj::object o;
  o["event_id"] = v.EventID;
  o["participant_email"] = v.ParticipantEmail;
  if (v.ExternalID) o["external_id"] = *v.ExternalID;
  o["source_instance"] = v.SourceInstance;
  o["won_at"] = formatRFC3339(v.WonAt);
  o["excluded_at"] = formatRFC3339(v.ExcludedAt);
  o["created_at"] = formatRFC3339(v.CreatedAt);
  o["updated_at"] = formatRFC3339(v.UpdatedAt);
  return o;
}

bj::value toJson(const CarQRWire& v) {
  return withParentIDs(storage::toJson(v.QR), v.CarEventExternalID, nullptr);
}

bj::value toJson(const CarVoteWire& v) {
  return withParentIDs(storage::toJson(v.Vote), v.CarEventExternalID, &v.CarQRExternalID);
}

bj::value toJson(const CarWinnerWire& v) {
  return withParentIDs(storage::toJson(v.Winner), v.CarEventExternalID, &v.CarQRExternalID);
}

bj::value toJson(const PushRequest& v) {
  bj::object o;
  o["instance_id"] = v.InstanceID;
  o["participants"] = storage::toJson(v.Participants);
  o["barcodes"] = storage::toJson(v.Barcodes);
  o["winners"] = storage::toJson(v.Winners);
  o["winners_excluded"] = storage::toJson(v.WinnersExcluded);
  putCarList(o, "car_events", v.CarEvents);
  putCarList(o, "car_qrs", v.CarQRs);
  putCarList(o, "car_votes", v.CarVotes);
  putCarList(o, "car_winners", v.CarWinners);
  return o;
}

bj::value toJson(const PushAcceptedCounts& v) {
  bj::object o;
  o["participants"] = v.Participants;
  o["barcodes"] = v.Barcodes;
  o["winners"] = v.Winners;
  o["winners_excluded"] = v.WinnersExcluded;
  o["car_events"] = v.CarEvents;
  o["car_qrs"] = v.CarQRs;
  o["car_votes"] = v.CarVotes;
  o["car_winners"] = v.CarWinners;
  return o;
}

bj::value toJson(const PushResponse& v) {
  bj::object o;
  o["ok"] = v.OK;
  o["accepted"] = toJson(v.Accepted);
  return o;
}

bj::value toJson(const PullRequest& v) {
  bj::object o;
  o["instance_id"] = v.InstanceID;
  o["since"] = formatRFC3339(v.Since);
  return o;
}

bj::value toJson(const PullResponse& v) {
  bj::object o;
  o["server_time"] = formatRFC3339(v.ServerTime);
  o["events"] = storage::toJson(v.Events);
  o["participants"] = storage::toJson(v.Participants);
  o["barcodes"] = storage::toJson(v.Barcodes);
  putCarList(o, "car_events", v.CarEvents);
  putCarList(o, "car_qrs", v.CarQRs);
  putCarList(o, "car_votes", v.CarVotes);
  putCarList(o, "car_winners", v.CarWinners);
  return o;
}

Status fromJson(const bj::value& v, WinnerPushItem& out, std::string_view path) {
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
Status fromJson(const bj::value& v, CarQRWire& out, std::string_view path) {
  out = {};
  auto st = storage::JsonReader(v, path, "CarQRWire")
                .text("car_event_external_id", out.CarEventExternalID)
                .done();
  return st ? storage::fromJson(v, out.QR, path) : st;
}

Status fromJson(const bj::value& v, CarVoteWire& out, std::string_view path) {
  out = {};
  auto st = storage::JsonReader(v, path, "CarVoteWire")
                .text("car_event_external_id", out.CarEventExternalID)
                .text("car_qr_external_id", out.CarQRExternalID)
                .done();
  return st ? storage::fromJson(v, out.Vote, path) : st;
}

Status fromJson(const bj::value& v, CarWinnerWire& out, std::string_view path) {
  out = {};
  auto st = storage::JsonReader(v, path, "CarWinnerWire")
                .text("car_event_external_id", out.CarEventExternalID)
                .text("car_qr_external_id", out.CarQRExternalID)
                .done();
  return st ? storage::fromJson(v, out.Winner, path) : st;
}

Status fromJson(const bj::value& v, PushRequest& out, std::string_view path) {
  out = {};
  return storage::JsonReader(v, path, "PushRequest")
      .text("instance_id", out.InstanceID)
      .list("participants", out.Participants)
      .list("barcodes", out.Barcodes)
      .list("winners", out.Winners)
      .list("winners_excluded", out.WinnersExcluded)
      .list("car_events", out.CarEvents)
      .list("car_qrs", out.CarQRs)
      .list("car_votes", out.CarVotes)
      .list("car_winners", out.CarWinners)
      .done();
}

Status fromJson(const bj::value& v, PushAcceptedCounts& out, std::string_view path) {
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

Status fromJson(const bj::value& v, PushResponse& out, std::string_view path) {
  out = {};
  return storage::JsonReader(v, path, "PushResponse")
      .flag("ok", out.OK)
      .record("accepted", out.Accepted)
      .done();
}

Status fromJson(const bj::value& v, PullRequest& out, std::string_view path) {
  out = {};
  return storage::JsonReader(v, path, "PullRequest")
      .text("instance_id", out.InstanceID)
      .time("since", out.Since)
      .done();
}

Status fromJson(const bj::value& v, PullResponse& out, std::string_view path) {
  out = {};
  return storage::JsonReader(v, path, "PullResponse")
      .time("server_time", out.ServerTime)
      .list("events", out.Events)
      .list("participants", out.Participants)
      .list("barcodes", out.Barcodes)
      .list("car_events", out.CarEvents)
      .list("car_qrs", out.CarQRs)
      .list("car_votes", out.CarVotes)
      .list("car_winners", out.CarWinners)
      .done();
}

Result<PushRequest> decodePushRequest(std::string_view body) {
  return decodeSyncBody<PushRequest>(body);
}

Result<PushResponse> decodePushResponse(std::string_view body) {
  return decodeSyncBody<PushResponse>(body);
}

Result<PullRequest> decodePullRequest(std::string_view body) {
  return decodeSyncBody<PullRequest>(body);
}

Result<PullResponse> decodePullResponse(std::string_view body) {
  return decodeSyncBody<PullResponse>(body);
}

}  // namespace evenko::service
