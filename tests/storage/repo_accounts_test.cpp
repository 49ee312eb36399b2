// Accounts, sessions and tasks in the repository, on both engines.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "storage/repo_fixture.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;
using storage::Session;
using storage::User;

// Runs users, sessions and tasks through the repository and checks what comes back against what is
// stored. The helpers put rows in through the same repository calls that are under test, and
// sessionRows() counts by plain SQL, so a row the repository hides can still be seen. Each test is
// one long story whose later steps lean on the rows and times left by earlier ones, so steps can't
// be reordered freely.
class RepoAccounts : public RepoTest {
 protected:
  // CreateUser writes the new id into u, which is why u.ID is read only after the call. EXPECT is
  // used because ASSERT can't leave a function that returns a value.
  std::int64_t addUser(const std::string& login) {
    User u;
    u.Login = login;
    u.PasswordHash = "$2a$10$abcdefghijklmnopqrstuv";
    auto st = repo().CreateUser(ctx(), u);
    EXPECT_TRUE(st) << st.error().text();
    return u.ID;
  }
  // An ASSERT here ends only this helper; the calling test goes on after a failed insert.
  void addSession(const std::string& id, std::int64_t userId, SysTime expiresAt) {
    auto st = repo().CreateSession(ctx(), Session{id, userId, expiresAt, {}});
    ASSERT_TRUE(st) << st.error().text();
  }
  std::int64_t sessionRows() { return queryInt("SELECT COUNT(*) FROM sessions"); }
};

TEST_P(RepoAccounts, Users) {
  auto id = addUser("admin");
  ASSERT_GT(id, 0);

  auto byLogin = repo().GetUserByLogin(ctx(), "admin");
  ASSERT_TRUE(byLogin) << byLogin.error().text();
  EXPECT_EQ(id, byLogin->ID);
  EXPECT_EQ("$2a$10$abcdefghijklmnopqrstuv", byLogin->PasswordHash);
  EXPECT_FALSE(isZero(byLogin->CreatedAt));
  EXPECT_EQ("admin", repo().GetUserByID(ctx(), id)->Login);

  // Logins match by exact case, so "Admin" must not find "admin".
  EXPECT_TRUE(isBareNotFound(repo().GetUserByLogin(ctx(), "Admin")));
  EXPECT_TRUE(isBareNotFound(repo().GetUserByLogin(ctx(), "nobody")));
  EXPECT_TRUE(isBareNotFound(repo().GetUserByID(ctx(), id + 1)));

  // The login alone causes the clash: the id is 0 and the hash differs from the stored one.
  User dup{0, "admin", "x", {}, {}};
  EXPECT_TRUE(isWrappedUniqueViolation(repo().CreateUser(ctx(), dup), "insert user"));

  ASSERT_TRUE(repo().UpdateUserPassword(ctx(), id, "$2a$10$new"));
  auto after = repo().GetUserByID(ctx(), id);
  EXPECT_EQ("$2a$10$new", after->PasswordHash);
  // Equal times pass too, so this only rules out UpdatedAt going backwards.
  EXPECT_GE(after->UpdatedAt, byLogin->UpdatedAt);
  EXPECT_TRUE(repo().UpdateUserPassword(ctx(), id + 1, "h")) << "no row is not an error";

  // The hash never reaches JSON.
  auto text = json::encode(storage::toJson(*after));
  EXPECT_EQ(std::string::npos, text.find("password")) << text;
  EXPECT_EQ(std::string::npos, text.find("$2a$")) << text;
}

