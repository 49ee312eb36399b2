// Tickets (barcodes) and e-mail verification codes, with their mail state
// ("pending" → "sent" or "failed") driven by the mail jobs.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/db.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

using sql::done;
using sql::scanParticipantHead;
using sql::scanBarcode;
using sql::sqlOf;

namespace {

// scanBarcode reads by position, so the other column lists handed to it in BarcodeForCheckIn and
// ClaimPendingBarcode keep this order, with '' standing in for the image. A column added or moved
// here must change there too.
constexpr std::string_view kBarcodeSelect =
    "SELECT id, event_id, participant_id, participant_email, code, email_status, email_error, "
    "b64_image FROM barcodes ";

// The order is tied to the indexes in scanVerification and to the RETURNING list of
// ClaimPendingVerification, which has '' in place of the token.
constexpr std::string_view kVerificationSelect =
    "SELECT id, email, code, token, is_verified, email_status, email_error, created_at, "
    "expired_at, failed_attempts FROM email_verifications ";

void scanVerification(const Row& r, EmailVerification& v) {
  v.ID = r.i64(0);
  v.Email = r.text(1);
  v.Code = r.text(2);
  v.Token = r.text(3);
  v.IsVerified = r.flag(4);
  v.EmailStatus = r.text(5);
  v.EmailError = r.text(6);
  v.CreatedAt = r.time(7);
  v.ExpiredAt = r.time(8);
  v.FailedAttempts = r.i64(9);
}

}  // namespace

// ---- tickets ----

Status Repo::CreateBarcode(const Context& ctx, Barcode& b) {
  // Taken once, so that a new ticket's created_at and updated_at are exactly equal.
  Value now = nowValue();
  // DO NOTHING turns a code already in use into an empty result instead of a database error. On
  // PostgreSQL such an error would abort a surrounding transaction, and the caller could not try
  // another code in it.
  auto id = db_.insertId(ctx,
                         "INSERT INTO barcodes (event_id, participant_id, participant_email, code, "
                         "email_status, b64_image, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (code) DO NOTHING RETURNING id",
                         {b.EventID, b.ParticipantID, b.ParticipantEmail, b.Code, b.EmailStatus,
                          b.B64Image, now, now});
  if (!id) {
    // No returned id means the code was taken, so "not found" is turned into ErrUniqueViolation,
    // which callers can tell from other failures. b.ID is left as it was on either error path.
    if (id.error().is(ErrNotFound)) {
      return fail(wrap(Error::of(ErrUniqueViolation).wrapped("code already in use"),
                       "insert barcode"));
    }
    return fail(wrap(id.error(), "insert barcode"));
  }
  b.ID = *id;
  return {};
}

// Writes the code and the mail state only. The image, the owner and any claim on the row stay as
// stored, whatever b holds.
Status Repo::UpdateBarcode(const Context& ctx, const Barcode& b) {
  return done(sql::execStep(
      db_, ctx,
      "UPDATE barcodes SET code = ?, email_status = ?, email_error = ?, updated_at = ? "
      "WHERE id = ?",
      {b.Code, b.EmailStatus, b.EmailError, nowValue(), b.ID}, "update barcode"));
}

Result<Barcode> Repo::GetBarcode(const Context& ctx, std::int64_t id) {
  return sql::queryRow<Barcode>(db_, ctx, sqlOf(kBarcodeSelect, "WHERE id = ?"), {id}, scanBarcode,
                                ErrNotFound, "get barcode");
}

Result<Barcode> Repo::BarcodeByEventAndCode(const Context& ctx, std::int64_t eventId,
                                            const std::string& code) {
  return sql::queryRow<Barcode>(db_, ctx, sqlOf(kBarcodeSelect, "WHERE event_id = ? AND code = ?"),
                                {eventId, code}, scanBarcode, ErrNotFound,
                                "get barcode by event and code");
}

// Finds the same row as BarcodeByEventAndCode but returns it with an empty B64Image. Passing the
// result to UpdateBarcode does not lose the stored image, as that method does not write it.
Result<Barcode> Repo::BarcodeForCheckIn(const Context& ctx, std::int64_t eventId,
                                        const std::string& code) {
  // The image is the largest column by far and is not part of a check-in's answer.
  return sql::queryRow<Barcode>(
      db_, ctx,
      "SELECT id, event_id, participant_id, participant_email, code, email_status, "
      "email_error, '' FROM barcodes WHERE event_id = ? AND code = ?",
      {eventId, code}, scanBarcode, ErrNotFound, "get barcode by event and code");
}

