/*
 * Picks one id at random from a pool the repository computes, and turns the organiser's later
 * answer into a stored winner or exclusion. The two draw methods differ only in the pool query and
 * meet in drawFrom, which stores nothing, so the same visitor can come up again until SaveWinner
 * or SkipParticipant is called. Those two read first to refuse a repeat early, then rely on the
 * insert's own answer when calls overlap. The live feed hears of draws and new winners, not of
 * skips.
 */
#include "service/draw_service.hpp"

#include "core/random.hpp"
#include "core/timefmt.hpp"

namespace evenko::service {

namespace bj = boost::json;

Result<storage::Participant> DrawService::DrawRandomParticipant(const Context& ctx,
                                                                std::int64_t eventId) {
  auto pool = repo_.GetEligibleParticipantIDs(ctx, eventId);
  if (!pool) return fail(wrap(pool.error(), "get eligible participants for event {} ", eventId));
  return drawFrom(ctx, *pool);
}

Result<storage::Participant> DrawService::DrawRandomParticipantLimited(const Context& ctx,
                                                                       std::int64_t eventId,
                                                                       std::int64_t limit) {
  // The limit reaches the query as given; kMaxDrawLimit is not applied at this level.
  auto pool = repo_.GetLastEligibleParticipantIDs(ctx, eventId, limit);
  if (!pool) {
    return fail(wrap(pool.error(), "get last eligible participants for event {} ", eventId));
  }
  return drawFrom(ctx, *pool);
}

// The pool is read as ids; only the drawn visitor's record is read after.
Result<storage::Participant> DrawService::drawFrom(const Context& ctx,
                                                   const std::vector<std::int64_t>& pool) {
  // Must come before the index is taken: an empty pool has no index to pick.
  if (pool.empty()) return fail(ErrNoEligibleParticipants);
  // Rejection sampling in random::below: every index is equally likely.
  auto drawn = repo_.GetDrawnParticipant(ctx, pool[random::below(pool.size())]);
  if (!drawn) {
    // A visitor's row goes only with its event: the event was deleted since the pool was
    // read, and its pool is empty now.
    if (drawn.error().is(ErrNotFound)) return fail(ErrNoEligibleParticipants);
    return fail(drawn.error());
  }
  std::string code;
  // A ticket that is missing or cannot be read leaves the code empty, and the draw still stands.
  if (auto ticket = repo_.ParticipantBarCode(ctx, drawn->ID)) code = ticket->Code;
  if (feed_) {
    feed_->Publish(ctx, "new_draw",
                   bj::object{{"participant_id", drawn->ID},
                              {"first_name", drawn->FirstName},
                              {"last_name", drawn->LastName},
                              {"email", drawn->Email},
                              {"code", code}});
  }
  return drawn;
}

Status DrawService::SaveWinner(const Context& ctx, std::int64_t eventId,
                               std::int64_t participantId) {
  // Answers the ordinary repeat without trying an insert. It cannot settle two calls at once,
  // since both may read false here.
  auto won = repo_.IsParticipantWinner(ctx, eventId, participantId);
  if (!won) return fail(wrap(won.error(), "check winner"));
  if (*won) return fail(ErrParticipantAlreadyWon);
  storage::Winner w;
  w.EventID = eventId;
  w.ParticipantID = participantId;
  w.WonAt = nowUtc();
  w.SourceInstance = instanceID_;
  // The outer result reports a storage failure; the inner flag tells whether this call added the
  // row.
  auto stored = repo_.SaveWinner(ctx, w);
  if (!stored) return fail(wrap(stored.error(), "save winner"));
  // Confirmed at the same moment by another call, which stored it and told the screens.
  if (!*stored) return fail(ErrParticipantAlreadyWon);
  // Sent only after the row is stored, so the screens do not announce an unsaved winner. The
  // payload is the bare id, not an object as for "new_draw".
  if (feed_) feed_->Publish(ctx, "new_winner", participantId);
  return {};
}

Status DrawService::SkipParticipant(const Context& ctx, std::int64_t eventId,
                                    std::int64_t participantId) {
  // The exclusion is checked before the win, so a visitor with both records is reported as already
  // excluded.
  auto excluded = repo_.IsParticipantExcluded(ctx, eventId, participantId);
  if (!excluded) return fail(wrap(excluded.error(), "check excluded"));
  if (*excluded) return fail(ErrParticipantAlreadyExcluded);
  auto won = repo_.IsParticipantWinner(ctx, eventId, participantId);
  if (!won) return fail(wrap(won.error(), "check winner"));
  if (*won) return fail(ErrParticipantAlreadyWon);
  storage::WinnerExcluded w;
  w.EventID = eventId;
  w.ParticipantID = participantId;
  w.ExcludedAt = nowUtc();
  w.SourceInstance = instanceID_;
  auto stored = repo_.SaveWinnerExcluded(ctx, w);
  if (!stored) return fail(wrap(stored.error(), "save winner excluded"));
  if (!*stored) return fail(ErrParticipantAlreadyExcluded);  // skipped meanwhile
  return {};
}

Result<std::vector<storage::WinnerInfo>> DrawService::GetWinners(const Context& ctx,
                                                                 std::int64_t eventId) {
  auto winners = repo_.GetWinnersByEvent(ctx, eventId);
  if (!winners) return fail(wrap(winners.error(), "get winners"));
  return winners;
}

Result<std::int64_t> DrawService::GetEligibleCount(const Context& ctx, std::int64_t eventId) {
  auto n = repo_.CountEligibleParticipants(ctx, eventId);
  if (!n) return fail(wrap(n.error(), "count eligible participants"));
  return n;
}

}  // namespace evenko::service
