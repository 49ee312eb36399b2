#pragma once
// Domain records shared by storage, services, the HTTP API and the sync protocol, with
// their JSON forms. JSON member order is the field order below; "omit" members are left
// out when empty (nullable: when absent), "never" members are never written. Points in
// time are RFC 3339; the zero time is written, never omitted. Lists are never null.
// Decoding (fromJson) reads the same members back and is lenient where senders differ:
// missing or null members read as empty, unknown members are ignored, and any RFC 3339
// offset is read as the instant it denotes. It never throws.

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/timefmt.hpp"

namespace evenko::json {
class ObjectWriter;
}

namespace evenko::storage {

struct Event {
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  SysTime StartsAt = zeroTime();
  std::string Series;
  bool IsActive = false;
  bool RegistrationEnabled = false;
  std::int64_t ParticipantsCount = 0;  // filled by list queries
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
};

struct Participant {
  std::int64_t ID = 0;
  std::int64_t EventID = 0;
  bool EventVisited = false;
  std::string FirstName, LastName, SurName;
  std::string Email, Phone;
  std::int64_t Age = 0;
  std::int64_t ChildrenCount = 0;
  std::string Sex;  // stored nullable, read as "" when null
  std::optional<std::string> Code;  // the ticket code, filled by some queries
  bool IsWinner = false;            // filled by some queries
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
  std::optional<SysTime> DeletedAt;
};

// An optional record held apart from its owner, so that an owner without one stays small
// (lists of many thousands of tickets travel during a sync). Reads like std::optional.
template <class T>
class Attached {
 public:
  Attached() = default;
  Attached(const Attached& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Attached(Attached&&) noexcept = default;
  Attached& operator=(const Attached& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Attached& operator=(Attached&&) noexcept = default;
  Attached& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct Barcode {
  std::int64_t ID = 0;
  std::int64_t EventID = 0;
  std::int64_t ParticipantID = 0;
  std::string ParticipantEmail;
  std::string Code;
  std::string B64Image;
  std::string EmailStatus;  // "pending", "sent", "failed"
  std::string EmailError;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
  Attached<Event> event;              // attached by some operations
  Attached<Participant> participant;  // attached by some operations
};

struct EmailVerification {
  std::int64_t ID = 0;
  std::string Email;
  std::string Code;
  std::string Token;
  bool IsVerified = false;
  std::string EmailStatus;
  std::string EmailError;
  SysTime CreatedAt = zeroTime();
  SysTime ExpiredAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::int64_t FailedAttempts = 0;  // wrong codes since the code was issued; never in JSON
};

struct Winner {
  std::int64_t ID = 0;
  std::int64_t EventID = 0;
  std::int64_t ParticipantID = 0;
  SysTime WonAt = zeroTime();
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
};

struct WinnerExcluded {
  std::int64_t ID = 0;
  std::int64_t EventID = 0;
  std::int64_t ParticipantID = 0;
  SysTime ExcludedAt = zeroTime();
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
};

struct WinnerInfo {
  std::int64_t ParticipantID = 0;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Code;
  SysTime WonAt = zeroTime();
};

struct CarEvent {
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool IsActive = false;
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
};

struct CarQR {
  std::int64_t ID = 0;
  std::int64_t CarEventID = 0;
  std::string Description;
  std::optional<std::string> Photo;  // bytes; never in JSON
  std::string PhotoMime;             // stored nullable, read as ""
  std::optional<SysTime> PhotoUpdatedAt;
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
};

struct CarQRPublic {
  std::int64_t ID = 0;
  std::int64_t CarEventID = 0;
  std::string Token;
  std::string Description;
  bool HasPhoto = false;
  bool Filled = false;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
};

struct CarVote {
  std::int64_t ID = 0;
  std::int64_t CarEventID = 0;
  std::int64_t CarQRID = 0;
  std::string VoterToken;
  std::string VoterIPUAHash;
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
};

struct CarVoteResult {
  std::int64_t CarQRID = 0;
  std::string Description;
  bool HasPhoto = false;
  std::string Token;
  SysTime UpdatedAt = zeroTime();
  std::int64_t Votes = 0;
};

struct CarWinner {
  std::int64_t ID = 0;
  std::int64_t CarEventID = 0;
  std::int64_t CarQRID = 0;
  std::int64_t VotesCount = 0;
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
  std::optional<SysTime> SyncedAt;
  // This row's change count here (never on the wire): a push is marked only where it is
  // still the count that was read.
  std::int64_t Rev = 0;
};

struct User {
  std::int64_t ID = 0;
  std::string Login;
  std::string PasswordHash;  // bcrypt; never in JSON
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
};

struct Session {
  std::string ID;
  std::int64_t UserID = 0;
  SysTime ExpiresAt = zeroTime();
  SysTime CreatedAt = zeroTime();
};

// A pass that opens the entrance of one event to a phone; its secret is never stored.
struct GatePass {
  std::int64_t ID = 0;
  std::int64_t EventID = 0;
  std::string EventName;  // filled by reads
  std::string Label;
  SysTime CreatedAt = zeroTime();
  SysTime ExpiresAt = zeroTime();
  std::optional<SysTime> RevokedAt;
  std::optional<SysTime> LastSeenAt;
};

// What a live gate session may act for.
struct GateScope {
  std::int64_t PassID = 0;
  std::int64_t EventID = 0;
  std::optional<SysTime> LastSeenAt;
};

struct Task {  // no JSON form
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Status;
  std::optional<std::string> Error;
  SysTime CreatedAt = zeroTime();
  std::optional<SysTime> StartedAt;
  std::optional<SysTime> CompletedAt;
};

struct ParticipantEventInfo {
  std::int64_t EventID = 0;
  std::string EventName;
  bool EventVisited = false;
  SysTime RegisteredAt = zeroTime();
};

struct ParticipantWinInfo {
  std::int64_t EventID = 0;
  std::string EventName;
  std::int64_t PrizeNumber = 0;
  SysTime WonAt = zeroTime();
};

struct ParticipantDetailedInfo {
  Participant participant;
  std::vector<ParticipantEventInfo> Events;
  std::vector<ParticipantWinInfo> Wins;
};

struct EventParticipantsStat {
  std::int64_t EventID = 0;
  std::string EventName;
  std::string EventDescription;
  std::int64_t ParticipantsCount = 0;
};

// Filter for the event list.
struct EventFilters {
  std::optional<std::string> Series;  // exact match; absent or empty: no filter
  std::optional<std::string> Search;  // substring of name; absent or empty: no filter
  std::string SortBy;                 // name, series, created_at; else starts_at
  bool SortDesc = false;
};

// Filter, sort and page for participant lists and counts.
struct ParticipantFilters {
  std::optional<std::int64_t> EventID;
  std::optional<std::string> Email;  // case-insensitive exact match, applied when present
  std::vector<std::string> Search;    // folded words (searchWords), each found in the search text
  std::string SortBy;                // event_visited; else created_at
  bool SortDesc = false;
  std::int64_t Page = 0;   // 1-based; below 2 is the first page
  std::int64_t Limit = 0;  // 0 or less: no paging
  bool UniqueByEmail = false;
};

boost::json::value toJson(const Event& v);
boost::json::value toJson(const Participant& v);
boost::json::value toJson(const Barcode& v);
boost::json::value toJson(const EmailVerification& v);
boost::json::value toJson(const Winner& v);
boost::json::value toJson(const WinnerExcluded& v);
boost::json::value toJson(const WinnerInfo& v);
boost::json::value toJson(const CarEvent& v);
boost::json::value toJson(const CarQR& v);
boost::json::value toJson(const CarQRPublic& v);
boost::json::value toJson(const GatePass& v);
boost::json::value toJson(const CarVote& v);
boost::json::value toJson(const CarVoteResult& v);
boost::json::value toJson(const CarWinner& v);
boost::json::value toJson(const User& v);
boost::json::value toJson(const Session& v);
boost::json::value toJson(const ParticipantEventInfo& v);
boost::json::value toJson(const ParticipantWinInfo& v);
boost::json::value toJson(const ParticipantDetailedInfo& v);
boost::json::value toJson(const EventParticipantsStat& v);

// The JSON form of the records that travel between instances, appended to a text without
// building a document (the same text as encoding toJson's value), and their members alone
// for a writer that adds its own after them.
#define EVENKO_TEXT_FORM(T)                              \
  void appendJson(std::string& out, const T& v);         \
  void appendMembers(json::ObjectWriter& w, const T& v);
EVENKO_TEXT_FORM(Event)
EVENKO_TEXT_FORM(Participant)
EVENKO_TEXT_FORM(Barcode)
EVENKO_TEXT_FORM(CarEvent)
EVENKO_TEXT_FORM(CarQR)
EVENKO_TEXT_FORM(CarVote)
EVENKO_TEXT_FORM(CarWinner)
#undef EVENKO_TEXT_FORM

// Runs a here and b on a helper thread; returns when both are done.
void alongside(const std::function<void()>& a, const std::function<void()>& b);

// Reads a list checked by JsonReader::checkList, up to n records at a time, and hands each
// part to fn (which may empty or take the records); the next part is decoded on a helper
// thread while fn works on the current one. An error of fn or of the decoding stops the
// reading.
template <class T, class Fn>
Status readChunks(json::RawValue list, std::size_t n, Fn&& fn) {
  json::ItemCursor items(list);
  auto decode = [&items, n](std::vector<T>& part) -> Status {
    part.clear();
    json::RawValue item;
    while (part.size() < n && items.next(item)) {
      if (auto st = fromJson(item, part.emplace_back()); !st) return st;
    }
    return {};
  };
  std::vector<T> current, next;
  current.reserve(n);
  next.reserve(n);
  if (auto st = decode(current); !st) return st;
  while (!current.empty()) {
    Status used, decoded;
    alongside([&] { used = fn(current); }, [&] { decoded = decode(next); });
    if (!used) return used;
    if (!decoded) return decoded;
    std::swap(current, next);
  }
  return {};
}

// A list in the text form: "[item,item]".
template <class T>
void appendJson(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendJson(out, list[i]);
  }
  out += ']';
}

template <class T>
boost::json::value toJson(const std::vector<T>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& e : list) a.push_back(toJson(e));
  return a;
}

// Where a value sits in a decoded document, rendered only for an error text
// ("participants[3].age"); the root is the empty path.
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view key;   // a member's name
  std::size_t index = 0;  // an item's position, when key is empty and parent is set
  std::string str() const;
};

// Reads the members of one JSON object into fields, for the fromJson functions here and
// those of records built on them (the sync wire records). A missing member or null leaves
// the field as it is (callers start from a default record); members never asked for are
// ignored; of repeated members the last counts. The first value of the wrong type
// (including a time that is not RFC 3339) is kept as an ErrJSONType error naming the
// member by its path, e.g. "json: cannot unmarshal string into field participants[3].age
// of type int64"; reads after it do nothing. A null record reads as an empty one.
class JsonReader {
 public:
  // typeName: the record read from v, named in the error when v is not an object.
  JsonReader(json::RawValue v, const JsonPath& path, std::string_view typeName);