Result<Barcode> Repo::ParticipantBarCode(const Context& ctx, std::int64_t participantId) {
  return sql::queryRow<Barcode>(db_, ctx, sqlOf(kBarcodeSelect, "WHERE participant_id = ?"),
                                {participantId}, scanBarcode, ErrNotFound,
                                "get participant barcode");
}

// Ignores claimed_until, so tickets that a sender holds at this moment are listed too. A sender
// that shares the work with others takes its tickets through ClaimPendingBarcode.
Result<std::vector<Barcode>> Repo::NotSentBarcodes(const Context& ctx) {
  return sql::queryAll<Barcode>(db_, ctx,
                                sqlOf(kBarcodeSelect, "WHERE email_status = 'pending' ORDER BY id"),
                                {}, scanBarcode, "query not sent barcodes", "scan barcode");
}

// Status and claim change in one statement: the ticket leaves 'pending' at the moment its claim
// ends, so no other sender can pick it up in between.
Status Repo::ConfirmBarcodeSent(const Context& ctx, std::int64_t id) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE barcodes SET email_status = 'sent', email_error = '', "
                            "claimed_until = NULL, updated_at = ? WHERE id = ?",
                            {nowValue(), id}, "confirm barcode sent"));
}

// A 'failed' ticket is no longer 'pending', so neither the claims nor NotSentBarcodes return it
// until something sets the status back.
Status Repo::MarkBarcodeEmailFailed(const Context& ctx, std::int64_t id, const std::string& error) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE barcodes SET email_status = 'failed', email_error = ?, "
                            "claimed_until = NULL, updated_at = ? WHERE id = ?",
                            {error, nowValue(), id}, "mark barcode email failed"));
}

// ---- e-mail verification ----

// One row per address. A renewal overwrites it in place: new code and times, verification,
// token, mail state (with its claim) and wrong-code count start over. One statement, so two first requests
// for one address at the same moment both succeed and leave one row.
Status Repo::CreateOrUpdateEmailVerification(const Context& ctx, EmailVerification& v) {
  auto id = db_.insertId(
      ctx,
      "INSERT INTO email_verifications (email, code, created_at, expired_at, is_verified, "
      "email_status, updated_at) VALUES (?, ?, ?, ?, FALSE, 'pending', ?) "
      "ON CONFLICT (email) DO UPDATE SET code = excluded.code, created_at = excluded.created_at, "
      "expired_at = excluded.expired_at, is_verified = FALSE, email_status = 'pending', "
      "email_error = '', token = '', failed_attempts = 0, claimed_until = NULL, "
      "updated_at = excluded.updated_at RETURNING id",
      {v.Email, v.Code, v.CreatedAt, v.ExpiredAt, nowValue()});
  if (!id) return fail(wrap(id.error(), "upsert email verification"));
  // On a renewal this is the id of the existing row, not a new one. The other fields of v are not
  // read back: a token or failure count the caller had in v stays there although the row's were
  // cleared.
  v.ID = *id;
  return {};
}

Result<EmailVerification> Repo::GetEmailVerification(const Context& ctx, const std::string& email) {
  return sql::queryRow<EmailVerification>(db_, ctx, sqlOf(kVerificationSelect, "WHERE email = ?"),
                                          {email}, scanVerification, ErrNotFound,
                                          "get email verification");
}

Result<EmailVerification> Repo::GetEmailVerificationByToken(const Context& ctx,
                                                            const std::string& token) {
  return sql::queryRow<EmailVerification>(db_, ctx, sqlOf(kVerificationSelect, "WHERE token = ?"),
                                          {token}, scanVerification, ErrNotFound,
                                          "get email verification by token");
}

// Saves the token and the verified flag alone. Changes made in v to the code, the times, the mail
// state or the failure count are not stored.
Status Repo::UpdateEmailVerification(const Context& ctx, const EmailVerification& v) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE email_verifications SET token = ?, is_verified = ?, "
                            "updated_at = ? WHERE id = ?",
                            {v.Token, v.IsVerified, nowValue(), v.ID},
                            "update email verification"));
}

Status Repo::DeleteEmailVerification(const Context& ctx, const std::string& email) {
  return done(sql::execStep(db_, ctx, "DELETE FROM email_verifications WHERE email = ?", {email},
                            "delete email verification"));
}

Result<std::vector<EmailVerification>> Repo::GetNotSentEmailVerifications(const Context& ctx) {
  return sql::queryAll<EmailVerification>(
      db_, ctx,
      sqlOf(kVerificationSelect,
            "WHERE expired_at > ? AND is_verified = FALSE AND email_status = 'pending' "
            "ORDER BY created_at DESC"),
      {nowValue()}, scanVerification, "query not sent email verifications",
      "scan email verification");
}

