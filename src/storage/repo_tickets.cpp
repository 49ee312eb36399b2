// Tickets (barcodes) and e-mail verification codes, with their mail state
// ("pending" → "sent" or "failed") driven by the mail jobs.

#include <string>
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

constexpr std::string_view kBarcodeSelect =
    "SELECT id, event_id, participant_id, participant_email, code, email_status, email_error, "
    "b64_image FROM barcodes ";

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
  Value now = nowValue();
  auto id = db_.insertId(ctx,
                         "INSERT INTO barcodes (event_id, participant_id, participant_email, code, "
                         "email_status, b64_image, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (code) DO NOTHING RETURNING id",
                         {b.EventID, b.ParticipantID, b.ParticipantEmail, b.Code, b.EmailStatus,
                          b.B64Image, now, now});
  if (!id) {
    if (id.error().is(ErrNotFound)) {
      return fail(wrap(Error::of(ErrUniqueViolation).wrapped("code already in use"),
                       "insert barcode"));
    }
    return fail(wrap(id.error(), "insert barcode"));
  }
  b.ID = *id;
  return {};
}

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

Result<std::vector<Barcode>> Repo::NotSentBarcodes(const Context& ctx) {
  return sql::queryAll<Barcode>(db_, ctx,
                                sqlOf(kBarcodeSelect, "WHERE email_status = 'pending' ORDER BY id"),
                                {}, scanBarcode, "query not sent barcodes", "scan barcode");
}

Status Repo::ConfirmBarcodeSent(const Context& ctx, std::int64_t id) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE barcodes SET email_status = 'sent', email_error = '', "
                            "updated_at = ? WHERE id = ?",
                            {nowValue(), id}, "confirm barcode sent"));
}

Status Repo::MarkBarcodeEmailFailed(const Context& ctx, std::int64_t id, const std::string& error) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE barcodes SET email_status = 'failed', email_error = ?, "
                            "updated_at = ? WHERE id = ?",
                            {error, nowValue(), id}, "mark barcode email failed"));
}

// ---- e-mail verification ----

// One row per address. A renewal overwrites it in place: new code and times, verification,
// token, mail state and wrong-code count start over. One statement, so two first requests
// for one address at the same moment both succeed and leave one row.
Status Repo::CreateOrUpdateEmailVerification(const Context& ctx, EmailVerification& v) {
  auto id = db_.insertId(
      ctx,
      "INSERT INTO email_verifications (email, code, created_at, expired_at, is_verified, "
      "email_status, updated_at) VALUES (?, ?, ?, ?, FALSE, 'pending', ?) "
      "ON CONFLICT (email) DO UPDATE SET code = excluded.code, created_at = excluded.created_at, "
      "expired_at = excluded.expired_at, is_verified = FALSE, email_status = 'pending', "
      "email_error = '', token = '', failed_attempts = 0, updated_at = excluded.updated_at "
      "RETURNING id",
      {v.Email, v.Code, v.CreatedAt, v.ExpiredAt, nowValue()});
  if (!id) return fail(wrap(id.error(), "upsert email verification"));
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

Status Repo::ConfirmVerificationEmailSent(const Context& ctx, std::int64_t id) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE email_verifications SET email_status = 'sent', "
                            "email_error = '', updated_at = ? WHERE id = ?",
                            {nowValue(), id}, "confirm verification email sent"));
}

Status Repo::MarkVerificationEmailFailed(const Context& ctx, std::int64_t id,
                                         const std::string& error) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE email_verifications SET email_status = 'failed', "
                            "email_error = ?, updated_at = ? WHERE id = ?",
                            {error, nowValue(), id}, "mark verification email failed"));
}

Result<std::int64_t> Repo::IncrementVerificationFailedAttempts(const Context& ctx,
                                                               std::int64_t id) {
  return sql::queryRow<std::int64_t>(
      db_, ctx,
      "UPDATE email_verifications SET failed_attempts = failed_attempts + 1, updated_at = ? "
      "WHERE id = ? RETURNING failed_attempts",
      {nowValue(), id}, [](const Row& r, std::int64_t& n) { n = r.i64(0); }, ErrNotFound,
      "increment verification failed attempts");
}

}  // namespace evenko::storage
