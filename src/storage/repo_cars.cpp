// The car show: car events (at most one active), the QR stickers of the cars with their
// photos, one vote per voter token and car event, results, and the drawn winning cars.
//
// Every car row has an external id "<instance>:<local id>" that names it across
// instances; rows created here get it in the same transaction as their insert (car
// events get theirs from the service right after creating them). The sync columns are
// never written here: a new row starts unpushed, and every update moves the row's change
// count on (a trigger does), which marks it as changed for synchronisation. Every read of the four car tables lives in this
// file, including the ones that only synchronisation uses.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

namespace {

std::string externalIdOf(const std::string& instance, std::int64_t id) {
  return fmt::format("{}:{}", instance, id);
}

// Column lists and their scanners, one per car table.

constexpr std::string_view kCarEventCols =
    "id, name, description, is_active, external_id, source_instance, created_at, updated_at, "
    "synced_at, rev";

void scanCarEvent(const Row& r, CarEvent& e) {
  e.ID = r.i64(0);
  e.Name = r.text(1);
  e.Description = r.text(2);
  e.IsActive = r.flag(3);
  e.ExternalID = r.optText(4);
  e.SourceInstance = r.text(5);
  e.CreatedAt = r.time(6);
  e.UpdatedAt = r.time(7);
  e.SyncedAt = r.optTime(8);
  e.Rev = r.i64(9);
}

constexpr std::string_view kCarQRCols =
    "id, car_event_id, description, photo, COALESCE(photo_mime, ''), photo_updated_at, "
    "external_id, source_instance, created_at, updated_at, synced_at, rev";

// Every column but the photo (column 3), which the sticker list reads as a marker.
void scanCarQRWithoutPhoto(const Row& r, CarQR& q) {
  q.ID = r.i64(0);
  q.CarEventID = r.i64(1);
  q.Description = r.text(2);
  q.PhotoMime = r.text(4);
  q.PhotoUpdatedAt = r.optTime(5);
  q.ExternalID = r.optText(6);
  q.SourceInstance = r.text(7);
  q.CreatedAt = r.time(8);
  q.UpdatedAt = r.time(9);
  q.SyncedAt = r.optTime(10);
  q.Rev = r.i64(11);
}

void scanCarQR(const Row& r, CarQR& q) {
  scanCarQRWithoutPhoto(r, q);
  q.Photo = r.optBytes(3);
}

constexpr std::string_view kCarVoteCols =
    "id, car_event_id, car_qr_id, voter_token, COALESCE(voter_ip_ua_hash, ''), external_id, "
    "source_instance, created_at, updated_at, synced_at, rev";

void scanCarVote(const Row& r, CarVote& v) {
  v.ID = r.i64(0);
  v.CarEventID = r.i64(1);
  v.CarQRID = r.i64(2);
  v.VoterToken = r.text(3);
  v.VoterIPUAHash = r.text(4);
  v.ExternalID = r.optText(5);
  v.SourceInstance = r.text(6);
  v.CreatedAt = r.time(7);
  v.UpdatedAt = r.time(8);
  v.SyncedAt = r.optTime(9);
  v.Rev = r.i64(10);
}

constexpr std::string_view kCarWinnerCols =
    "id, car_event_id, car_qr_id, votes_count, external_id, source_instance, created_at, "
    "updated_at, synced_at, rev";

void scanCarWinner(const Row& r, CarWinner& w) {
  w.ID = r.i64(0);
  w.CarEventID = r.i64(1);
  w.CarQRID = r.i64(2);
  w.VotesCount = r.i64(3);
  w.ExternalID = r.optText(4);
  w.SourceInstance = r.text(5);
  w.CreatedAt = r.time(6);
  w.UpdatedAt = r.time(7);
  w.SyncedAt = r.optTime(8);
  w.Rev = r.i64(9);
}

std::string selectFrom(std::string_view cols, std::string_view table, std::string_view rest) {
  return fmt::format("SELECT {} FROM {} {}", cols, table, rest);
}

// Synchronisation reads: rows still to be pushed, and rows changed after an instant.
// Both in the order of change.
constexpr std::string_view kUnsyncedRest = "WHERE rev > pushed_rev ORDER BY updated_at, id";

}  // namespace

