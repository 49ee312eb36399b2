// Administrator accounts, login sessions and the task table.
//
// Session expiry is compared as an instant: the program writes every time it stores here
// (and the "now" it compares with) as a bound value, which SQLite keeps as UTC text.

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

// Runs single SQL statements against the users, sessions, gate_sessions and tasks tables through
// the shared db_ handle; no method here opens a transaction. Account and task reads join a select
// prefix with a WHERE clause and pass the row to a scan function, which fills the struct by column
// position. Writes bind their values as parameters and report a Status, so callers do not learn
// how many rows were touched. A task is created, then marked started, then completed or failed,
// with its name as the key throughout.
constexpr std::string_view kUserSelect =
    "SELECT id, login, password_hash, created_at, updated_at FROM users ";

// The indexes follow the column order of kUserSelect, so both must change together. Swapping two
// text columns would still compile and put the hash into Login.
void scanUser(const Row& r, User& u) {
  u.ID = r.i64(0);
  u.Login = r.text(1);
  u.PasswordHash = r.text(2);
  u.CreatedAt = r.time(3);
  u.UpdatedAt = r.time(4);
}

// COALESCE turns a NULL description into '', which lets scanTask read it as plain text. The
// nullable error, started_at and completed_at are read through the optional readers instead.
constexpr std::string_view kTaskSelect =
    "SELECT id, name, COALESCE(description, ''), status, error, created_at, started_at, "
    "completed_at FROM tasks ";

void scanTask(const Row& r, Task& t) {
  t.ID = r.i64(0);
  t.Name = r.text(1);
  t.Description = r.text(2);
  t.Status = r.text(3);
  t.Error = r.optText(4);
  t.CreatedAt = r.time(5);
  t.StartedAt = r.optTime(6);
  t.CompletedAt = r.optTime(7);
}

}  // namespace

// ---- users ----

Status Repo::CreateUser(const Context& ctx, User& u) {
  // One value is bound twice, so a new row starts with created_at equal to updated_at.
  Value now = nowValue();
  auto id = db_.insertId(ctx,
                         "INSERT INTO users (login, password_hash, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?) RETURNING id",
                         {u.Login, u.PasswordHash, now, now});
  if (!id) return fail(wrap(id.error(), "insert user"));
  // Only the id is written back, and only after the insert succeeded; the timestamps in u stay as
  // the caller passed them.
  u.ID = *id;
  return {};
}

// The login decides between insert and update. An existing row keeps its id and created_at and
// takes the new hash and updated_at; if the login is stored under id 3, RETURNING yields 3 and
// u.ID becomes 3.
Status Repo::UpsertUser(const Context& ctx, User& u) {
  Value now = nowValue();
  auto id = db_.insertId(ctx,
                         "INSERT INTO users (login, password_hash, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT (login) DO UPDATE SET "
                         "password_hash = excluded.password_hash, updated_at = excluded.updated_at "
                         "RETURNING id",
                         {u.Login, u.PasswordHash, now, now});
  if (!id) return fail(wrap(id.error(), "upsert user"));
  u.ID = *id;
  return {};
}

Status Repo::UpdateUserPassword(const Context& ctx, std::int64_t userId, const std::string& hash) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                            {hash, nowValue(), userId}, "update user password"));
}

Result<User> Repo::GetUserByLogin(const Context& ctx, const std::string& login) {
  return sql::queryRow<User>(db_, ctx, sqlOf(kUserSelect, "WHERE login = ?"), {login}, scanUser,
                             ErrNotFound, "get user by login");
}

Result<User> Repo::GetUserByID(const Context& ctx, std::int64_t id) {
  return sql::queryRow<User>(db_, ctx, sqlOf(kUserSelect, "WHERE id = ?"), {id}, scanUser,
                             ErrNotFound, "get user by id");
}

// ---- sessions ----

Status Repo::CreateSession(const Context& ctx, const Session& s) {
  return done(sql::execStep(db_, ctx,
                            "INSERT INTO sessions (id, user_id, expires_at, created_at) "
                            "VALUES (?, ?, ?, ?)",
                            {s.ID, s.UserID, s.ExpiresAt, nowValue()}, "insert session"));
}

