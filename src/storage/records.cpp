#include "storage/records.hpp"

#include <fmt/format.h>

namespace evenko::storage {

namespace bj = boost::json;

namespace {

// Builds one object in member order with the omit rules.
class Obj {
 public:
  Obj& id(const char* k, std::int64_t v) { o_[k] = v; return *this; }
  Obj& num(const char* k, std::int64_t v) { o_[k] = v; return *this; }
  Obj& text(const char* k, const std::string& v) { o_[k] = v; return *this; }
  Obj& flag(const char* k, bool v) { o_[k] = v; return *this; }
  Obj& time(const char* k, SysTime v) { o_[k] = formatRFC3339(v); return *this; }
  Obj& value(const char* k, bj::value v) { o_[k] = std::move(v); return *this; }
  Obj& textOmit(const char* k, const std::string& v) {
    if (!v.empty()) o_[k] = v;
    return *this;
  }
  Obj& textOpt(const char* k, const std::optional<std::string>& v) {
    if (v) o_[k] = *v;
    return *this;
  }
  Obj& timeOpt(const char* k, const std::optional<SysTime>& v) {
    if (v) o_[k] = formatRFC3339(*v);
    return *this;
  }
  bj::value done() { return std::move(o_); }

 private:
  bj::object o_;
};

}  // namespace

bj::value toJson(const Event& v) {
  return Obj()
      .id("id", v.ID)
      .text("name", v.Name)
      .text("description", v.Description)
      .time("starts_at", v.StartsAt)
      .text("series", v.Series)
      .flag("is_active", v.IsActive)
      .flag("registration_enabled", v.RegistrationEnabled)
      .num("participants_count", v.ParticipantsCount)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .done();
}

bj::value toJson(const Participant& v) {
  return Obj()
      .id("id", v.ID)
      .id("event_id", v.EventID)
      .flag("event_visited", v.EventVisited)
      .text("first_name", v.FirstName)
      .text("last_name", v.LastName)
      .text("sur_name", v.SurName)
      .text("email", v.Email)
      .text("phone", v.Phone)
      .num("age", v.Age)
      .num("children_count", v.ChildrenCount)
      .text("sex", v.Sex)
      .textOpt("code", v.Code)
      .flag("is_winner", v.IsWinner)
      .textOpt("external_id", v.ExternalID)
      .text("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .timeOpt("deleted_at", v.DeletedAt)
      .done();
}

bj::value toJson(const Barcode& v) {
  Obj o;
  o.id("id", v.ID)
      .id("event_id", v.EventID)
      .id("participant_id", v.ParticipantID)
      .text("participant_email", v.ParticipantEmail)
      .text("code", v.Code)
      .textOmit("b64_image", v.B64Image)
      .text("email_status", v.EmailStatus)
      .textOmit("email_error", v.EmailError)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt);
  if (v.event) o.value("event", toJson(*v.event));
  if (v.participant) o.value("participant", toJson(*v.participant));
  return o.done();
}

bj::value toJson(const EmailVerification& v) {
  return Obj()
      .id("id", v.ID)
      .text("email", v.Email)
      .text("code", v.Code)
      .text("token", v.Token)
      .flag("is_verified", v.IsVerified)
      .text("email_status", v.EmailStatus)
      .textOmit("email_error", v.EmailError)
      .time("created_at", v.CreatedAt)
      .time("expired_at", v.ExpiredAt)
      .time("updated_at", v.UpdatedAt)
      .done();
}

bj::value toJson(const Winner& v) {
  return Obj()
      .id("id", v.ID)
      .id("event_id", v.EventID)
      .id("participant_id", v.ParticipantID)
      .time("won_at", v.WonAt)
      .textOpt("external_id", v.ExternalID)
      .text("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .done();
}

bj::value toJson(const WinnerExcluded& v) {
  return Obj()
      .id("id", v.ID)
      .id("event_id", v.EventID)
      .id("participant_id", v.ParticipantID)
      .time("excluded_at", v.ExcludedAt)
      .textOpt("external_id", v.ExternalID)
      .text("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .done();
}

bj::value toJson(const WinnerInfo& v) {
  return Obj()
      .id("participant_id", v.ParticipantID)
      .text("first_name", v.FirstName)
      .text("last_name", v.LastName)
      .text("email", v.Email)
      .text("code", v.Code)
      .time("won_at", v.WonAt)
      .done();
}

bj::value toJson(const CarEvent& v) {
  return Obj()
      .id("id", v.ID)
      .text("name", v.Name)
      .text("description", v.Description)
      .flag("is_active", v.IsActive)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .done();
}

bj::value toJson(const CarQR& v) {
  return Obj()
      .id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .text("description", v.Description)
      .textOmit("photo_mime", v.PhotoMime)
      .timeOpt("photo_updated_at", v.PhotoUpdatedAt)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .done();
}

bj::value toJson(const CarQRPublic& v) {
  return Obj()
      .id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .text("token", v.Token)
      .text("description", v.Description)
      .flag("has_photo", v.HasPhoto)
      .flag("filled", v.Filled)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .done();
}

bj::value toJson(const CarVote& v) {
  return Obj()
      .id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .id("car_qr_id", v.CarQRID)
      .text("voter_token", v.VoterToken)
      .textOmit("voter_ip_ua_hash", v.VoterIPUAHash)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .done();
}

bj::value toJson(const CarVoteResult& v) {
  return Obj()
      .id("car_qr_id", v.CarQRID)
      .text("description", v.Description)
      .flag("has_photo", v.HasPhoto)
      .text("token", v.Token)
      .time("updated_at", v.UpdatedAt)
      .num("votes", v.Votes)
      .done();
}

bj::value toJson(const CarWinner& v) {
  return Obj()
      .id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .id("car_qr_id", v.CarQRID)
      .num("votes_count", v.VotesCount)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt)
      .done();
}

bj::value toJson(const User& v) {
  return Obj()
      .id("id", v.ID)
      .text("login", v.Login)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .done();
}

bj::value toJson(const Session& v) {
  return Obj()
      .text("id", v.ID)
      .id("user_id", v.UserID)
      .time("expires_at", v.ExpiresAt)
      .time("created_at", v.CreatedAt)
      .done();
}

bj::value toJson(const ParticipantEventInfo& v) {
  return Obj()
      .id("event_id", v.EventID)
      .text("event_name", v.EventName)
      .flag("event_visited", v.EventVisited)
      .time("registered_at", v.RegisteredAt)
      .done();
}

bj::value toJson(const ParticipantWinInfo& v) {
  return Obj()
      .id("event_id", v.EventID)
      .text("event_name", v.EventName)
      .num("prize_number", v.PrizeNumber)
      .time("won_at", v.WonAt)
      .done();
}

bj::value toJson(const ParticipantDetailedInfo& v) {
  return Obj()
      .value("participant", toJson(v.participant))
      .value("events", toJson(v.Events))
      .value("wins", toJson(v.Wins))
      .done();
}

bj::value toJson(const EventParticipantsStat& v) {
  return Obj()
      .id("event_id", v.EventID)
      .text("event_name", v.EventName)
      .text("event_description", v.EventDescription)
      .num("participants_count", v.ParticipantsCount)
      .done();
}

// Decoding.

namespace {

// The word a decoder error uses for what it found: JSON's own type names, so a number is
// "number" whichever way the parser stored it.
std::string_view jsonKindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

Error jsonTypeError(std::string text) {
  return Error::msg(std::move(text)).absorbKinds(Error::of(ErrJSONType));
}

}  // namespace

JsonReader::JsonReader(const bj::value& v, std::string_view path, std::string_view typeName)
    : path_(path) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = jsonTypeError(
        path.empty() ? fmt::format("json: cannot unmarshal {} into value of type {}",
                                   jsonKindWord(v), typeName)
                     : fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   jsonKindWord(v), path, typeName));
  }
}

