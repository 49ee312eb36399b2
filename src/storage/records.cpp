/*
 * Converts storage records to JSON and back. For the record types that have a put template, that
 * one member list runs against two writers: Obj, which builds a boost::json tree for toJson, and
 * json::ObjectWriter, which appends to a string for appendJson and appendMembers. Decoding goes
 * the other way: fromJson resets its record, and JsonReader indexes the object's members once,
 * then fills fields by name. The reader holds the first error it meets, later reads do nothing,
 * and done() hands that error out, so a chain of reads has to end in done().
 */
#include "storage/records.hpp"

#include <thread>
#include <fmt/format.h>

#include "core/json.hpp"

namespace evenko::storage {

namespace bj = boost::json;

namespace {

// Builds one object in member order with the omit rules.
class Obj {
 public:
  // Same effect as num here. The put templates call both names, so both writers must offer them,
  // along with the other calls put makes.
  Obj& id(const char* k, std::int64_t v) { o_[k] = v; return *this; }
  Obj& num(const char* k, std::int64_t v) { o_[k] = v; return *this; }
  Obj& text(const char* k, const std::string& v) { o_[k] = v; return *this; }
  Obj& flag(const char* k, bool v) { o_[k] = v; return *this; }
  Obj& time(const char* k, SysTime v) { o_[k] = formatRFC3339(v); return *this; }
  Obj& value(const char* k, bj::value v) { o_[k] = std::move(v); return *this; }
  // An empty string leaves the key out altogether, where text would write "key":"".
  Obj& textOmit(const char* k, const std::string& v) {
    if (!v.empty()) o_[k] = v;
    return *this;
  }
  // Absence decides here, not emptiness: an optional holding "" is still written as "", and only
  // nullopt leaves the key out.
  Obj& textOpt(const char* k, const std::optional<std::string>& v) {
    if (v) o_[k] = *v;
    return *this;
  }
  Obj& timeOpt(const char* k, const std::optional<SysTime>& v) {
    if (v) o_[k] = formatRFC3339(*v);
    return *this;
  }
  // Moves the object out, so a builder is spent after this call.
  bj::value done() { return std::move(o_); }

 private:
  // boost::json::object keeps insertion order, so the order of the calls above is the member order
  // in the output.
  bj::object o_;
};

// A nested record as a member, in either form.
template <class T>
void putRecord(Obj& o, const char* key, const T& v) {
  // Obj holds a tree, so the nested record is built as its own value first and then moved in.
  o.value(key, toJson(v));
}
template <class T>
void putRecord(json::ObjectWriter& w, const char* key, const T& v) {
  // Appends the nested object to the same text the outer writer is filling, so no intermediate
  // tree or string is made.
  appendJson(w.member(key), v);
}

}  // namespace

// The member list for both output forms: a change here alters the tree and the text alike, which
// keeps them equal. The names must also match those in fromJson for the same type, or the value is
// lost without an error, because the reader ignores unknown members.
template <class W>
void put(W& w, const Event& v) {
  w.id("id", v.ID)
      .text("name", v.Name)
      .text("description", v.Description)
      .time("starts_at", v.StartsAt)
      .text("series", v.Series)
      .flag("is_active", v.IsActive)
      .flag("registration_enabled", v.RegistrationEnabled)
      .num("participants_count", v.ParticipantsCount)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt);
}

bj::value toJson(const Event& v) {
  // A named object is needed because put takes its writer by non-const reference, which a
  // temporary Obj() cannot bind to.
  Obj o;
  put(o, v);
  return o.done();
}

// Rev has no call here, so a receiver decoding this record gets 0 for it. Only code, external_id,
// synced_at and deleted_at can be missing from the output; an age of 0 or an empty phone is
// written as it is.
template <class W>
void put(W& w, const Participant& v) {
  w.id("id", v.ID)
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
      .timeOpt("deleted_at", v.DeletedAt);
}

bj::value toJson(const Participant& v) {
  Obj o;
  put(o, v);
  return o.done();
}