// The marks of a letter hold only for the code it carried: a code renewed while its
// predecessor's letter was on its way is still to be sent.
Status Repo::ConfirmVerificationEmailSent(const Context& ctx, std::int64_t id,
                                          const std::string& code) {
  // A renewal keeps the row's id, so the id alone would also match the new code. If the code has
  // changed meanwhile, the UPDATE touches no row and the new code stays 'pending' with its own
  // claim.
  return done(sql::execStep(db_, ctx,
                            "UPDATE email_verifications SET email_status = 'sent', "
                            "email_error = '', claimed_until = NULL, updated_at = ? "
                            "WHERE id = ? AND code = ?",
                            {nowValue(), id, code}, "confirm verification email sent"));
}

Status Repo::MarkVerificationEmailFailed(const Context& ctx, std::int64_t id,
                                         const std::string& code, const std::string& error) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE email_verifications SET email_status = 'failed', "
                            "email_error = ?, claimed_until = NULL, updated_at = ? "
                            "WHERE id = ? AND code = ?",
                            {error, nowValue(), id, code}, "mark verification email failed"));
}

Result<std::int64_t> Repo::IncrementVerificationFailedAttempts(const Context& ctx,
                                                               std::int64_t id) {
  // The database does the adding, so two wrong codes entered at the same moment both count: from
  // 3, one caller gets 4 and the other 5. Reading the row, adding and writing back could lose one.
  // A row that is gone gives ErrNotFound.
  return sql::queryRow<std::int64_t>(
      db_, ctx,
      "UPDATE email_verifications SET failed_attempts = failed_attempts + 1, updated_at = ? "
      "WHERE id = ? RETURNING failed_attempts",
      {nowValue(), id}, [](const Row& r, std::int64_t& n) { n = r.i64(0); }, ErrNotFound,
      "increment verification failed attempts");
}

// ---- mail delivery shared by replicas ----

namespace {

// Claims compare and store microseconds, as PostgreSQL keeps them.
SysTime micros(SysTime t) { return SysTime(t.unixSeconds(), t.nanos() / 1000 * 1000); }

// Has one placeholder, the current time. A claim runs out by itself: one held until 12:00:00 can
// be taken again at exactly 12:00:00, so a sender that died does not block its letter for good.
constexpr std::string_view kClaimable = "(claimed_until IS NULL OR claimed_until <= ?)";

}  // namespace

// Takes the pending ticket with the lowest id above afterId and holds it until the given time.
// Choosing and marking are one statement, and rows locked by another replica are passed over where
// the dialect offers that. A caller that passes the last id it got moves forward through the queue
// instead of meeting the same ticket again.
Result<std::optional<Barcode>> Repo::ClaimPendingBarcode(const Context& ctx, std::int64_t afterId,
                                                         SysTime now, SysTime until) {
  // The image is the largest column by far; the letter draws its own.
  const std::string q = fmt::format(
      "UPDATE barcodes SET claimed_until = ? WHERE id = (SELECT id FROM barcodes "
      "WHERE email_status = 'pending' AND {} AND id > ? ORDER BY id LIMIT 1{}) "
      "RETURNING id, event_id, participant_id, participant_email, code, email_status, "
      "email_error, ''",
      kClaimable, db_.dialect().skipLocked());
  // The values follow the placeholders in the text: the new claim in SET, the time inside
  // kClaimable, then the cursor.
  auto b = sql::queryRow<Barcode>(db_, ctx, q, {micros(until), micros(now), afterId}, scanBarcode,
                                  ErrNotFound, "claim pending barcode");
  if (!b) {
    // Nothing left to claim is the normal end of a queue, so it comes back as an empty optional
    // and only real failures as errors.
    if (b.error().is(ErrNotFound)) return std::optional<Barcode>();
    return fail(b.error());
  }
  return std::optional<Barcode>(std::move(*b));
}

// Gives the ticket back unsent: it is still 'pending', so the next claim may take it at once
// instead of waiting for the claim to run out.
Status Repo::ReleaseBarcodeClaim(const Context& ctx, std::int64_t id) {
  return done(sql::execStep(db_, ctx, "UPDATE barcodes SET claimed_until = NULL WHERE id = ?",
                            {id}, "release barcode claim"));
}