const bj::value* JsonReader::member(const char* key) const {
  if (err_ || !obj_) return nullptr;
  const bj::value* m = obj_->if_contains(key);
  return m && !m->is_null() ? m : nullptr;
}

std::string JsonReader::memberPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string JsonReader::itemPath(std::string_view key, std::size_t i) const {
  return fmt::format("{}[{}]", memberPath(key), i);
}

void JsonReader::mismatch(const char* key, std::string_view want, const bj::value& got) {
  err_ = jsonTypeError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   jsonKindWord(got), memberPath(key), want));
}

void JsonReader::keep(const Status& s) {
  if (!s && !err_) err_ = s.error();
}

Status JsonReader::done() const {
  if (err_) return fail(*err_);
  return {};
}

JsonReader& JsonReader::num(const char* key, std::int64_t& out) {
  const bj::value* m = member(key);
  if (!m) return *this;
  if (const auto* i = m->if_int64()) {
    out = *i;
  } else {
    // uint64 holds only values above INT64_MAX (smaller ones parse as int64); doubles
    // are fractions or exponents, which no sender writes for an integer.
    mismatch(key, "int64", *m);
  }
  return *this;
}

JsonReader& JsonReader::text(const char* key, std::string& out) {
  const bj::value* m = member(key);
  if (!m) return *this;
  if (const auto* s = m->if_string()) {
    out.assign(s->data(), s->size());
  } else {
    mismatch(key, "string", *m);
  }
  return *this;
}

JsonReader& JsonReader::textOpt(const char* key, std::optional<std::string>& out) {
  if (member(key)) text(key, out.emplace());
  return *this;
}