  JsonReader& num(const char* key, std::int64_t& out);  // integers only, no fractions
  JsonReader& text(const char* key, std::string& out);
  JsonReader& textOpt(const char* key, std::optional<std::string>& out);
  JsonReader& flag(const char* key, bool& out);
  JsonReader& time(const char* key, SysTime& out);
  JsonReader& timeOpt(const char* key, std::optional<SysTime>& out);

  // A nested record, read by the fromJson overload for T.
  template <class T>
  JsonReader& record(const char* key, T& out) {
    if (const auto* m = member(key)) keep(fromJson(*m, out, JsonPath{&path_, key}));
    return *this;
  }
  template <class T>
  JsonReader& record(const char* key, Attached<T>& out) {
    if (const auto* m = member(key)) keep(fromJson(*m, out.emplace(), JsonPath{&path_, key}));
    return *this;
  }
  template <class T>
  JsonReader& record(const char* key, std::optional<T>& out) {
    if (const auto* m = member(key)) keep(fromJson(*m, out.emplace(), JsonPath{&path_, key}));
    return *this;
  }
  // A list of records; missing or null is an empty list.
  template <class T>
  JsonReader& list(const char* key, std::vector<T>& out) {
    json::RawValue raw;
    return eachItem(key, raw, [&](json::RawValue item, const JsonPath& at) {
      return fromJson(item, out.emplace_back(), at);
    }, [&] {
      out.clear();
      out.reserve(raw.size());
    });
  }
  // A list checked item by item as list() reads it, without keeping the items; raw gets
  // the list's text (left as it is when the member is missing or null), to be read later a
  // part at a time with readChunks.
  template <class T>
  JsonReader& checkList(const char* key, json::RawValue& raw) {
    T scratch;
    return eachItem(key, raw, [&](json::RawValue item, const JsonPath& at) {
      return fromJson(item, scratch, at);
    }, [] {});
  }