// An empty b64_image or email_error is left out, and fromJson turns the missing member back into
// "", so the round trip loses nothing.
template <class W>
void put(W& w, const Barcode& v) {
  w.id("id", v.ID)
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
  // The nested records come after the chain because putRecord is a free function chosen by the
  // writer's type. The test must come before the dereference: an Attached without a record holds a
  // null pointer.
  if (v.event) putRecord(w, "event", *v.event);
  if (v.participant) putRecord(w, "participant", *v.participant);
}

bj::value toJson(const Barcode& v) {
  Obj o;
  put(o, v);
  return o.done();
}

bj::value toJson(const EmailVerification& v) {
  // The temporary builder lives until the end of the full expression, and done() moves the object
  // out before that, so chaining on it is sound. This type has no text form and therefore needs no
  // shared put.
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

// source_instance goes through text, so an empty one appears as "". The car records use textOmit
// for the same member and leave it out.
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

// An empty source_instance is left out here, while a null external_id is left out but an empty one
// is written.
template <class W>
void put(W& w, const CarEvent& v) {
  w.id("id", v.ID)
      .text("name", v.Name)
      .text("description", v.Description)
      .flag("is_active", v.IsActive)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt);
}

bj::value toJson(const CarEvent& v) {
  Obj o;
  put(o, v);
  return o.done();
}

// Photo has no call here, so a decoded CarQR has no photo bytes even when photo_mime and
// photo_updated_at are present.
template <class W>
void put(W& w, const CarQR& v) {
  w.id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .text("description", v.Description)
      .textOmit("photo_mime", v.PhotoMime)
      .timeOpt("photo_updated_at", v.PhotoUpdatedAt)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt);
}

bj::value toJson(const CarQR& v) {
  Obj o;
  put(o, v);
  return o.done();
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

template <class W>
void put(W& w, const CarVote& v) {
  w.id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .id("car_qr_id", v.CarQRID)
      .text("voter_token", v.VoterToken)
      .textOmit("voter_ip_ua_hash", v.VoterIPUAHash)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt);
}

bj::value toJson(const CarVote& v) {
  Obj o;
  put(o, v);
  return o.done();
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

// A votes_count of 0 is written, since num has no omit rule.
template <class W>
void put(W& w, const CarWinner& v) {
  w.id("id", v.ID)
      .id("car_event_id", v.CarEventID)
      .id("car_qr_id", v.CarQRID)
      .num("votes_count", v.VotesCount)
      .textOpt("external_id", v.ExternalID)
      .textOmit("source_instance", v.SourceInstance)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .timeOpt("synced_at", v.SyncedAt);
}

bj::value toJson(const CarWinner& v) {
  Obj o;
  put(o, v);
  return o.done();
}

// The records that travel between instances, written straight into a text.
#define EVENKO_TEXT_FORM(T)                               \
  void appendJson(std::string& out, const T& v) {         \
    json::ObjectWriter w(out);                            \
    put(w, v);                                            \
    w.done();                                             \
  }                                                       \
  void appendMembers(json::ObjectWriter& w, const T& v) { put(w, v); }
// Each line defines two functions. appendJson writes a complete object, with w.done() finishing
// it; appendMembers leaves the caller's object open so that more members can follow. These lines
// must stay below the put templates, because a plain function can only call a template already
// declared at that point.
EVENKO_TEXT_FORM(Event)
EVENKO_TEXT_FORM(Participant)
EVENKO_TEXT_FORM(Barcode)
EVENKO_TEXT_FORM(CarEvent)
EVENKO_TEXT_FORM(CarQR)
EVENKO_TEXT_FORM(CarVote)
EVENKO_TEXT_FORM(CarWinner)
#undef EVENKO_TEXT_FORM

bj::value toJson(const User& v) {
  // Members are named one by one, so a new field of User, like PasswordHash now, stays out of the
  // output until a call is added to this chain.
  return Obj()
      .id("id", v.ID)
      .text("login", v.Login)
      .time("created_at", v.CreatedAt)
      .time("updated_at", v.UpdatedAt)
      .done();
}

bj::value toJson(const GatePass& v) {
  return Obj()
      .id("id", v.ID)
      .id("event_id", v.EventID)
      .text("event_name", v.EventName)
      .text("label", v.Label)
      .time("created_at", v.CreatedAt)
      .time("expires_at", v.ExpiresAt)
      .timeOpt("revoked_at", v.RevokedAt)
      .timeOpt("last_seen_at", v.LastSeenAt)
      .done();
}

// A session's ID is a string, so it is written with text; id takes a 64-bit integer.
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

// The two lists go through the vector overload of toJson, which gives [] for an empty list, so the
// events and wins members are present even when there is nothing in them.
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

// Keeps the given text as the message and adds the kind of ErrJSONType, so callers can recognise a
// decoding failure without comparing words.
Error jsonTypeError(std::string text) {
  return Error::msg(std::move(text)).absorbKinds(Error::of(ErrJSONType));
}

}  // namespace

