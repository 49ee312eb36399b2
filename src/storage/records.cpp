#include "storage/records.hpp"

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

}  // namespace evenko::storage
