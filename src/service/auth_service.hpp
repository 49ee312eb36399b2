#pragma once
// The administrator account and cookie sessions. The account is created or has its
// password replaced at every start from the configuration; a login checks the password
// against the stored bcrypt hash and opens a server-side session with a fixed lifetime
// (no sliding renewal). The service holds no mutable state: every call is a sequence of
// repository calls, so one instance is shared by all request threads.
//
// Errors: an unknown login and a wrong password are both the plain "invalid credentials";
// an unknown or expired session is "invalid session"; a missing user is "user not
// found". Storage failures are wrapped with the step ("get user by login: ...").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/auth.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

inline constexpr int kBcryptCost = 10;
inline constexpr std::chrono::hours kDefaultSessionLifetime{24};

class GatePassService;

class AuthService : public http::Authenticator {
 public:
  // `repo` must outlive the service. `maxAge` is the session lifetime from login.
  AuthService(storage::AuthRepository& repo, std::chrono::nanoseconds maxAge,
              int bcryptCost = kBcryptCost);

  // Sessions opened with gate passes are checked and ended by `gates` (which must outlive
  // this service); without it they are unknown. Called before the service is shared.
  void setGatePasses(GatePassService* gates) { gates_ = gates; }

  // Creates the user `login` with the password's hash, or replaces an existing user's
  // hash (a fresh salt every time), in one upsert. Failures: "hash password: ...",
  // "write admin user: ...".
  Status CreateOrUpdateAdmin(const Context& ctx, const std::string& login,
                             const std::string& password);

  // A new session id (64 lower-case hex characters) for valid credentials.
  Result<std::string> Login(const Context& ctx, const std::string& login,
                            const std::string& password);

  // Whom an unexpired session acts for; "invalid session" otherwise.
  Result<http::Principal> ValidateSession(const Context& ctx,
                                          const std::string& sessionId) override;

  Result<storage::User> GetUserByID(const Context& ctx, std::int64_t id);

  // Ends the session; an unknown id is not an error.
  Status Logout(const Context& ctx, const std::string& sessionId);

  std::chrono::nanoseconds maxAge() const { return maxAge_; }

 private:
  // Constant after construction.
  storage::AuthRepository& repo_;
  std::chrono::nanoseconds maxAge_;
  int bcryptCost_;
  GatePassService* gates_ = nullptr;
};

// Standard bcrypt ("$2b$" modular crypt form) of `password` at `cost` with a fresh random
// salt. Passwords longer than 72 bytes (bcrypt's limit) or holding a NUL byte are refused.
Result<std::string> hashPassword(std::string_view password, int cost);
// True when `password` hashes to `hash` (any bcrypt variant the system's crypt knows,
// "$2a$", "$2b$", "$2y$"); false for a mismatch or an unreadable hash.
bool checkPassword(std::string_view password, const std::string& hash);

}  // namespace evenko::service
