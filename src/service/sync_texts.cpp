/*
 * Finds control characters in the text fields of rows to be synchronised and builds printable
 * names for such rows. Each row kind lists its text fields for one shared scan, which answers with
 * the JSON name of the first bad one. checkPushTexts runs this over an opened push, from instance
 * id to car winners, and stops at the first failure, so a push with several bad rows reports one.
 * Lists still held as raw JSON are read in parts, the others walked as vectors.
 */
#include "service/sync_texts.hpp"

#include <initializer_list>
#include <utility>

#include "core/strings.hpp"

namespace evenko::service {

namespace {

using str::Lines;

// One text field to check, held as views, so the row must stay alive during the scan. A field is
// held to the One rule unless its entry says Many, as the descriptions do.
struct Field {
  std::string_view name;
  std::string_view value;
  Lines lines = Lines::One;
};

// Follows the order given: when both first_name and email of a participant are bad, first_name is
// answered. The returned view outlives the call because the callers pass string literals as names.
std::optional<std::string_view> firstBad(std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    if (str::hasControlChar(f.value, f.lines)) return f.name;
  }
  return std::nullopt;
}

// A missing value becomes an empty view, so an unset external id passes the scan and appears as ""
// in a row name. The view borrows from s.
std::string_view opt(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// Double-quoted, control characters, quotes and backslashes escaped.
std::string shown(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned char because a signed one would make the bytes of non-ASCII UTF-8 text
  // negative, hence below 0x20 and escaped. As it is, Cyrillic passes unchanged and an escape byte
  // becomes \x1b.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <class T>
Status checkRow(const T& row, const std::string& name) {
  if (auto field = controlCharField(row)) {
    return fail(withDetail(ErrValidation, "{}: {} contains a control character", name, *field));
  }
  return {};
}

template <class T>
Status checkList(const std::vector<T>& rows) {
  for (const auto& r : rows) {
    // The name is formatted only once a row is known to be bad; checkRow then scans that row again
    // to learn which field it was.
    if (controlCharField(r)) return checkRow(r, rowName(r));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> controlCharField(const storage::Participant& p) {
  return firstBad({{"first_name", p.FirstName},
                   {"last_name", p.LastName},
                   {"sur_name", p.SurName},
                   {"email", p.Email},
                   {"phone", p.Phone},
                   {"sex", p.Sex},
                   {"external_id", opt(p.ExternalID)},
                   {"source_instance", p.SourceInstance}});
}

std::optional<std::string_view> controlCharField(const storage::Barcode& b) {
  return firstBad({{"code", b.Code},
                   {"participant_email", b.ParticipantEmail},
                   {"email_status", b.EmailStatus}});
}

std::optional<std::string_view> controlCharField(const WinnerPushItem& w) {
  return firstBad({{"participant_email", w.ParticipantEmail},
                   {"external_id", opt(w.ExternalID)},
                   {"source_instance", w.SourceInstance}});
}

std::optional<std::string_view> controlCharField(const storage::CarEvent& e) {
  return firstBad({{"name", e.Name},
                   {"description", e.Description, Lines::Many},
                   {"external_id", opt(e.ExternalID)},
                   {"source_instance", e.SourceInstance}});
}

std::optional<std::string_view> controlCharField(const CarQRWire& q) {
  return firstBad({{"description", q.QR.Description, Lines::Many},
                   {"photo_mime", q.QR.PhotoMime},
                   {"external_id", opt(q.QR.ExternalID)},
                   {"source_instance", q.QR.SourceInstance},
                   {"car_event_external_id", q.CarEventExternalID}});
}

std::optional<std::string_view> controlCharField(const CarVoteWire& v) {
  return firstBad({{"voter_token", v.Vote.VoterToken},
                   {"voter_ip_ua_hash", v.Vote.VoterIPUAHash},
                   {"external_id", opt(v.Vote.ExternalID)},
                   {"source_instance", v.Vote.SourceInstance},
                   {"car_event_external_id", v.CarEventExternalID},
                   {"car_qr_external_id", v.CarQRExternalID}});
}

std::optional<std::string_view> controlCharField(const CarWinnerWire& w) {
  return firstBad({{"external_id", opt(w.Winner.ExternalID)},
                   {"source_instance", w.Winner.SourceInstance},
                   {"car_event_external_id", w.CarEventExternalID},
                   {"car_qr_external_id", w.CarQRExternalID}});
}

std::string rowName(const storage::Participant& p) {
  return fmt::format("participant (event={} email={})", p.EventID, shown(p.Email));
}
std::string rowName(const storage::Barcode& b) {
  return fmt::format("barcode {}", shown(b.Code));
}
std::string rowName(const WinnerPushItem& w, bool excluded) {
  return fmt::format("{} (event={} email={})", excluded ? "winner_excluded" : "winner",
                     w.EventID, shown(w.ParticipantEmail));
}
std::string rowName(const storage::CarEvent& e) {
  return fmt::format("car_event {}", shown(opt(e.ExternalID)));
}
std::string rowName(const CarQRWire& q) {
  return fmt::format("car_qr {}", shown(opt(q.QR.ExternalID)));
}
std::string rowName(const CarVoteWire& v) {
  return fmt::format("car_vote {}", shown(opt(v.Vote.ExternalID)));
}
std::string rowName(const CarWinnerWire& w) {
  return fmt::format("car_winner {}", shown(opt(w.Winner.ExternalID)));
}

Status checkPushTexts(const PushBody& body) {
  const PushRequest& req = body.rest;
  if (str::hasControlChar(req.InstanceID)) {
    return fail(withDetail(ErrValidation, "instance_id contains a control character"));
  }
  // Shared by the lists read in parts; auto lets one lambda take parts of registrations, tickets
  // and car votes.
  auto each = [](auto& rows) -> Status {
    for (const auto& r : rows) {
      if (auto st = checkRow(r, rowName(r)); !st) return st;
    }
    return {};
  };
  if (auto st = storage::readChunks<storage::Participant>(body.participants, 20000, each); !st) {
    return st;
  }
  if (auto st = storage::readChunks<storage::Barcode>(body.barcodes, 20000, each); !st) {
    return st;
  }
  // Winners cannot go through each or checkList, which call rowName with the row alone: here the
  // name also depends on the list, winner on the first pass and winner_excluded on the second.
  for (bool excluded : {false, true}) {
    for (const auto& w : excluded ? req.WinnersExcluded : req.Winners) {
      if (auto st = checkRow(w, rowName(w, excluded)); !st) return st;
    }
  }
  if (auto st = checkList(req.CarEvents); !st) return st;
  if (auto st = checkList(req.CarQRs); !st) return st;
  if (auto st = storage::readChunks<CarVoteWire>(body.carVotes, 20000, each); !st) return st;
  return checkList(req.CarWinners);
}

}  // namespace evenko::service
