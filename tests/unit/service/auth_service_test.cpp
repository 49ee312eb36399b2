// The authentication service over a real SQLite database: password hashing that any
// bcrypt implementation reads, the administrator bootstrap, logins and sessions, and the
// wording of every failure.

#include "service/auth_service.hpp"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "core/timefmt.hpp"
#include "log/log.hpp"
#include "storage/db.hpp"
#include "storage/migrations.hpp"
#include "storage/repo.hpp"
#include "storage/sqlite_db.hpp"
#include "sqlite_repo.hpp"

namespace evenko::service {
namespace {

using namespace std::chrono_literals;

// The system's crypt() is the independent checker: a hash is good when crypt(password,
// hash) gives the hash back.
bool cryptAccepts(const std::string& password, const std::string& hash) {
  // The stored hash doubles as the setting: it carries the variant, cost and salt, so the same
  // password reproduces the whole string. A failed call returns null or a short token, and neither
  // equals a valid hash.
  const char* out = ::crypt(password.c_str(), hash.c_str());
  return out && hash == out;
}

// 64 lower-case hex digits stand for 32 bytes. The pattern is static so that it is compiled once.
bool isSessionId(const std::string& id) {
  static const std::regex kHex64("^[0-9a-f]{64}$");
  return std::regex_match(id, kHex64);
}

// A fresh migrated SQLite database in a temporary file, its repository and a service.
class AuthServiceTest : public SqliteRepoTest {
 protected:
  void SetUp() override {
    SqliteRepoTest::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so without this check the
    // next line could use a repository that was never created.
    if (HasFatalFailure()) return;
    // The expiry test relies on this lifetime of 90 minutes.
    auth_ = std::make_unique<AuthService>(*repo_, 90min);
  }

  void TearDown() override {
    // The service was built on *repo_, so it goes before the base class takes the repository down.
    auth_.reset();
    SqliteRepoTest::TearDown();
  }

  storage::User user(const std::string& login) {
    auto u = repo_->GetUserByLogin(ctx_, login);
    // The function returns a value, which rules out a fatal assertion, so a failed lookup is
    // recorded and an empty user returned. The streamed part is evaluated only on failure, when
    // there is an error to read.
    EXPECT_TRUE(u) << login << ": " << u.error().text();
    return u ? *u : storage::User{};
  }