// Counts over all ids, without a cursor, so it includes tickets that a sender's current pass has
// already gone by. Tickets under a running claim are left out.
Result<std::int64_t> Repo::CountClaimablePendingBarcodes(const Context& ctx, SysTime now) {
  return sql::queryInt(
      db_, ctx,
      sqlOf("SELECT COUNT(*) FROM barcodes WHERE email_status = 'pending' AND ", kClaimable),
      {micros(now)}, "count pending barcodes");
}

// Works like ClaimPendingBarcode but goes from the newest request to the oldest, and leaves out
// expired and verified ones. The cursor needs both time and id because times can be equal: with
// ids 7 and 4 created at 10:05 and id 9 at 10:00, the row after (10:05, 7) is 4, and then 9.
Result<std::optional<EmailVerification>> Repo::ClaimPendingVerification(
    const Context& ctx, const std::optional<VerificationCursor>& after, SysTime now,
    SysTime until) {
  const std::string q = fmt::format(
      "UPDATE email_verifications SET claimed_until = ? WHERE id = (SELECT id FROM "
      "email_verifications WHERE expired_at > ? AND is_verified = FALSE AND "
      "email_status = 'pending' AND {}{} ORDER BY created_at DESC, id DESC LIMIT 1{}) "
      "RETURNING id, email, code, '', is_verified, email_status, email_error, created_at, "
      "expired_at, failed_attempts",
      kClaimable, after ? " AND (created_at < ? OR (created_at = ? AND id < ?))" : "",
      db_.dialect().skipLocked());
  // The two uses of now are for expired_at and for kClaimable, in that order. The creation time
  // appears twice because the cursor condition compares it with < and then with =. The list must
  // be as long as the text built above, which has the last three placeholders only when a cursor
  // is given.
  Params params = after ? Params{micros(until), micros(now),          micros(now),
                                 after->createdAt, after->createdAt, after->id}
                         : Params{micros(until), micros(now), micros(now)};
  auto v = sql::queryRow<EmailVerification>(db_, ctx, q, params, scanVerification, ErrNotFound,
                                            "claim pending email verification");
  if (!v) {
    if (v.error().is(ErrNotFound)) return std::optional<EmailVerification>();
    return fail(v.error());
  }
  return std::optional<EmailVerification>(std::move(*v));
}

// The code is matched as well as the id: after a renewal another sender may hold a claim for the
// new code, and the sender of the old letter must not lift it.
Status Repo::ReleaseVerificationClaim(const Context& ctx, std::int64_t id,
                                      const std::string& code) {
  return done(sql::execStep(
      db_, ctx, "UPDATE email_verifications SET claimed_until = NULL WHERE id = ? AND code = ?",
      {id, code}, "release email verification claim"));
}

Result<std::int64_t> Repo::CountClaimablePendingVerifications(const Context& ctx, SysTime now) {
  // Uses the same conditions as ClaimPendingVerification without its cursor; a change to one
  // belongs in the other, or the count and the claims disagree.
  return sql::queryInt(db_, ctx,
                       sqlOf("SELECT COUNT(*) FROM email_verifications WHERE expired_at > ? AND "
                             "is_verified = FALSE AND email_status = 'pending' AND ",
                             kClaimable),
                       {micros(now), micros(now)}, "count pending email verifications");
}

Result<SysTime> Repo::DatabaseNow(const Context& ctx) {
  // SQLite has no server clock to ask, so the process clock is used, cut to the microseconds that
  // claims are stored in.
  if (!db_.dialect().isPostgres()) return micros(nowUtc());
  // Replicas on different machines thus measure by one clock. clock_timestamp() moves on during a
  // transaction, while now() would stay at the transaction's start.
  return sql::queryRow<SysTime>(
      db_, ctx, "SELECT clock_timestamp()", {}, [](const Row& r, SysTime& t) { t = r.time(0); },
      ErrNotFound, "read database clock");
}