// ---- car events ----

Status Repo::CreateCarEvent(const Context& ctx, CarEvent& e) {
  SysTime now = nowUtc();
  if (isZero(e.CreatedAt)) e.CreatedAt = now;
  e.UpdatedAt = now;
  if (e.SourceInstance.empty()) e.SourceInstance = "local";
  auto id = db_.insertId(ctx,
                         "INSERT INTO car_events (name, description, is_active, external_id, "
                         "source_instance, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                         {e.Name, e.Description, e.IsActive, e.ExternalID, e.SourceInstance,
                          e.CreatedAt, e.UpdatedAt});
  if (!id) return fail(wrap(id.error(), "insert car_event"));
  e.ID = *id;
  return {};
}

Result<CarEvent> Repo::GetCarEvent(const Context& ctx, std::int64_t id) {
  return sql::queryRow<CarEvent>(db_, ctx, selectFrom(kCarEventCols, "car_events", "WHERE id = ?"),
                                 {id}, scanCarEvent, ErrCarEventNotFound, "select car_event");
}

Result<CarEvent> Repo::GetCarEventByExternalID(const Context& ctx,
                                               const std::string& externalId) {
  return sql::queryRow<CarEvent>(
      db_, ctx, selectFrom(kCarEventCols, "car_events", "WHERE external_id = ?"), {externalId},
      scanCarEvent, ErrCarEventNotFound, "select car_event by ext id");
}

Result<std::vector<CarEvent>> Repo::ListCarEvents(const Context& ctx) {
  return sql::queryAll<CarEvent>(
      db_, ctx, selectFrom(kCarEventCols, "car_events", "ORDER BY created_at DESC, id DESC"), {},
      scanCarEvent, "query car_events", "scan car_event");
}

Status Repo::UpdateCarEvent(const Context& ctx, CarEvent& e) {
  e.UpdatedAt = nowUtc();
  auto n = sql::execStep(db_, ctx,
                         "UPDATE car_events SET name = ?, description = ?, is_active = ?, "
                         "external_id = ?, updated_at = ? WHERE id = ?",
                         {e.Name, e.Description, e.IsActive, e.ExternalID, e.UpdatedAt, e.ID},
                         "update car_event");
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrCarEventNotFound);
  return {};
}

// Its stickers, votes and winners go with it where the database enforces foreign keys.
Status Repo::DeleteCarEvent(const Context& ctx, std::int64_t id) {
  auto n = sql::execStep(db_, ctx, "DELETE FROM car_events WHERE id = ?", {id},
                         "delete car_event");
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrCarEventNotFound);
  return {};
}

Result<CarEvent> Repo::GetActiveCarEvent(const Context& ctx) {
  return sql::queryRow<CarEvent>(
      db_, ctx, selectFrom(kCarEventCols, "car_events", "WHERE is_active = TRUE ORDER BY id LIMIT 1"),
      {}, scanCarEvent, ErrNoActiveCarEvent, "get active car_event");
}

// The others are switched off before the target is switched on, so the unique index over
// active rows holds at every step.
Status Repo::ActivateCarEventTx(const Context& ctx, std::int64_t id) {
  Value now = nowValue();
  return sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
    if (auto st = sql::serialise(tx, ctx, sql::TxLock::ActivateCarEvent); !st) return st;
    auto off = sql::execStep(tx, ctx,
                             "UPDATE car_events SET is_active = FALSE, updated_at = ? "
                             "WHERE is_active = TRUE AND id <> ?",
                             {now, id}, "deactivate others");
    if (!off) return fail(off.error());
    auto on = sql::execStep(tx, ctx,
                            "UPDATE car_events SET is_active = TRUE, updated_at = ? WHERE id = ?",
                            {now, id}, "activate target");
    if (!on) return fail(on.error());
    if (*on == 0) return fail(ErrCarEventNotFound);
    return {};
  });
}

// ---- car QRs ----