  std::unique_ptr<AuthService> auth_;
};

TEST(PasswordHash, IsStandardBcryptAtTheGivenCostWithAFreshSalt) {
  const std::string password = "correct horse battery staple";
  auto a = hashPassword(password, kBcryptCost);
  auto b = hashPassword(password, kBcryptCost);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(a->starts_with("$2b$10$")) << *a;
  // A bcrypt string has 7 characters of prefix, 22 of salt and 31 of hash, which makes 60.
  EXPECT_EQ(60u, a->size()) << *a;
  EXPECT_NE(*a, *b) << "the salt must differ between hashes";
  EXPECT_TRUE(cryptAccepts(password, *a));
  // One extra letter must be enough to fail; otherwise the check above would prove little.
  EXPECT_FALSE(cryptAccepts("correct horse battery stapler", *a));
}

TEST(PasswordHash, RefusesPasswordsBcryptCannotHold) {
  // Cost 4 is the lowest that bcrypt allows and keeps these checks quick.
  EXPECT_TRUE(hashPassword(std::string(72, 'x'), 4)) << "72 bytes is bcrypt's limit, not over it";
  struct Case {
    std::string name;
    std::string password;
    std::string error;
  };
  // bcrypt works on at most 72 bytes and C interfaces stop at a NUL, so longer or NUL-bearing
  // passwords would be cut silently; they are refused instead. The explicit length 7 keeps the
  // bytes after the NUL, where a plain literal would end at "abc".
  const std::vector<Case> cases = {
      {"73 bytes", std::string(73, 'x'), "bcrypt: password length exceeds 72 bytes"},
      {"NUL byte", std::string("abc\0def", 7), "bcrypt: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto h = hashPassword(c.password, 4);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(c.error, h.error().text()) << c.name;
  }
}

TEST(PasswordCheck, AcceptsOnlyTheRightPasswordForAnyBcryptVariant) {
  const std::string ours = *hashPassword("s3cret-pass", 4);
  // A "$2a$" hash as older bcrypt libraries write it, made by the system's crypt().
  const std::string legacy = ::crypt("s3cret-pass", "$2a$04$abcdefghijklmnopqrstuu");
  // A system crypt() that lacks this variant may return a failure token instead of a hash, and the
  // legacy row below would then fail for the wrong reason.
  ASSERT_TRUE(legacy.starts_with("$2a$04$")) << legacy;
  struct Case {
    std::string name;
    std::string password;
    std::string hash;
    bool ok;
  };
  // The NUL-extended password is 11 + 1 + 1 = 13 bytes. Passed on as a C string it would look like
  // the right password, so it has to be rejected by its full length. The last three rows show that
  // a malformed hash, here empty, plain text or cut from 60 to 40 characters, means a refusal and
  // not an error.
  const std::vector<Case> cases = {
      {"right password", "s3cret-pass", ours, true},
      {"legacy $2a$ hash", "s3cret-pass", legacy, true},
      {"wrong password", "s3cret-pasS", ours, false},
      {"empty password", "", ours, false},
      {"longer password", "s3cret-pass!", ours, false},
      {"NUL-extended password", std::string("s3cret-pass\0x", 13), ours, false},
      {"empty hash", "s3cret-pass", "", false},
      {"not a bcrypt hash", "s3cret-pass", "s3cret-pass", false},
      {"truncated hash", "s3cret-pass", ours.substr(0, 40), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, checkPassword(c.password, c.hash)) << c.name;
}

TEST_F(AuthServiceTest, AdminBootstrapCreatesOnceThenReplacesThePassword) {
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "first-password"));
  // A copy taken before any change; the later steps compare the ID and the hash with it.
  const storage::User first = user("admin");
  EXPECT_TRUE(first.PasswordHash.starts_with("$2b$10$")) << first.PasswordHash;
  EXPECT_TRUE(cryptAccepts("first-password", first.PasswordHash));
  // Opened under the first password and checked again at the end, after that password has been
  // replaced.
  auto oldSession = auth_->Login(ctx_, "admin", "first-password");
  ASSERT_TRUE(oldSession) << oldSession.error().text();

  // The same password again still gets a fresh salt.
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "first-password"));
  // An equal hash would mean that the salt was reused or the write skipped.
  EXPECT_NE(first.PasswordHash, user("admin").PasswordHash);

  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "second-password"));
  const storage::User second = user("admin");
  EXPECT_EQ(first.ID, second.ID) << "the user is updated, not created again";
  EXPECT_TRUE(cryptAccepts("second-password", second.PasswordHash));

  auto old = auth_->Login(ctx_, "admin", "first-password");
  ASSERT_FALSE(old);
  EXPECT_EQ("invalid credentials", old.error().text());
  EXPECT_TRUE(auth_->Login(ctx_, "admin", "second-password"));
  // value_or puts a default principal in place of a failed validation, so the comparison never
  // reads a value that is not there.
  EXPECT_EQ(first.ID, auth_->ValidateSession(ctx_, *oldSession).value_or(http::Principal{}).userId)
      << "a password change leaves sessions alone";
}

// The login is the key of the bootstrap: a known one gets a new password, a new one gets its own
// row.
TEST_F(AuthServiceTest, AnotherAdminLoginCreatesASecondUserAndKeepsTheFirst) {
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "admin-password"));
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "boss", "boss-password"));
  EXPECT_NE(user("admin").ID, user("boss").ID);
  EXPECT_TRUE(auth_->Login(ctx_, "admin", "admin-password"));
  EXPECT_TRUE(auth_->Login(ctx_, "boss", "boss-password"));
}