TEST_P(RepoAccounts, SessionsExpireAsInstants) {
  auto alice = addUser("alice");
  auto bob = addUser("bob");
  // A single clock reading is the base for all expiries, so the stored instants can be compared
  // for exact equality below.
  SysTime now = nowMicros();
  addSession("live", alice, now + 1h);
  addSession("just-expired", alice, now - 1ms);
  addSession("bob-live", bob, now + 2h);
  addSession("bob-old", bob, now - 48h);

  auto live = repo().GetSession(ctx(), "live");
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ("live", live->ID);
  EXPECT_EQ(alice, live->UserID);
  EXPECT_EQ(now + 1h, live->ExpiresAt);
  EXPECT_FALSE(isZero(live->CreatedAt));

  // Expired reads like missing, though the row is still there.
  EXPECT_TRUE(isBareNotFound(repo().GetSession(ctx(), "just-expired")));
  EXPECT_TRUE(isBareNotFound(repo().GetSession(ctx(), "never-was")));
  // Reading an expired session doesn't delete it: all four rows are still counted.
  EXPECT_EQ(4, sessionRows());

  ASSERT_TRUE(repo().UpdateSessionExpiry(ctx(), "live", now - 1s));
  EXPECT_TRUE(isBareNotFound(repo().GetSession(ctx(), "live")));
  // The update finds the row by id even while it is expired, so a session that reads as missing
  // comes back to life.
  ASSERT_TRUE(repo().UpdateSessionExpiry(ctx(), "live", now + 3h));
  EXPECT_EQ(now + 3h, repo().GetSession(ctx(), "live")->ExpiresAt);
  EXPECT_TRUE(repo().UpdateSessionExpiry(ctx(), "never-was", now + 1h));

  // By now "live" ends at +3h and "bob-live" at +2h, while "just-expired" and "bob-old" are past,
  // so two of the four rows go.
  ASSERT_TRUE(repo().CleanupExpiredSessions(ctx()));
  EXPECT_EQ(2, sessionRows());
  EXPECT_TRUE(repo().GetSession(ctx(), "live"));
  EXPECT_TRUE(repo().GetSession(ctx(), "bob-live"));

  ASSERT_TRUE(repo().DeleteUserSessions(ctx(), bob));
  EXPECT_TRUE(isBareNotFound(repo().GetSession(ctx(), "bob-live")));
  ASSERT_TRUE(repo().DeleteSession(ctx(), "live"));
  // Deleting the same session again still succeeds, so a repeated delete needs no special
  // handling.
  ASSERT_TRUE(repo().DeleteSession(ctx(), "live"));
  EXPECT_EQ(0, sessionRows());
}

TEST_P(RepoAccounts, Tasks) {
  ASSERT_TRUE(repo().CreateTask(ctx(), "reindex", "first description"));
  // A repeated name succeeds but stores nothing: four calls leave three rows, and "reindex" keeps
  // its first description.
  ASSERT_TRUE(repo().CreateTask(ctx(), "reindex", "second description"));
  ASSERT_TRUE(repo().CreateTask(ctx(), "cleanup", ""));
  ASSERT_TRUE(repo().CreateTask(ctx(), "export", "csv"));
  EXPECT_EQ(3, queryInt("SELECT COUNT(*) FROM tasks"));

  auto t = repo().GetTaskByName(ctx(), "reindex");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ("first description", t->Description);
  EXPECT_EQ("pending", t->Status);
  EXPECT_FALSE(t->Error.has_value());
  EXPECT_FALSE(isZero(t->CreatedAt));
  EXPECT_FALSE(t->StartedAt.has_value());
  EXPECT_FALSE(t->CompletedAt.has_value());
  EXPECT_TRUE(isBareNotFound(repo().GetTaskByName(ctx(), "missing")));

  ASSERT_TRUE(repo().UpdateTaskStarted(ctx(), "cleanup"));
  ASSERT_TRUE(repo().UpdateTaskStarted(ctx(), "missing")) << "unknown name changes nothing";
  auto pending = repo().GetPendingTasks(ctx());
  ASSERT_TRUE(pending) << pending.error().text();
  std::vector<std::string> names;
  for (const auto& p : *pending) names.push_back(p.Name);
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ((std::vector<std::string>{"reindex", "export"}), names) << "oldest first";

  auto started = repo().GetTaskByName(ctx(), "cleanup");
  EXPECT_EQ("running", started->Status);
  EXPECT_TRUE(started->StartedAt.has_value());
  EXPECT_FALSE(started->CompletedAt.has_value());

  ASSERT_TRUE(repo().UpdateTaskCompleted(ctx(), "cleanup"));
  // "export" was never started, so this also shows that a task can go straight from pending to
  // failed.
  ASSERT_TRUE(repo().UpdateTaskFailed(ctx(), "export", "disk full"));
  auto done = repo().GetTaskByName(ctx(), "cleanup");
  EXPECT_EQ("completed", done->Status);
  EXPECT_TRUE(done->CompletedAt.has_value());
  auto failed = repo().GetTaskByName(ctx(), "export");
  EXPECT_EQ("failed", failed->Status);
  EXPECT_EQ(std::optional<std::string>("disk full"), failed->Error);
  EXPECT_TRUE(failed->CompletedAt.has_value());
  // Only "reindex" is still pending; completed and failed tasks both stay out of the list.
  EXPECT_EQ(1u, repo().GetPendingTasks(ctx())->size());
}

// TEST_P bodies run only once their suite is instantiated with parameters, so another fixture
// class needs such a line of its own.
EVENKO_STORAGE_ENGINES(RepoAccounts);

}  // namespace
}  // namespace evenko::storage_test