// Builds the path from the root down by recursion. For participants[3].age the chain is root,
// "participants", item 3, "age": the root gives "", the list "participants", the item
// "participants[3]", and the member adds ".age".
std::string JsonPath::str() const {
  if (!parent) return std::string(key);
  std::string head = parent->str();
  // An empty key below the root marks a list item, so the index is printed instead of a name.
  if (key.empty()) return fmt::format("{}[{}]", head, index);
  // Directly under the root there is no head, and the name stands alone without a leading dot.
  return head.empty() ? std::string(key) : fmt::format("{}.{}", head, key);
}

// Both callables may capture the caller's locals by reference, because the join comes before the
// return. They run at the same time, so neither may touch what the other writes: readChunks
// decodes into one vector while the other is in use, and checkLists gives the helper its own copy
// of the reader.
void alongside(const std::function<void()>& a, const std::function<void()>& b) {
  std::thread helper(b);
  a();
  helper.join();
}

// path_ is stored as a reference, so the path passed in must outlive the reader. In the fromJson
// functions it does, even as a default argument, because the reader is a temporary inside the
// call. A null value takes neither branch below and leaves no members and no error, which makes it
// read as an empty record.
JsonReader::JsonReader(json::RawValue v, const JsonPath& path, std::string_view typeName)
    : path_(path) {
  if (v.isObject()) {
    json::MemberCursor cursor(v);
    Member m;
    while (cursor.next(m.rawKey, m.value)) {
      // Most lookups can then compare raw bytes; only a key containing a backslash needs its
      // escapes resolved in member().
      m.escaped = m.rawKey.find('\\') != std::string_view::npos;
      members_.push_back(m);
    }
  } else if (!v.isNull()) {
    // The root has an empty path, so the message names only the type: "into value of type Event".
    // Deeper down it names the place too: "into field participants[3] of type Participant".
    std::string where = path.str();
    err_ = jsonTypeError(
        where.empty() ? fmt::format("json: cannot unmarshal {} into value of type {}",
                                    v.kindWord(), typeName)
                      : fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    v.kindWord(), where, typeName));
  }
}

// Every typed read goes through here, so returning nullptr once an error is kept is what turns the
// rest of a chain into no-ops and preserves the first error.
const json::RawValue* JsonReader::member(std::string_view key) const {
  if (err_) return nullptr;
  // From the last member back: of repeated members the last counts.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    const bool same = it->escaped ? json::keyIs(it->rawKey, key) : it->rawKey == key;
    // The search stops at the last occurrence even if it is null. {"age":5,"age":null} therefore
    // counts as no value, and the 5 is not used.
    if (same) return it->value.isNull() ? nullptr : &it->value;
  }
  return nullptr;
}

// Sets err_ without checking it first. That is correct only because callers hold a member from
// member(), which gives none once an error is kept.
void JsonReader::mismatch(const char* key, std::string_view want, const json::RawValue& got) {
  err_ = jsonTypeError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   got.kindWord(), JsonPath{&path_, key}.str(), want));
}

// Takes the result of a nested record or list item. Its error already carries the full path, since
// the nested reader was given one, so it is kept unchanged.
void JsonReader::keep(const Status& s) {
  if (!s && !err_) err_ = s.error();
}

Status JsonReader::done() const {
  if (err_) return fail(*err_);
  return {};
}

