// The prize draw: who can still be drawn in an event, recording winners and skipped
// visitors, and the winners list.
//
// A visitor is eligible when checked in, not soft-deleted, and neither a winner nor
// skipped in that event. The two exclusions are NOT EXISTS tests, not joins, so a
// visitor with rows in both tables is still one row here. The unique pair
// (event_id, participant_id) of winners and winners_excluded keeps a visitor from being
// stored twice: a repeated pair is not inserted, and the caller is told so.

#include <string>
#include <vector>

#include "storage/db.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

using sql::done;
using sql::scanParticipantHead;
using sql::sqlOf;

namespace {

// The eleven columns the draw reads; every other field of the record stays zero.
constexpr std::string_view kDrawParticipantCols =
    "p.id, p.event_id, p.event_visited, p.first_name, p.last_name, p.sur_name, p.email, "
    "p.phone, p.age, p.children_count, COALESCE(p.sex, '')";

void scanDrawParticipant(const Row& r, Participant& p) { sql::scanParticipantHead(r, p); }

// The eligibility rule; binds the event id three times.
constexpr std::string_view kEligibleWhere =
    "p.event_id = ? AND p.event_visited = TRUE AND p.deleted_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM winners w "
    "WHERE w.participant_id = p.id AND w.event_id = ?) "
    "AND NOT EXISTS (SELECT 1 FROM winners_excluded x "
    "WHERE x.participant_id = p.id AND x.event_id = ?)";

Params eligibleParams(std::int64_t eventId) { return {eventId, eventId, eventId}; }

// The same and the limit of the newest-first lists (a negative one reads as none).
Params lastEligibleParams(std::int64_t eventId, std::int64_t limit) {
  return {eventId, eventId, eventId, limit < 0 ? 0 : limit};
}

Result<std::vector<Participant>> drawList(Db& db, const Context& ctx, const std::string& sql,
                                          const Params& params, std::string_view step) {
  return sql::queryAll<Participant>(db, ctx, sql, params, scanDrawParticipant, step,
                                    "scan participant");
}

// The draw's pool as ids only: a draw picks one id and reads that one record, so a pool of
// tens of thousands costs 8 bytes a visitor rather than a whole record each.
Result<std::vector<std::int64_t>> idList(Db& db, const Context& ctx, const std::string& sql,
                                         const Params& params, std::string_view step) {
  return sql::queryAll<std::int64_t>(
      db, ctx, sql, params, [](const Row& r, std::int64_t& id) { id = r.i64(0); }, step,
      "scan participant");
}

}  // namespace

Result<std::vector<Participant>> Repo::GetVisitedParticipants(const Context& ctx,
                                                              std::int64_t eventId) {
  return drawList(db_, ctx,
                  fmt::format("SELECT {} FROM events_participants p "
                              "WHERE p.event_id = ? AND p.event_visited = TRUE "
                              "AND p.deleted_at IS NULL ORDER BY p.id",
                              kDrawParticipantCols),
                  {eventId}, "query visited participants");
}

Result<std::vector<Participant>> Repo::GetEligibleParticipants(const Context& ctx,
                                                               std::int64_t eventId) {
  return drawList(db_, ctx,
                  fmt::format("SELECT {} FROM events_participants p WHERE {} ORDER BY p.id",
                              kDrawParticipantCols, kEligibleWhere),
                  eligibleParams(eventId), "query eligible participants");
}

Result<std::vector<Participant>> Repo::GetLastEligibleParticipants(const Context& ctx,
                                                                   std::int64_t eventId,
                                                                   std::int64_t limit) {
  return drawList(db_, ctx,
                  fmt::format("SELECT {} FROM events_participants p WHERE {} "
                              "ORDER BY p.id DESC LIMIT ?",
                              kDrawParticipantCols, kEligibleWhere),
                  lastEligibleParams(eventId, limit), "query last eligible participants");
}

Result<std::vector<std::int64_t>> Repo::GetEligibleParticipantIDs(const Context& ctx,
                                                                  std::int64_t eventId) {
  return idList(
      db_, ctx,
      fmt::format("SELECT p.id FROM events_participants p WHERE {} ORDER BY p.id", kEligibleWhere),
      eligibleParams(eventId), "query eligible participants");
}

Result<std::vector<std::int64_t>> Repo::GetLastEligibleParticipantIDs(const Context& ctx,
                                                                      std::int64_t eventId,
                                                                      std::int64_t limit) {
  return idList(
      db_, ctx,
      fmt::format("SELECT p.id FROM events_participants p WHERE {} ORDER BY p.id DESC LIMIT ?",
                  kEligibleWhere),
      lastEligibleParams(eventId, limit), "query last eligible participants");
}