TEST_F(AuthServiceTest, AdminPasswordOverBcryptsLimitFailsBeforeTouchingStorage) {
  auto st = auth_->CreateOrUpdateAdmin(ctx_, "admin", std::string(73, 'p'));
  ASSERT_FALSE(st);
  // The prefix names the step that failed and the rest is the reason from hashPassword.
  EXPECT_EQ("hash password: bcrypt: password length exceeds 72 bytes", st.error().text());
  // The lookup must report that nothing was found, which shows that hashing comes before the write
  // and that its failure leaves no user behind.
  EXPECT_TRUE(repo_->GetUserByLogin(ctx_, "admin").error().is(ErrNotFound));
}

TEST_F(AuthServiceTest, LoginRefusesBadCredentialsAlike) {
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "admin-password"));
  struct Case {
    std::string name;
    std::string login;
    std::string password;
  };
  // The unknown login is paired with a password that is right for "admin", so only the login can
  // be at fault. "Admin" must fail as well, since logins are matched with case.
  const std::vector<Case> cases = {
      {"wrong password", "admin", "admin-passwort"},
      {"unknown login", "root", "admin-password"},
      {"login differs in case", "Admin", "admin-password"},
      {"empty password", "admin", ""},
      {"empty login", "", "admin-password"},
      {"both empty", "", ""},
  };
  for (const auto& c : cases) {
    auto r = auth_->Login(ctx_, c.login, c.password);
    ASSERT_FALSE(r) << c.name;
    // One text for every row, so the answer does not tell a caller whether a login exists.
    EXPECT_EQ("invalid credentials", r.error().text()) << c.name;
  }
}

TEST_F(AuthServiceTest, LoginOpensAnIndependentSessionForItsLifetime) {
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "admin-password"));
  const std::int64_t id = user("admin").ID;
  // The two time stamps enclose both logins, so the expiry can be checked against a range without
  // knowing the exact moment. If they were 12:00:00.000 and 12:00:00.200, it would have to lie
  // between 13:29:59.999 and 13:30:00.200.
  const SysTime before = nowUtc();
  auto a = auth_->Login(ctx_, "admin", "admin-password");
  auto b = auth_->Login(ctx_, "admin", "admin-password");
  const SysTime after = nowUtc();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(isSessionId(*a)) << *a;
  EXPECT_NE(*a, *b);

  // Read straight from storage, because ValidateSession is only asked for the user here and not
  // for the expiry.
  auto session = repo_->GetSession(ctx_, *a);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(id, session->UserID);
  // Storage may keep microseconds only: allow that much below the exact bound.
  EXPECT_GE(session->ExpiresAt, before + 90min - 1ms) << formatRFC3339(session->ExpiresAt);
  EXPECT_LE(session->ExpiresAt, after + 90min) << formatRFC3339(session->ExpiresAt);

  EXPECT_EQ(id, auth_->ValidateSession(ctx_, *a).value_or(http::Principal{}).userId);
  EXPECT_EQ(id, auth_->ValidateSession(ctx_, *b).value_or(http::Principal{}).userId);
  // Validation does not extend the session.
  EXPECT_EQ(session->ExpiresAt, repo_->GetSession(ctx_, *a)->ExpiresAt);
}