// Tells how long the job must still wait before its next letter; zero means it may send now. With
// take it also stamps the moment, so a zero answer uses up the turn; without take it only looks.
// With a delay of 10 s and a last stamp 4 s ago the answer is 6 s.
Result<std::chrono::nanoseconds> Repo::MailPace(const Context& ctx, const std::string& job,
                                                std::chrono::nanoseconds delay, bool take) {
  using std::chrono::nanoseconds;
  // A taker whose stamp was refused goes round again and reads the winner's stamp, which normally
  // gives the time left to wait. After three lost rounds it is told to wait the full delay.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto now = DatabaseNow(ctx);
    if (!now) return fail(now.error());
    std::optional<SysTime> last;
    auto got = db_.queryOne(ctx, "SELECT last_sent_at FROM mail_pace WHERE job = ?", {job},
                            [&](const Row& r) -> Status {
                              last = r.time(0);
                              // A stamp that cannot be read as a time ends in an error here
                              // instead of being used in the subtraction below.
                              if (const auto& err = r.conversionError()) return fail(*err);
                              return {};
                            });
    if (!got) return fail(wrap(got.error(), "read mail pace"));
    // A job with no row yet has no last stamp and need not wait.
    if (last && *now - *last < delay) return delay - (*now - *last);
    if (!take) return nanoseconds::zero();
    // Stamped only while the last stamp is still `delay` old: of two takers one wins.
    auto n = sql::execStep(
        db_, ctx,
        "INSERT INTO mail_pace (job, last_sent_at) VALUES (?, ?) ON CONFLICT (job) DO UPDATE "
        "SET last_sent_at = excluded.last_sent_at WHERE mail_pace.last_sent_at <= ?",
        {job, micros(*now), micros(*now - delay)}, "stamp mail pace");
    if (!n) return fail(n.error());
    // A changed row means that this caller set the stamp, by inserting it or by replacing one old
    // enough. Zero rows mean that another taker stamped first.
    if (*n > 0) return nanoseconds::zero();
  }
  return delay;
}

namespace {

// The SQLite rounds taken in this process: (database, round).
std::mutex gRoundsMu;
// The database's address is part of the key, so two databases open in one process can run the same
// round side by side. Guarded by gRoundsMu.
std::set<std::pair<const Db*, std::int64_t>> gRounds;

// Stands for an entry that TryLockRound has already put into gRounds, and removes it when
// destroyed. Creating one without a successful insert would end somebody else's round.
class LocalRoundLock : public Repo::RoundLock {
 public:
  explicit LocalRoundLock(std::pair<const Db*, std::int64_t> key) : key_(key) {}
  ~LocalRoundLock() override {
    std::lock_guard l(gRoundsMu);
    gRounds.erase(key_);
  }

 private:
  std::pair<const Db*, std::int64_t> key_;
};

// Owns the transaction that holds the advisory lock. The lock lasts as long as the transaction, so
// the rollback on destruction frees it, and PostgreSQL frees it itself if the connection breaks.
class PgRoundLock : public Repo::RoundLock {
 public:
  explicit PgRoundLock(std::unique_ptr<Tx> tx) : tx_(std::move(tx)) {}
  ~PgRoundLock() override { (void)tx_->rollback(); }

 private:
  std::unique_ptr<Tx> tx_;
};

}  // namespace

// Has three outcomes: a lock, which the caller keeps for as long as the round runs; a null pointer
// without an error when the round is already taken; and an error when that could not be found out.
// It does not wait for the holder.
Result<std::unique_ptr<Repo::RoundLock>> Repo::TryLockRound(const Context& ctx, Round round) {
  const auto key = static_cast<std::int64_t>(round);
  if (!db_.dialect().isPostgres()) {
    std::lock_guard l(gRoundsMu);
    // The insert is test and entry in one: it reports false when the pair is already there, and
    // the round is then taken.
    if (!gRounds.insert({&db_, key}).second) return std::unique_ptr<RoundLock>();
    return std::unique_ptr<RoundLock>(std::make_unique<LocalRoundLock>(std::pair{&db_, key}));
  }
  auto tx = db_.begin(ctx);
  if (!tx) return fail(wrap(tx.error(), "lock round"));
  // The transaction writes nothing and stays open for the whole round: named, so that
  // the pull cursor (PullServerTime) does not wait for it.
  if (auto st = (*tx)->exec(ctx, fmt::format("SET LOCAL application_name = '{}'", sql::kRoundLockName), {});
      !st) {
    return fail(wrap(st.error(), "lock round"));
  }
  bool taken = false;
  // The "try" form answers at once, where pg_advisory_xact_lock would wait until the other
  // replica's round is over.
  auto got = (*tx)->queryOne(ctx, "SELECT pg_try_advisory_xact_lock(?)", {key},
                             [&](const Row& r) -> Status {
                               taken = r.flag(0);
                               return {};
                             });
  if (!got) return fail(wrap(got.error(), "lock round"));
  if (!taken) return std::unique_ptr<RoundLock>();  // the transaction ends here
  // The transaction moves into the lock object, so it stays open, and keeps its connection, until
  // the caller drops the lock.
  return std::unique_ptr<RoundLock>(std::make_unique<PgRoundLock>(std::move(*tx)));
}

}  // namespace evenko::storage