// An expired session reads exactly like a missing one; its row stays until cleaned up.
Result<Session> Repo::GetSession(const Context& ctx, const std::string& id) {
  // The strict > complements the <= in CleanupExpiredSessions: a session expiring at 12:00:00 is
  // already unreadable at exactly 12:00:00, and can be deleted from that same instant.
  return sql::queryRow<Session>(
      db_, ctx,
      "SELECT id, user_id, expires_at, created_at FROM sessions WHERE id = ? AND expires_at > ?",
      {id, nowValue()},
      [](const Row& r, Session& s) {
        s.ID = r.text(0);
        s.UserID = r.i64(1);
        s.ExpiresAt = r.time(2);
        s.CreatedAt = r.time(3);
      },
      ErrNotFound, "get session");
}

// Matches on the id alone, so an expired row that has not been cleaned up becomes readable again
// when given a later expiry.
Status Repo::UpdateSessionExpiry(const Context& ctx, const std::string& id, SysTime expiresAt) {
  return done(sql::execStep(db_, ctx, "UPDATE sessions SET expires_at = ? WHERE id = ?",
                            {expiresAt, id}, "update session expiry"));
}

Status Repo::DeleteSession(const Context& ctx, const std::string& id) {
  return done(sql::execStep(db_, ctx, "DELETE FROM sessions WHERE id = ?", {id}, "delete session"));
}

Status Repo::DeleteUserSessions(const Context& ctx, std::int64_t userId) {
  return done(sql::execStep(db_, ctx, "DELETE FROM sessions WHERE user_id = ?", {userId},
                            "delete user sessions"));
}

Status Repo::CleanupExpiredSessions(const Context& ctx) {
  // Both tables are measured against the same instant.
  Value now = nowValue();
  // A failure here returns before gate_sessions is touched. If the second delete fails, the first
  // stays in effect, and a later call removes what is left.
  if (auto st = done(sql::execStep(db_, ctx, "DELETE FROM sessions WHERE expires_at <= ?", {now},
                                   "cleanup expired sessions"));
      !st) {
    return st;
  }
  return done(sql::execStep(db_, ctx, "DELETE FROM gate_sessions WHERE expires_at <= ?", {now},
                            "cleanup expired gate sessions"));
}

// ---- tasks ----

// Creating a task that exists already keeps the first one and succeeds.
Status Repo::CreateTask(const Context& ctx, const std::string& name,
                        const std::string& description) {
  // The insert names no status, so the column default applies. On a name conflict nothing changes:
  // a completed task stays completed and keeps its old description.
  return done(sql::execStep(db_, ctx,
                            "INSERT INTO tasks (name, description, created_at) VALUES (?, ?, ?) "
                            "ON CONFLICT (name) DO NOTHING",
                            {name, description, nowValue()}, "create task"));
}

Result<Task> Repo::GetTaskByName(const Context& ctx, const std::string& name) {
  return sql::queryRow<Task>(db_, ctx, sqlOf(kTaskSelect, "WHERE name = ?"), {name}, scanTask,
                             ErrNotFound, "get task by name");
}

Result<std::vector<Task>> Repo::GetPendingTasks(const Context& ctx) {
  // Oldest first; tasks with an equal created_at come in no fixed order.
  return sql::queryAll<Task>(db_, ctx,
                             sqlOf(kTaskSelect, "WHERE status = 'pending' ORDER BY created_at"), {},
                             scanTask, "query pending tasks", "scan task");
}

// The previous status is not tested. Starting a task again overwrites started_at but leaves error
// and completed_at from the earlier run.
Status Repo::UpdateTaskStarted(const Context& ctx, const std::string& name) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE tasks SET status = 'running', started_at = ? WHERE name = ?",
                            {nowValue(), name}, "update task started"));
}

// An error text from an earlier failed run stays in the row, so status tells the outcome, not the
// presence of an error.
Status Repo::UpdateTaskCompleted(const Context& ctx, const std::string& name) {
  return done(sql::execStep(db_, ctx,
                            "UPDATE tasks SET status = 'completed', completed_at = ? "
                            "WHERE name = ?",
                            {nowValue(), name}, "update task completed"));
}

Status Repo::UpdateTaskFailed(const Context& ctx, const std::string& name,
                              const std::string& error) {
  // completed_at is set here too: it marks the end of the run, whether it succeeded or failed.
  return done(sql::execStep(db_, ctx,
                            "UPDATE tasks SET status = 'failed', error = ?, completed_at = ? "
                            "WHERE name = ?",
                            {error, nowValue(), name}, "update task failed"));
}

}  // namespace evenko::storage