// All stickers of a batch share one created_at; the batch is stored whole or not at all.
Result<std::vector<CarQR>> Repo::CreateBlankCarQRs(const Context& ctx, std::int64_t carEventId,
                                                   std::int64_t count,
                                                   const std::string& sourceInstance) {
  if (count <= 0) return failMsg(fmt::format("count must be > 0, got {}", count));
  SysTime now = nowUtc();
  std::vector<CarQR> out;
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 10000)));
  auto tx = db_.begin(ctx);
  if (!tx) return fail(wrap(tx.error(), "begin tx"));
  for (std::int64_t i = 0; i < count; ++i) {
    auto id = (*tx)->insertId(ctx,
                              "INSERT INTO car_qrs (car_event_id, description, source_instance, "
                              "created_at, updated_at) VALUES (?, '', ?, ?, ?) RETURNING id",
                              {carEventId, sourceInstance, now, now});
    if (!id) return fail(wrap(id.error(), "insert blank qr {}", i));
    std::string ext = externalIdOf(sourceInstance, *id);
    auto set = sql::execStep(**tx, ctx, "UPDATE car_qrs SET external_id = ? WHERE id = ?",
                             {ext, *id}, "set external_id");
    if (!set) return fail(set.error());
    CarQR q;
    q.ID = *id;
    q.CarEventID = carEventId;
    q.ExternalID = std::move(ext);
    q.SourceInstance = sourceInstance;
    q.CreatedAt = now;
    q.UpdatedAt = now;
    out.push_back(std::move(q));
  }
  if (auto st = (*tx)->commit(); !st) return fail(wrap(st.error(), "commit"));
  return out;
}

Result<CarQR> Repo::GetCarQR(const Context& ctx, std::int64_t id) {
  return sql::queryRow<CarQR>(db_, ctx, selectFrom(kCarQRCols, "car_qrs", "WHERE id = ?"), {id},
                              scanCarQR, ErrCarQRNotFound, "select car_qr");
}

Result<CarQR> Repo::GetCarQRByExternalID(const Context& ctx, const std::string& externalId) {
  return sql::queryRow<CarQR>(db_, ctx, selectFrom(kCarQRCols, "car_qrs", "WHERE external_id = ?"),
                              {externalId}, scanCarQR, ErrCarQRNotFound,
                              "select car_qr by ext id");
}

// The photo bytes stay in the database: a marker tells whether there is one, and a
// sticker with a photo gets a one-byte placeholder in Photo.
Result<std::vector<CarQR>> Repo::ListCarQRsByEvent(const Context& ctx, std::int64_t carEventId) {
  return sql::queryAll<CarQR>(
      db_, ctx,
      "SELECT id, car_event_id, description, CASE WHEN photo IS NULL THEN NULL ELSE 1 END, "
      "COALESCE(photo_mime, ''), photo_updated_at, external_id, source_instance, created_at, "
      "updated_at, synced_at, rev FROM car_qrs WHERE car_event_id = ? ORDER BY id",
      {carEventId},
      [](const Row& r, CarQR& q) {
        scanCarQRWithoutPhoto(r, q);
        q.Photo = r.isNull(3) ? std::nullopt : std::optional<std::string>(std::string(1, '\1'));
      },
      "list car_qrs", "scan");
}

// With a photo (even an empty one) the photo, its type and photo_updated_at are replaced;
// without one only the description changes and the stored photo stays.
Status Repo::UpdateCarQR(const Context& ctx, std::int64_t id, const std::string& description,
                         const std::optional<std::string>& photo, const std::string& photoMime) {
  Value now = nowValue();
  Result<std::int64_t> n =
      photo ? sql::execStep(db_, ctx,
                            "UPDATE car_qrs SET description = ?, photo = ?, photo_mime = ?, "
                            "photo_updated_at = ?, updated_at = ? WHERE id = ?",
                            {description, Bytes{*photo}, photoMime, now, now, id},
                            "update car_qr")
            : sql::execStep(db_, ctx,
                            "UPDATE car_qrs SET description = ?, updated_at = ? WHERE id = ?",
                            {description, now, id}, "update car_qr");
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrCarQRNotFound);
  return {};
}