JsonReader& JsonReader::flag(const char* key, bool& out) {
  const bj::value* m = member(key);
  if (!m) return *this;
  if (const auto* b = m->if_bool()) {
    out = *b;
  } else {
    mismatch(key, "bool", *m);
  }
  return *this;
}

JsonReader& JsonReader::time(const char* key, SysTime& out) {
  const bj::value* m = member(key);
  if (!m) return *this;
  const auto* s = m->if_string();
  if (!s) {
    mismatch(key, "time", *m);
    return *this;
  }
  auto t = parseRFC3339(std::string_view(s->data(), s->size()));
  if (t) {
    out = *t;
  } else {
    // A malformed time is the sender's fault like a wrong type, and answered the same.
    err_ = jsonTypeError(fmt::format("json: field {}: {}", memberPath(key), t.error().text()));
  }
  return *this;
}

JsonReader& JsonReader::timeOpt(const char* key, std::optional<SysTime>& out) {
  if (member(key)) time(key, out.emplace());
  return *this;
}

const bj::array* JsonReader::arrayMember(const char* key) {
  const bj::value* m = member(key);
  if (!m) return nullptr;
  if (const auto* a = m->if_array()) return a;
  mismatch(key, "array", *m);
  return nullptr;
}

Status fromJson(const bj::value& v, Event& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "Event")
      .num("id", out.ID)
      .text("name", out.Name)
      .text("description", out.Description)
      .time("starts_at", out.StartsAt)
      .text("series", out.Series)
      .flag("is_active", out.IsActive)
      .flag("registration_enabled", out.RegistrationEnabled)
      .num("participants_count", out.ParticipantsCount)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .done();
}

Status fromJson(const bj::value& v, Participant& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "Participant")
      .num("id", out.ID)
      .num("event_id", out.EventID)
      .flag("event_visited", out.EventVisited)
      .text("first_name", out.FirstName)
      .text("last_name", out.LastName)
      .text("sur_name", out.SurName)
      .text("email", out.Email)
      .text("phone", out.Phone)
      .num("age", out.Age)
      .num("children_count", out.ChildrenCount)
      .text("sex", out.Sex)
      .textOpt("code", out.Code)
      .flag("is_winner", out.IsWinner)
      .textOpt("external_id", out.ExternalID)
      .text("source_instance", out.SourceInstance)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .timeOpt("synced_at", out.SyncedAt)
      .timeOpt("deleted_at", out.DeletedAt)
      .done();
}

Status fromJson(const bj::value& v, Barcode& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "Barcode")
      .num("id", out.ID)
      .num("event_id", out.EventID)
      .num("participant_id", out.ParticipantID)
      .text("participant_email", out.ParticipantEmail)
      .text("code", out.Code)
      .text("b64_image", out.B64Image)
      .text("email_status", out.EmailStatus)
      .text("email_error", out.EmailError)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .timeOpt("synced_at", out.SyncedAt)
      .record("event", out.event)
      .record("participant", out.participant)
      .done();
}

Status fromJson(const bj::value& v, CarEvent& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "CarEvent")
      .num("id", out.ID)
      .text("name", out.Name)
      .text("description", out.Description)
      .flag("is_active", out.IsActive)
      .textOpt("external_id", out.ExternalID)
      .text("source_instance", out.SourceInstance)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .timeOpt("synced_at", out.SyncedAt)
      .done();
}

Status fromJson(const bj::value& v, CarQR& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "CarQR")
      .num("id", out.ID)
      .num("car_event_id", out.CarEventID)
      .text("description", out.Description)
      .text("photo_mime", out.PhotoMime)
      .timeOpt("photo_updated_at", out.PhotoUpdatedAt)
      .textOpt("external_id", out.ExternalID)
      .text("source_instance", out.SourceInstance)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .timeOpt("synced_at", out.SyncedAt)
      .done();
}

Status fromJson(const bj::value& v, CarVote& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "CarVote")
      .num("id", out.ID)
      .num("car_event_id", out.CarEventID)
      .num("car_qr_id", out.CarQRID)
      .text("voter_token", out.VoterToken)
      .text("voter_ip_ua_hash", out.VoterIPUAHash)
      .textOpt("external_id", out.ExternalID)
      .text("source_instance", out.SourceInstance)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .timeOpt("synced_at", out.SyncedAt)
      .done();
}

Status fromJson(const bj::value& v, CarWinner& out, std::string_view path) {
  out = {};
  return JsonReader(v, path, "CarWinner")
      .num("id", out.ID)
      .num("car_event_id", out.CarEventID)
      .num("car_qr_id", out.CarQRID)
      .num("votes_count", out.VotesCount)
      .textOpt("external_id", out.ExternalID)
      .text("source_instance", out.SourceInstance)
      .time("created_at", out.CreatedAt)
      .time("updated_at", out.UpdatedAt)
      .timeOpt("synced_at", out.SyncedAt)
      .done();
}

}  // namespace evenko::storage