// The drawn visitor's record as the draw lists it (the same eleven columns), by id alone:
// the pool it was picked from is the draw's answer even if the visitor was confirmed or
// skipped since. ErrNotFound when the row is gone.
Result<Participant> Repo::GetDrawnParticipant(const Context& ctx, std::int64_t participantId) {
  return sql::queryRow<Participant>(
      db_, ctx,
      fmt::format("SELECT {} FROM events_participants p WHERE p.id = ?", kDrawParticipantCols),
      {participantId}, scanDrawParticipant, ErrNotFound, "query drawn participant");
}

Result<std::int64_t> Repo::CountEligibleParticipants(const Context& ctx, std::int64_t eventId) {
  return sql::queryInt(
      db_, ctx, fmt::format("SELECT COUNT(*) FROM events_participants p WHERE {}", kEligibleWhere),
      eligibleParams(eventId), "count eligible participants");
}

// created_at and updated_at are now and synced_at stays null: the row is waiting to be
// pushed. A record without a time or source gets now and "local". A pair stored already
// is left as it is: the unique pair decides, also between two simultaneous calls.
Result<bool> Repo::SaveWinner(const Context& ctx, Winner& w) {
  SysTime now = nowUtc();
  if (isZero(w.WonAt)) w.WonAt = now;
  if (w.SourceInstance.empty()) w.SourceInstance = "local";
  auto id = db_.insertId(ctx,
                         "INSERT INTO winners (event_id, participant_id, won_at, source_instance, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT (event_id, participant_id) DO NOTHING RETURNING id",
                         {w.EventID, w.ParticipantID, w.WonAt, w.SourceInstance, now, now});
  if (!id) {
    if (id.error().is(ErrNotFound)) return false;
    return fail(wrap(id.error(), "insert winner"));
  }
  w.ID = *id;
  return true;
}

Result<bool> Repo::SaveWinnerExcluded(const Context& ctx, WinnerExcluded& w) {
  SysTime now = nowUtc();
  if (isZero(w.ExcludedAt)) w.ExcludedAt = now;
  if (w.SourceInstance.empty()) w.SourceInstance = "local";
  auto id = db_.insertId(ctx,
                         "INSERT INTO winners_excluded (event_id, participant_id, excluded_at, "
                         "source_instance, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                         "ON CONFLICT (event_id, participant_id) DO NOTHING RETURNING id",
                         {w.EventID, w.ParticipantID, w.ExcludedAt, w.SourceInstance, now, now});
  if (!id) {
    if (id.error().is(ErrNotFound)) return false;
    return fail(wrap(id.error(), "insert winner excluded"));
  }
  w.ID = *id;
  return true;
}

// Latest winner first. The participant is joined by id alone, so a winner who was
// soft-deleted later is still listed; a winner without a ticket has an empty code.
Result<std::vector<WinnerInfo>> Repo::GetWinnersByEvent(const Context& ctx, std::int64_t eventId) {
  return sql::queryAll<WinnerInfo>(
      db_, ctx,
      "SELECT w.participant_id, p.first_name, p.last_name, p.email, COALESCE(b.code, ''), "
      "w.won_at FROM winners w "
      "JOIN events_participants p ON p.id = w.participant_id "
      "LEFT JOIN barcodes b ON b.participant_id = w.participant_id AND b.event_id = w.event_id "
      "WHERE w.event_id = ? ORDER BY w.won_at DESC, w.id DESC",
      {eventId},
      [](const Row& r, WinnerInfo& wi) {
        wi.ParticipantID = r.i64(0);
        wi.FirstName = r.text(1);
        wi.LastName = r.text(2);
        wi.Email = r.text(3);
        wi.Code = r.text(4);
        wi.WonAt = r.time(5);
      },
      "query winners", "scan winner");
}

Result<bool> Repo::IsParticipantWinner(const Context& ctx, std::int64_t eventId,
                                       std::int64_t participantId) {
  auto n = sql::queryInt(db_, ctx,
                         "SELECT COUNT(*) FROM winners WHERE event_id = ? AND participant_id = ?",
                         {eventId, participantId}, "check participant winner");
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<bool> Repo::IsParticipantExcluded(const Context& ctx, std::int64_t eventId,
                                         std::int64_t participantId) {
  auto n = sql::queryInt(
      db_, ctx, "SELECT COUNT(*) FROM winners_excluded WHERE event_id = ? AND participant_id = ?",
      {eventId, participantId}, "check participant excluded");
  if (!n) return fail(n.error());
  return *n > 0;
}

}  // namespace evenko::storage