TEST_F(AuthServiceTest, OnlyLiveSessionsAreValid) {
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "admin-password"));
  const std::int64_t id = user("admin").ID;
  // Written directly to the repository, since Login gives a session the full lifetime and the test
  // would have to wait for it to run out.
  ASSERT_TRUE(repo_->CreateSession(
      ctx_, storage::Session{.ID = "expired", .UserID = id, .ExpiresAt = nowUtc() - 1s}));
  auto live = auth_->Login(ctx_, "admin", "admin-password");
  ASSERT_TRUE(live);
  // Logging out makes this ID, which was valid a moment ago, the fourth invalid one in the loop
  // below.
  ASSERT_TRUE(auth_->Logout(ctx_, *live));

  // c_str() gives all entries of the braced list the same type, which the loop needs; live
  // outlives the loop, so the pointer stays valid.
  for (std::string sid : {"expired", "unknown", "", live->c_str()}) {
    auto r = auth_->ValidateSession(ctx_, sid);
    ASSERT_FALSE(r) << "'" << sid << "'";
    EXPECT_EQ("invalid session", r.error().text()) << "'" << sid << "'";
  }
  EXPECT_TRUE(auth_->Logout(ctx_, "never-existed")) << "logging out twice is fine";
}

TEST_F(AuthServiceTest, UserLookupSaysUserNotFound) {
  ASSERT_TRUE(auth_->CreateOrUpdateAdmin(ctx_, "admin", "admin-password"));
  auto found = auth_->GetUserByID(ctx_, user("admin").ID);
  ASSERT_TRUE(found);
  EXPECT_EQ("admin", found->Login);
  // The fresh database holds a single user, whose ID is asked for above, so 4242 belongs to
  // nobody.
  auto missing = auth_->GetUserByID(ctx_, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ("user not found", missing.error().text());
}

// Storage that fails every call, to show the failures are reported as failures (never
// as "invalid credentials" or "invalid session") and name their step.
class BrokenStorage : public storage::AuthRepository {
 public:
  // The unexpected value converts to Status as well as to any Result type, so this one helper
  // serves all the overrides whatever they return.
  static std::unexpected<Error> broken() { return failMsg("database is locked"); }
  Status CleanupExpiredSessions(const Context&) override { return broken(); }
  Status CreateSession(const Context&, const storage::Session&) override { return broken(); }
  Status CreateUser(const Context&, storage::User&) override { return broken(); }
  Status UpsertUser(const Context&, storage::User&) override { return broken(); }
  Status DeleteSession(const Context&, const std::string&) override { return broken(); }
  Status DeleteUserSessions(const Context&, std::int64_t) override { return broken(); }
  Result<storage::Session> GetSession(const Context&, const std::string&) override {
    return broken();
  }
  Result<storage::User> GetUserByID(const Context&, std::int64_t) override { return broken(); }
  Result<storage::User> GetUserByLogin(const Context&, const std::string&) override {
    return broken();
  }
  Status UpdateSessionExpiry(const Context&, const std::string&, SysTime) override {
    return broken();
  }
  Status UpdateUserPassword(const Context&, std::int64_t, const std::string&) override {
    return broken();
  }
};

TEST(AuthServiceFailures, StorageErrorsAreWrappedWithTheirStep) {
  BrokenStorage storage;
  // The third argument lowers the hashing cost to 4, because the bootstrap hashes the password
  // before it reaches the broken storage.
  AuthService auth(storage, 1h, 4);
  const Context ctx = Context::background();
  // Generic, because the calls return different result types; the error is read only when there is
  // one.
  auto errorOf = [](const auto& r) { return r ? std::string("<no error>") : r.error().text(); };
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The calls run while this table is being built, and each row keeps just the resulting text, so
  // the loop below only compares. The expected texts consist of the step, a colon and the storage
  // error, for example "get session" followed by "database is locked".
  const std::vector<Case> cases = {
      {"bootstrap", errorOf(auth.CreateOrUpdateAdmin(ctx, "admin", "admin-password")),
       "write admin user: database is locked"},
      {"login", errorOf(auth.Login(ctx, "admin", "admin-password")),
       "get user by login: database is locked"},
      {"session", errorOf(auth.ValidateSession(ctx, "abc")), "get session: database is locked"},
      {"user", errorOf(auth.GetUserByID(ctx, 1)), "get user by id: database is locked"},
      {"logout", errorOf(auth.Logout(ctx, "abc")), "delete session: database is locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.name;
}

}  // namespace
}  // namespace evenko::service