// On failure out keeps its earlier value. 1.5, 1e3 and 9223372036854775808 (one past the largest
// int64) are all reported as mismatches rather than rounded or wrapped.
JsonReader& JsonReader::num(const char* key, std::int64_t& out) {
  const json::RawValue* m = member(key);
  if (!m) return *this;
  // Fractions, exponents and values beyond 64 signed bits are not integers of ours.
  if (auto n = m->int64()) {
    out = *n;
  } else {
    mismatch(key, "int64", *m);
  }
  return *this;
}

JsonReader& JsonReader::text(const char* key, std::string& out) {
  const json::RawValue* m = member(key);
  if (!m) return *this;
  if (m->isString()) {
    m->stringTo(out);
  } else {
    mismatch(key, "string", *m);
  }
  return *this;
}

// The member is looked up before emplace so that a missing or null one leaves out untouched, while
// "" gives a present, empty string. After a wrong type out holds an empty string, so the result of
// done() must be checked before the record is used.
JsonReader& JsonReader::textOpt(const char* key, std::optional<std::string>& out) {
  if (member(key)) text(key, out.emplace());
  return *this;
}

// Only JSON true and false are accepted; 1 or "true" is a mismatch.
JsonReader& JsonReader::flag(const char* key, bool& out) {
  const json::RawValue* m = member(key);
  if (!m) return *this;
  if (m->isBool()) {
    out = m->boolean();
  } else {
    mismatch(key, "bool", *m);
  }
  return *this;
}

JsonReader& JsonReader::time(const char* key, SysTime& out) {
  const json::RawValue* m = member(key);
  if (!m) return *this;
  if (!m->isString()) {
    mismatch(key, "time", *m);
    return *this;
  }
  // Times are plain ASCII; one with escapes is read like any other string.
  std::string_view raw = m->text().substr(1, m->text().size() - 2);
  // Declared outside the if because raw may become a view into it and is still read by the parser
  // below. The substr above drops the two quotes: a 22-character token leaves the 20 characters of
  // 2024-05-01T10:00:00Z.
  std::string resolved;
  if (raw.find('\\') != std::string_view::npos) {
    m->stringTo(resolved);
    raw = resolved;
  }
  auto t = parseRFC3339(raw);
  // The JSON type was right but the content was not, so the error carries the parser's own reason
  // instead of going through mismatch.
  if (t) {
    out = *t;
  } else {
    // A malformed time is the sender's fault like a wrong type, and answered the same.
    err_ = jsonTypeError(
        fmt::format("json: field {}: {}", JsonPath{&path_, key}.str(), t.error().text()));
  }
  return *this;
}

JsonReader& JsonReader::timeOpt(const char* key, std::optional<SysTime>& out) {
  if (member(key)) time(key, out.emplace());
  return *this;
}

// nullptr covers a missing or null list as well as a wrong type; only the last sets err_. eachItem
// stops in either case, and a missing list is therefore no failure.
const json::RawValue* JsonReader::arrayMember(const char* key) {
  const json::RawValue* m = member(key);
  if (!m) return nullptr;
  if (m->isArray()) return m;
  mismatch(key, "array", *m);
  return nullptr;
}

// The reset matters because missing members leave fields alone: checkList decodes item after item
// into one scratch record, which would otherwise carry values over. With several bad members, the
// order of calls here decides which is reported: {"name":5,"id":"x"} fails on id. A failed read
// leaves out partly filled.
Status fromJson(json::RawValue v, Event& out, const JsonPath& path) {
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

Status fromJson(json::RawValue v, Participant& out, const JsonPath& path) {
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

// record() creates the nested Event or Participant only when its member is present and not null,
// then decodes it with the matching overload under an extended path, so a bad name inside the
// event is reported as event.name.
Status fromJson(json::RawValue v, Barcode& out, const JsonPath& path) {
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

Status fromJson(json::RawValue v, CarEvent& out, const JsonPath& path) {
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

// Photo is not read, and the reset clears it, so decoding into a CarQR that held photo bytes drops
// them.
Status fromJson(json::RawValue v, CarQR& out, const JsonPath& path) {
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

Status fromJson(json::RawValue v, CarVote& out, const JsonPath& path) {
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

// The sender leaves out an empty source_instance; read with text after the reset, it comes back as
// "".
Status fromJson(json::RawValue v, CarWinner& out, const JsonPath& path) {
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
