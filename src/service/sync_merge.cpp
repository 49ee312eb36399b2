/*
 * Merges rows received in a sync into one repository, on the pulling and the receiving side alike.
 * Car rows arrive with the sender's numeric ids, so their parents are found again by external id
 * and the local ids written in before the upsert. The two id maps remember those lookups, which is
 * why carParents has to run before carVotes and carWinners. A row without a known parent goes to
 * the shared SyncSkips and the loop moves on, while a failed upsert ends the call at once. Keys
 * already held by another row end up as conflict records instead of changes.
 */
#include "service/sync_merge.hpp"

#include <tuple>

#include "log/log.hpp"

namespace evenko::service {

// Writes the summary when the owner's scope ends, also after an early return on failure. The
// context is held by reference, so it must outlive this object.
SyncSkips::~SyncSkips() {
  for (const auto& [msg, r] : reasons_) {
    std::string keys;
    for (const auto& k : r.first) keys += (keys.empty() ? "" : "; ") + k;
    log::warn(ctx_, msg, {{"count", r.count}, {"first", keys}});
  }
}

// The message is the grouping key, so text that differs per row belongs in key; put into msg, it
// would open a new reason, and a new log line, for each row.
void SyncSkips::add(std::string msg, std::string key) {
  ++total_;
  Reason& r = reasons_[std::move(msg)];
  // The count is compared before it grows: calls one to five see 0 to 4 and keep their key, the
  // sixth sees 5 and is only counted.
  if (r.count++ < kKeysShown) r.first.push_back(std::move(key));
}

// ---- car rows ----

std::optional<std::int64_t> SyncMerge::carEventOf(const std::string& externalId) {
  if (externalId.empty()) return std::nullopt;
  // The new entry starts as nullopt and stays so when nothing is found, so a miss is remembered
  // too and an unknown parent is not searched for again.
  auto [it, fresh] = carEvents_.try_emplace(externalId);
  if (fresh) {
    if (auto e = repo_.GetCarEventByExternalID(ctx_, externalId)) it->second = e->ID;
  }
  return it->second;
}

// Works as carEventOf does, with a map of its own so that an event and a card with equal external
// ids do not mix.
std::optional<std::int64_t> SyncMerge::carQROf(const std::string& externalId) {
  if (externalId.empty()) return std::nullopt;
  auto [it, fresh] = carQRs_.try_emplace(externalId);
  if (fresh) {
    if (auto q = repo_.GetCarQRByExternalID(ctx_, externalId)) it->second = q->ID;
  }
  return it->second;
}

std::optional<std::pair<std::int64_t, std::int64_t>> SyncMerge::parents(
    std::string_view kind, const std::string& eventExt, const std::string& qrExt) {
  // The event is looked up first: a row missing both parents is reported once, under its event.
  auto event = carEventOf(eventExt);
  if (!event) {
    skips_.add(fmt::format("skip {} in {}: parent event not found", kind, side_),
               fmt::format("ext={}", eventExt));
    return std::nullopt;
  }
  auto qr = carQROf(qrExt);
  if (!qr) {
    skips_.add(fmt::format("skip {} in {}: parent qr not found", kind, side_),
               fmt::format("ext={}", qrExt));
    return std::nullopt;
  }
  return std::pair{*event, *qr};
}

Status SyncMerge::carParents(const std::vector<storage::CarEvent>& events,
                             std::vector<CarQRWire> qrs, PushAcceptedCounts& n) {
  for (storage::CarEvent e : events) {
    // The limit is fixed when the SyncMerge is built. With now at 12:00:00, a stamp of 12:00:40 is
    // kept and one of 12:05:00 becomes 12:00:00.
    stamps_.clamp(e);
    if (auto st = repo_.UpsertCarEvent(ctx_, e); !st) {
      return fail(wrap(st.error(), "{} car_event {}", verb_, e.ExternalID.value_or("")));
    }
    // An earlier lookup may have remembered this id as unknown; without the erase, cards and votes
    // of the event just stored would still be skipped.
    if (e.ExternalID) carEvents_.erase(*e.ExternalID);
    ++n.CarEvents;
  }
  for (auto& w : qrs) {
    stamps_.clamp(w.QR);
    auto parent = carEventOf(w.CarEventExternalID);
    if (!parent) {
      skips_.add(fmt::format("skip car_qr in {}: parent event not found", side_),
                 fmt::format("external_id={} parent_external_id={}",
                             w.QR.ExternalID.value_or(""), w.CarEventExternalID));
      continue;
    }
    // The id that came with the row counts in the sender's database and could name a different
    // event here.
    w.QR.CarEventID = *parent;
    if (auto st = repo_.UpsertCarQR(ctx_, w.QR); !st) {
      return fail(wrap(st.error(), "{} car_qr {}", verb_, w.QR.ExternalID.value_or("")));
    }
    if (w.QR.ExternalID) carQRs_.erase(*w.QR.ExternalID);
    ++n.CarQRs;
  }
  return {};
}

Status SyncMerge::carVotes(std::vector<CarVoteWire>& votes, const std::string* from,
                           PushAcceptedCounts& n) {
  std::vector<storage::Repo::SyncConflict> conflicts;
  for (auto& w : votes) {
    stamps_.clamp(w.Vote);
    auto ids = parents("car_vote", w.CarEventExternalID, w.CarQRExternalID);
    if (!ids) continue;
    std::tie(w.Vote.CarEventID, w.Vote.CarQRID) = *ids;
    // A pull passes no sender, so its votes go straight to the upsert without this check.
    if (from) {
      // One browser's vote cast at two places: the first one stored counts.
      auto stored = repo_.FindCarVote(ctx_, w.Vote.CarEventID, w.Vote.VoterToken);
      if (!stored) return fail(wrap(stored.error(), "{} car_vote", verb_));
      // An equal external id means the same vote sent again, which goes on to the upsert. With "a"
      // stored for the voter, an incoming "a" passes and a "b" is refused.
      if (*stored && (*stored)->ExternalID != w.Vote.ExternalID) {
        const auto& s = **stored;
        skips_.add(fmt::format("refuse car_vote in {}: the voter voted elsewhere", side_),
                   fmt::format("external_id={}", w.Vote.ExternalID.value_or("")));
        // The voter's token is the key of its browser's vote: the report shows a part of it.
        conflicts.push_back({.Kind = "two_votes",
                             .EventID = 0,
                             .Key = "voter " + w.Vote.VoterToken.substr(0, 8),
                             .Stored = fmt::format("car_qr={}", s.CarQRID),
                             .Incoming = fmt::format("car_qr={}", w.Vote.CarQRID),
                             .InstanceID = *from,
                             .StoredInstance = s.SourceInstance,
                             .StoredAt = s.CreatedAt,
                             .IncomingAt = w.Vote.CreatedAt,
                             .CarEventID = w.Vote.CarEventID});
        continue;
      }
    }
    if (auto st = repo_.UpsertCarVote(ctx_, w.Vote); !st) {
      return fail(wrap(st.error(), "{} car_vote {}", verb_, w.Vote.ExternalID.value_or("")));
    }
    ++n.CarVotes;
  }
  // Conflicts are recorded once per call, after the loop; a failure further up returns before any
  // of this call's are written.
  if (auto st = repo_.RecordSyncConflicts(ctx_, conflicts); !st) return fail(st.error());
  return {};
}

Status SyncMerge::carWinners(std::vector<CarWinnerWire> winners, PushAcceptedCounts& n) {
  for (auto& w : winners) {
    stamps_.clamp(w.Winner);
    auto ids = parents("car_winner", w.CarEventExternalID, w.CarQRExternalID);
    if (!ids) continue;
    std::tie(w.Winner.CarEventID, w.Winner.CarQRID) = *ids;
    if (auto st = repo_.UpsertCarWinner(ctx_, w.Winner); !st) {
      return fail(wrap(st.error(), "{} car_winner {}", verb_, w.Winner.ExternalID.value_or("")));
    }
    ++n.CarWinners;
  }
  return {};
}

// ---- winners ----

Result<std::int64_t> SyncMerge::winners(const std::vector<WinnerPushItem>& items, bool excluded,
                                        const EventCheck& eventKnown) {
  // This name also goes to eventKnown, so both kinds of skip are reported under the same word.
  const std::string_view kind = excluded ? "winner_excluded" : "winner";
  std::int64_t merged = 0;
  for (const auto& w : items) {
    if (eventKnown) {
      auto known = eventKnown(w.EventID, kind);
      if (!known) return fail(known.error());
      // Not added to skips_ here: the check given by the push side has already reported the row,
      // and a second entry would count it twice.
      if (!*known) continue;
    }
    auto local = repo_.LookupParticipantIDByEmail(ctx_, w.EventID, w.ParticipantEmail);
    if (!local) {
      skips_.add(fmt::format("skip {} in {}: participant not found", kind, side_),
                 fmt::format("event_id={} email={}", w.EventID, w.ParticipantEmail));
      continue;
    }
    // Winners and skipped visitors have one shape but for their time column.
    auto rowOf = [&]<class Row>(SysTime Row::*at, SysTime value) {
      // The member pointer decides both the row type and which time column is filled:
      // &storage::Winner::WonAt yields a Winner with WonAt set.
      Row row;
      row.EventID = w.EventID;
      row.ParticipantID = *local;
      row.*at = stamps_(value);
      row.ExternalID = w.ExternalID;
      row.SourceInstance = w.SourceInstance;
      row.CreatedAt = stamps_(w.CreatedAt);
      row.UpdatedAt = stamps_(w.UpdatedAt);
      return row;
    };
    const Status st =
        excluded
            ? repo_.UpsertWinnerExcluded(
                  ctx_, rowOf(&storage::WinnerExcluded::ExcludedAt, w.ExcludedAt))
            : repo_.UpsertWinner(ctx_, rowOf(&storage::Winner::WonAt, w.WonAt));
    if (!st) {
      return fail(wrap(st.error(), "{} {} (event={} email={})", verb_, kind, w.EventID,
                       w.ParticipantEmail));
    }
    ++merged;
  }
  return merged;
}

// ---- keys that never move ----

Status SyncMerge::takenCodes(const std::vector<storage::Repo::TakenCode>& taken,
                             const std::string& from) {
  if (taken.empty()) return {};
  std::vector<storage::Repo::SyncConflict> conflicts;
  conflicts.reserve(taken.size());
  for (const auto& t : taken) {
    const std::string incoming =
        fmt::format("event={} email={}", t.incoming.EventID, t.incoming.ParticipantEmail);
    skips_.add(fmt::format("refuse barcode in {}: code stored for another visitor", side_),
               fmt::format("code={} stored {} incoming {}", t.incoming.Code, t.holder, incoming));
    // A failed lookup ends the merge, but a ticket without a known origin is still recorded, with
    // an empty instance and no stored time.
    auto origin = repo_.TicketOrigin(ctx_, t.incoming.Code);
    if (!origin) return fail(origin.error());
    conflicts.push_back({.Kind = "ticket_code",
                         .EventID = t.incoming.EventID,
                         .Key = t.incoming.Code,
                         .Stored = t.holder,
                         .Incoming = incoming,
                         .InstanceID = from,
                         .StoredInstance = *origin ? (*origin)->first : std::string(),
                         .StoredAt = *origin ? std::optional((*origin)->second) : std::nullopt,
                         .IncomingAt = t.incoming.CreatedAt,
                         .CarEventID = std::nullopt});
  }
  return repo_.RecordSyncConflicts(ctx_, conflicts);
}

}  // namespace evenko::service