Status Repo::DeleteCarQR(const Context& ctx, std::int64_t id) {
  auto n = sql::execStep(db_, ctx, "DELETE FROM car_qrs WHERE id = ?", {id}, "delete car_qr");
  if (!n) return fail(n.error());
  if (*n == 0) return fail(ErrCarQRNotFound);
  return {};
}

// ---- votes ----

// The first vote of a voter token counts; a later one stores nothing and answers with
// the car of the first. The voter hash is only kept, never compared. Two racing first
// votes meet the unique index (car_event_id, voter_token): one of them fails.
Result<std::pair<bool, std::int64_t>> Repo::InsertCarVote(const Context& ctx,
                                                          std::int64_t carEventId,
                                                          std::int64_t carQrId,
                                                          const std::string& voterToken,
                                                          const std::string& voterHash,
                                                          const std::string& sourceInstance) {
  std::pair<bool, std::int64_t> out{false, carQrId};
  Value now = nowValue();
  auto st = sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
    std::optional<std::int64_t> earlier;
    auto got = tx.queryOne(ctx,
                           "SELECT car_qr_id FROM car_votes "
                           "WHERE car_event_id = ? AND voter_token = ?",
                           {carEventId, voterToken}, [&](const Row& r) -> Status {
                             earlier = r.i64(0);
                             return {};
                           });
    if (!got) return fail(wrap(got.error(), "check existing vote"));
    if (earlier) {
      out = {true, *earlier};
      return {};
    }
    auto id = tx.insertId(ctx,
                          "INSERT INTO car_votes (car_event_id, car_qr_id, voter_token, "
                          "voter_ip_ua_hash, source_instance, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                          {carEventId, carQrId, voterToken, voterHash, sourceInstance, now, now});
    if (!id) return fail(wrap(id.error(), "insert car_vote"));
    auto set = sql::execStep(tx, ctx, "UPDATE car_votes SET external_id = ? WHERE id = ?",
                             {externalIdOf(sourceInstance, *id), *id}, "set external_id");
    if (!set) return fail(set.error());
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::optional<CarVote>> Repo::FindCarVote(const Context& ctx, std::int64_t carEventId,
                                                 const std::string& voterToken) {
  std::optional<CarVote> vote;
  auto got = db_.queryOne(
      ctx, selectFrom(kCarVoteCols, "car_votes", "WHERE car_event_id = ? AND voter_token = ?"),
      {carEventId, voterToken}, [&](const Row& r) -> Status {
        vote.emplace();
        scanCarVote(r, *vote);
        return {};
      });
  if (!got) return fail(wrap(got.error(), "find car_vote"));
  return vote;
}

// Every sticker of the car event, also those without votes; most votes first, then by id.
// The token is the sticker's external id with ':' turned into '-'.
Result<std::vector<CarVoteResult>> Repo::CarVoteResultsByEvent(const Context& ctx,
                                                               std::int64_t carEventId) {
  return sql::queryAll<CarVoteResult>(
      db_, ctx,
      "SELECT q.id, q.description, CASE WHEN q.photo IS NULL THEN FALSE ELSE TRUE END, "
      "COALESCE(q.external_id, ''), q.updated_at, "
      "(SELECT COUNT(*) FROM car_votes v WHERE v.car_qr_id = q.id) AS votes "
      "FROM car_qrs q WHERE q.car_event_id = ? ORDER BY votes DESC, q.id",
      {carEventId},
      [](const Row& r, CarVoteResult& res) {
        res.CarQRID = r.i64(0);
        res.Description = r.text(1);
        res.HasPhoto = r.flag(2);
        res.Token = r.text(3);
        std::replace(res.Token.begin(), res.Token.end(), ':', '-');
        res.UpdatedAt = r.time(4);
        res.Votes = r.i64(5);
      },
      "query results", "scan");
}

// ---- winners ----

// The same car stored twice as winner of one car event is ErrCarEventHasWinners; another
// car of the same event becomes a further winner row.
Status Repo::SaveCarWinner(const Context& ctx, CarWinner& w) {
  SysTime now = nowUtc();
  if (isZero(w.CreatedAt)) w.CreatedAt = now;
  w.UpdatedAt = now;
  if (w.SourceInstance.empty()) w.SourceInstance = "local";
  std::int64_t newId = 0;
  std::string ext;
  auto st = sql::inTransaction(db_, ctx, [&](Tx& tx) -> Status {
    auto id = tx.insertId(ctx,
                          "INSERT INTO car_winners (car_event_id, car_qr_id, votes_count, "
                          "source_instance, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
                          {w.CarEventID, w.CarQRID, w.VotesCount, w.SourceInstance, w.CreatedAt,
                           w.UpdatedAt});
    if (!id) {
      if (tx.dialect().isUniqueViolation(id.error())) return fail(ErrCarEventHasWinners);
      return fail(wrap(id.error(), "insert car_winner"));
    }
    newId = *id;
    ext = externalIdOf(w.SourceInstance, newId);
    auto set = sql::execStep(tx, ctx, "UPDATE car_winners SET external_id = ? WHERE id = ?",
                             {ext, newId}, "set external_id");
    if (!set) return fail(set.error());
    return {};
  });
  if (!st) return fail(st.error());
  w.ID = newId;
  w.ExternalID = std::move(ext);
  return {};
}

// The latest winner stored for the car event.
Result<CarWinner> Repo::GetCarWinner(const Context& ctx, std::int64_t carEventId) {
  return sql::queryRow<CarWinner>(
      db_, ctx,
      selectFrom(kCarWinnerCols, "car_winners", "WHERE car_event_id = ? ORDER BY id DESC LIMIT 1"),
      {carEventId}, scanCarWinner, ErrNotFound, "get car_winner");
}

// ---- synchronisation reads of the car tables ----

Result<std::vector<CarEvent>> Repo::UnsyncedCarEvents(const Context& ctx) {
  return sql::queryAll<CarEvent>(db_, ctx, selectFrom(kCarEventCols, "car_events", kUnsyncedRest),
                                 {}, scanCarEvent);
}

Result<std::vector<CarQR>> Repo::UnsyncedCarQRs(const Context& ctx) {
  return sql::queryAll<CarQR>(db_, ctx, selectFrom(kCarQRCols, "car_qrs", kUnsyncedRest), {},
                              scanCarQR);
}

Result<std::vector<CarVote>> Repo::UnsyncedCarVotes(const Context& ctx) {
  return sql::queryAll<CarVote>(db_, ctx, selectFrom(kCarVoteCols, "car_votes", kUnsyncedRest), {},
                                scanCarVote);
}

Result<std::vector<CarWinner>> Repo::UnsyncedCarWinners(const Context& ctx) {
  return sql::queryAll<CarWinner>(db_, ctx,
                                  selectFrom(kCarWinnerCols, "car_winners", kUnsyncedRest), {},
                                  scanCarWinner);
}

Result<std::vector<CarEvent>> Repo::CarEventsModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<CarEvent>(db_, ctx,
                                 sql::modifiedSince(db_.dialect(), kCarEventCols, "car_events"),
                                 {since}, scanCarEvent);
}

Result<std::vector<CarQR>> Repo::CarQRsModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<CarQR>(db_, ctx, sql::modifiedSince(db_.dialect(), kCarQRCols, "car_qrs"),
                              {since}, scanCarQR);
}

Result<std::vector<CarVote>> Repo::CarVotesModifiedSince(const Context& ctx, SysTime since) {
  return sql::queryAll<CarVote>(db_, ctx, sql::modifiedSince(db_.dialect(), kCarVoteCols, "car_votes"),
                                {since}, scanCarVote);
}

Result<std::vector<CarWinner>> Repo::CarWinnersModifiedSince(const Context& ctx,
                                                             SysTime since) {
  return sql::queryAll<CarWinner>(db_, ctx,
                                  sql::modifiedSince(db_.dialect(), kCarWinnerCols, "car_winners"),
                                  {since}, scanCarWinner);
}

}  // namespace evenko::storage
