// Gate passes and the sessions opened with them. A session is live while its pass is
// neither revoked nor expired: every check reads the pass, so revoking one ends its
// sessions at the next request.

#include <string>
#include <vector>

#include "storage/db.hpp"
#include "storage/repo.hpp"
#include "storage/repo_sql.hpp"

namespace evenko::storage {

using sql::done;
using sql::sqlOf;

namespace {

constexpr std::string_view kGatePassSelect =
    "SELECT p.id, p.event_id, e.name, p.label, p.created_at, p.expires_at, p.revoked_at, "
    "p.last_seen_at FROM gate_passes p JOIN events e ON e.id = p.event_id ";

void scanGatePass(const Row& r, GatePass& p) {
  p.ID = r.i64(0);
  p.EventID = r.i64(1);
  p.EventName = r.text(2);
  p.Label = r.text(3);
  p.CreatedAt = r.time(4);
  p.ExpiresAt = r.time(5);
  p.RevokedAt = r.optTime(6);
  p.LastSeenAt = r.optTime(7);
}

}  // namespace

Status Repo::CreateGatePass(const Context& ctx, GatePass& p, const std::string& tokenHash) {
  Value now = nowValue();
  auto id = db_.insertId(ctx,
                         "INSERT INTO gate_passes (event_id, token_hash, label, created_at, "
                         "expires_at) VALUES (?, ?, ?, ?, ?) RETURNING id",
                         {p.EventID, tokenHash, p.Label, now, p.ExpiresAt});
  if (!id) return fail(wrap(id.error(), "insert gate pass"));
  p.ID = *id;
  p.CreatedAt = now.asTime();
  return {};
}

Result<GatePass> Repo::GetGatePass(const Context& ctx, std::int64_t id) {
  return sql::queryRow<GatePass>(db_, ctx, sqlOf(kGatePassSelect, "WHERE p.id = ?"), {id},
                                 scanGatePass, ErrNotFound, "get gate pass");
}

// Passes still in force first by their expiry, then the ended ones; eventId 0: all events.
Result<std::vector<GatePass>> Repo::ListGatePasses(const Context& ctx, std::int64_t eventId) {
  // eventId 0 matches every pass: one statement for both.
  return sql::queryAll<GatePass>(
      db_, ctx,
      sqlOf(kGatePassSelect,
            "WHERE p.revoked_at IS NULL AND p.expires_at > ? AND (? = 0 OR p.event_id = ?) "
            "ORDER BY p.expires_at, p.id"),
      {nowValue(), eventId, eventId}, scanGatePass, "list gate passes", "scan gate pass");
}

// Marks the pass revoked (the first revocation's time stays) and drops its sessions.
// False when there is no such pass.
Result<bool> Repo::RevokeGatePass(const Context& ctx, std::int64_t id) {
  bool found = false;
  auto st = InTx(ctx, [&](Repo& tx) -> Status {
    auto n = sql::execStep(tx.db_, ctx,
                           "UPDATE gate_passes SET revoked_at = COALESCE(revoked_at, ?) "
                           "WHERE id = ?",
                           {nowValue(), id}, "revoke gate pass");
    if (!n) return fail(n.error());
    found = *n > 0;
    return done(sql::execStep(tx.db_, ctx, "DELETE FROM gate_sessions WHERE gate_pass_id = ?",
                              {id}, "delete gate sessions"));
  });
  if (!st) return fail(st.error());
  return found;
}

// Opens a session for the pass whose secret hashes to tokenHash, in one statement that
// finds the pass in force or writes nothing (ErrNotFound). Returns the pass's id.
Result<std::int64_t> Repo::CreateGateSession(const Context& ctx, const std::string& idHash,
                                             const std::string& tokenHash) {
  Value now = nowValue();
  auto id = db_.insertId(ctx,
                         "INSERT INTO gate_sessions (id_hash, gate_pass_id, expires_at, "
                         "created_at) SELECT ?, id, expires_at, ? FROM gate_passes "
                         "WHERE token_hash = ? AND revoked_at IS NULL AND expires_at > ? "
                         "RETURNING gate_pass_id",
                         {idHash, now, tokenHash, now});
  if (!id) {
    if (id.error().is(ErrNotFound)) return fail(ErrNotFound);
    return fail(wrap(id.error(), "insert gate session"));
  }
  return *id;
}

Result<GateScope> Repo::GetGateSession(const Context& ctx, const std::string& idHash) {
  return sql::queryRow<GateScope>(
      db_, ctx,
      "SELECT p.id, p.event_id, p.last_seen_at FROM gate_sessions s "
      "JOIN gate_passes p ON p.id = s.gate_pass_id "
      "WHERE s.id_hash = ? AND p.revoked_at IS NULL AND p.expires_at > ?",
      {idHash, nowValue()},
      [](const Row& r, GateScope& g) {
        g.PassID = r.i64(0);
        g.EventID = r.i64(1);
        g.LastSeenAt = r.optTime(2);
      },
      ErrNotFound, "get gate session");
}

Status Repo::TouchGatePass(const Context& ctx, std::int64_t id) {
  return done(sql::execStep(db_, ctx, "UPDATE gate_passes SET last_seen_at = ? WHERE id = ?",
                            {nowValue(), id}, "touch gate pass"));
}

Status Repo::DeleteGateSession(const Context& ctx, const std::string& idHash) {
  return done(sql::execStep(db_, ctx, "DELETE FROM gate_sessions WHERE id_hash = ?", {idHash},
                            "delete gate session"));
}

}  // namespace evenko::storage
