#pragma once
// The records an offline instance and the online instance exchange on /api/sync/push and
// /api/sync/pull, with their JSON forms. Domain rows travel in their own JSON form
// (storage::toJson); car rows carry their parents' external ids beside it, because
// numeric ids differ between instances. Members are written in the order declared here;
// the car lists are left out when empty, every other list is written even when empty.
//
// Decoding is lenient where the two sides may differ and strict about types: a missing
// member or a null list reads as empty, unknown members are ignored, timestamps with any
// offset read as the instant they denote. Errors: the JSON decoder's kinds (ErrEOF,
// ErrUnexpectedEOF, ErrJSONSyntax) for text that is not JSON, ErrJSONType naming the
// member for a body that is not an object or a member of the wrong type. Plain values,
// no shared state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "storage/records.hpp"

namespace evenko::service {

// One shape for winners and excluded winners: the participant is named by e-mail, and
// the unused one of WonAt and ExcludedAt stays the zero time.
struct WinnerPushItem {
  std::int64_t EventID = 0;
  std::string ParticipantEmail;
  std::optional<std::string> ExternalID;
  std::string SourceInstance;
  SysTime WonAt = zeroTime();
  SysTime ExcludedAt = zeroTime();
  SysTime CreatedAt = zeroTime();
  SysTime UpdatedAt = zeroTime();
};

// A parent without an external id is sent as "".
struct CarQRWire {
  storage::CarQR QR;
  std::string CarEventExternalID;
};

struct CarVoteWire {
  storage::CarVote Vote;
  std::string CarEventExternalID;
  std::string CarQRExternalID;
};

struct CarWinnerWire {
  storage::CarWinner Winner;
  std::string CarEventExternalID;
  std::string CarQRExternalID;
};

struct PushRequest {
  std::string InstanceID;
  std::vector<storage::Participant> Participants;
  std::vector<storage::Barcode> Barcodes;
  std::vector<WinnerPushItem> Winners;
  std::vector<WinnerPushItem> WinnersExcluded;
  std::vector<storage::CarEvent> CarEvents;
  std::vector<CarQRWire> CarQRs;
  std::vector<CarVoteWire> CarVotes;
  std::vector<CarWinnerWire> CarWinners;
};

// Per kind, the rows the receiver merged (rows skipped for a missing parent not counted).
struct PushAcceptedCounts {
  std::int64_t Participants = 0, Barcodes = 0, Winners = 0, WinnersExcluded = 0, CarEvents = 0,
               CarQRs = 0, CarVotes = 0, CarWinners = 0;
};

struct PushResponse {
  bool OK = false;
  PushAcceptedCounts Accepted;
  // Tickets refused because their code is stored for another visitor there (a member
  // older receivers do not know and ignore).
  std::int64_t Conflicts = 0;
};

struct PullRequest {
  std::string InstanceID;
  SysTime Since = zeroTime();  // the ServerTime of the last completed pull, or zero
};

struct PullResponse {
  SysTime ServerTime = zeroTime();  // the requester's next Since
  std::vector<storage::Event> Events;
  std::vector<storage::Participant> Participants;
  std::vector<storage::Barcode> Barcodes;
  // Winners and skipped visitors of every instance, so that one who won anywhere is not
  // drawn again at a venue (members older venues do not know and ignore).
  std::vector<WinnerPushItem> Winners;
  std::vector<WinnerPushItem> WinnersExcluded;
  std::vector<storage::CarEvent> CarEvents;
  std::vector<CarQRWire> CarQRs;
  std::vector<CarVoteWire> CarVotes;
  std::vector<CarWinnerWire> CarWinners;
};

// The JSON forms, written straight into a text: the parts appended, the bodies whole.
void appendJson(std::string& out, const WinnerPushItem& v);
void appendJson(std::string& out, const CarQRWire& v);
void appendJson(std::string& out, const CarVoteWire& v);
void appendJson(std::string& out, const CarWinnerWire& v);
void appendJson(std::string& out, const PushAcceptedCounts& v);
// A long list produced a row at a time: the source is given `add`, to call for each row in
// order; its failure fails the encoding.
template <class T>
using RowSource = std::function<Status(const std::function<void(const T&)>& add)>;
// The push and pull bodies with participants and tickets taken from sources (rows read
// from storage as they are written, never all held at once), the other lists from rest.
// `expected` is how many rows the sources are about to give (a hint: the text is reserved
// at once rather than grown and copied).
struct RowCounts {
  std::size_t participants = 0, barcodes = 0;
};
Result<std::string> encodePush(const PushRequest& rest,
                               const RowSource<storage::Participant>& participants,
                               const RowSource<storage::Barcode>& barcodes,
                               RowCounts expected = {});
Result<std::string> encodePull(const PullResponse& rest,
                               const RowSource<storage::Participant>& participants,
                               const RowSource<storage::Barcode>& barcodes,
                               RowCounts expected = {});
std::string encode(const PushRequest& v);
std::string encode(const PushResponse& v);
std::string encode(const PullRequest& v);
std::string encode(const PullResponse& v);

// A push or pull body read in two steps: open checks the whole text (its syntax and the
// type of every member, as the decoders do) and decodes all but the registrations and
// tickets, which are then read a part at a time (storage::readChunks) so that they are
// never all held at once. The body's text must outlive it.
struct PushBody {
  PushRequest rest;  // without participants, barcodes and car votes
  json::RawValue participants, barcodes, carVotes;
};
struct PullBody {
  PullResponse rest;  // without participants, barcodes and car votes
  json::RawValue participants, barcodes, carVotes;
};
Result<PushBody> openPushRequest(std::string_view body);
Result<PullBody> openPullResponse(std::string_view body);

// Request and response bodies.
Result<PushRequest> decodePushRequest(std::string_view body);
Result<PushResponse> decodePushResponse(std::string_view body);
Result<PullRequest> decodePullRequest(std::string_view body);
Result<PullResponse> decodePullResponse(std::string_view body);

// Decoders of the parts, as storage::fromJson: out is reset, path names v in error texts.
Status fromJson(json::RawValue v, WinnerPushItem& out, const storage::JsonPath& path = {});
Status fromJson(json::RawValue v, CarQRWire& out, const storage::JsonPath& path = {});
Status fromJson(json::RawValue v, CarVoteWire& out, const storage::JsonPath& path = {});
Status fromJson(json::RawValue v, CarWinnerWire& out, const storage::JsonPath& path = {});
Status fromJson(json::RawValue v, PushAcceptedCounts& out, const storage::JsonPath& path = {});
Status fromJson(json::RawValue v, PushResponse& out, const storage::JsonPath& path = {});
Status fromJson(json::RawValue v, PullRequest& out, const storage::JsonPath& path = {});

}  // namespace evenko::service