  // Two lists checked as by checkList, the second on a helper thread: the same outcome
  // and the same first error as the two calls one after the other, in about the time of
  // the longer one.
  template <class A, class B>
  JsonReader& checkLists(const char* keyA, json::RawValue& rawA, const char* keyB,
                         json::RawValue& rawB) {
    if (err_) return *this;
    JsonReader second(*this);
    alongside([&] { checkList<A>(keyA, rawA); }, [&] { second.checkList<B>(keyB, rawB); });
    if (!err_) err_ = second.err_;
    return *this;
  }

  Status done() const;

 private:
  struct Member {
    std::string_view rawKey;
    json::RawValue value;
    bool escaped = false;  // the key is written with escapes
  };
  // The member's value; nullptr when it is missing, null, or an error is already kept.
  const json::RawValue* member(std::string_view key) const;
  const json::RawValue* arrayMember(const char* key);
  void mismatch(const char* key, std::string_view want, const json::RawValue& got);
  void keep(const Status& s);
  // Runs read(item, path) on each item of the array member key, after start(); raw gets
  // the array's text. Nothing happens when the member is missing or null.
  template <class Read, class Start>
  JsonReader& eachItem(const char* key, json::RawValue& raw, Read&& read, Start&& start) {
    const json::RawValue* a = arrayMember(key);
    if (!a) return *this;
    raw = *a;
    start();
    const JsonPath listPath{&path_, key};
    json::ItemCursor items(*a);
    json::RawValue item;
    for (std::size_t i = 0; !err_ && items.next(item); ++i) {
      keep(read(item, JsonPath{&listPath, {}, i}));
    }
    return *this;
  }

  boost::container::small_vector<Member, 24> members_;
  const JsonPath& path_;
  std::optional<Error> err_;
};

// Decoders of the records that travel between instances. Each resets out, then reads the
// members toJson writes; path names v in error texts (see JsonReader). Errors are ErrJSONType.
Status fromJson(json::RawValue v, Event& out, const JsonPath& path = {});
Status fromJson(json::RawValue v, Participant& out, const JsonPath& path = {});
Status fromJson(json::RawValue v, Barcode& out, const JsonPath& path = {});
Status fromJson(json::RawValue v, CarEvent& out, const JsonPath& path = {});
Status fromJson(json::RawValue v, CarQR& out, const JsonPath& path = {});
Status fromJson(json::RawValue v, CarVote& out, const JsonPath& path = {});
Status fromJson(json::RawValue v, CarWinner& out, const JsonPath& path = {});

}  // namespace evenko::storage
