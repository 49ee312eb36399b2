/*
 * Turns passwords into bcrypt hashes through the system's crypt and correct logins into stored
 * sessions. A login reads the user, recomputes the hash from the given password and, on a match,
 * writes a session whose id the client presents from then on. Validation and logout first look at
 * the leading character of that id: a marked one goes to the gate pass service, any other to the
 * repository. Storage errors keep their cause, while a plain "not found" becomes a short fixed
 * message.
 */
#include "service/auth_service.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"
#include "service/gate_pass_service.hpp"

namespace evenko::service {

namespace {

// Counted in bytes, not characters: 36 two-byte UTF-8 letters already fill it.
constexpr std::size_t kBcryptMaxPassword = 72;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kSessionIdBytes = 32;

// crypt_rn's scratch space is large (tens of kilobytes): kept off worker thread stacks.
std::unique_ptr<crypt_data> newCryptData() { return std::make_unique<crypt_data>(); }

// crypt_rn reports failure by NULL or by a "*"-prefixed failure token.
bool cryptFailed(const char* out) { return out == nullptr || out[0] == '*'; }

// Reads errno at the moment of the call, so it must directly follow the failed call, before
// anything else can change errno.
Error errnoError(std::string_view what) {
  return Error::msg(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) {
    return failMsg("bcrypt: password length exceeds 72 bytes");
  }
  // crypt() reads a C string: a NUL would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) {
    return failMsg("bcrypt: password contains a NUL byte");
  }
  unsigned char salt[kSaltBytes];
  random::fill(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cleared so that a failure is not reported with a value left by some earlier call.
  errno = 0;
  // The setting combines the variant, the cost and the encoded salt: at cost 10 it is "$2b$10$"
  // followed by 22 characters for the 16 bytes.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                        reinterpret_cast<const char*>(salt), static_cast<int>(sizeof salt), setting,
                        static_cast<int>(sizeof setting))) {
    return fail(errnoError("bcrypt: make salt"));
  }
  auto data = newCryptData();
  // A string_view need not end in a NUL, which the C interface requires, hence the copy.
  const std::string phrase(password);
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (cryptFailed(out)) return fail(errnoError("bcrypt: hash"));
  // Copied into a string because the hash lies in the scratch space that `data` frees on return.
  return std::string(out);
}

bool checkPassword(std::string_view password, const std::string& hash) {
  // Without this, "secret" followed by a NUL and more text would be compared as just "secret".
  if (password.find('\0') != std::string_view::npos) return false;
  if (!hash.starts_with("$2")) return false;  // only bcrypt hashes are ours
  auto data = newCryptData();
  const std::string phrase(password);
  // The stored hash doubles as the setting: its variant, cost and salt are reused, so hashes made
  // at another cost still match after bcryptCost_ changes.
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (cryptFailed(out)) return false;
  return str::constantTimeEqual(out, hash);
}

AuthService::AuthService(storage::AuthRepository& repo, std::chrono::nanoseconds maxAge,
                         int bcryptCost)
    : repo_(repo), maxAge_(maxAge), bcryptCost_(bcryptCost) {}

Status AuthService::CreateOrUpdateAdmin(const Context& ctx, const std::string& login,
                                        const std::string& password) {
  // Hashing comes first, so a refused password leaves the stored user untouched.
  auto hash = hashPassword(password, bcryptCost_);
  if (!hash) return fail(wrap(hash.error(), "hash password"));

  storage::User user;
  user.Login = login;
  user.PasswordHash = *hash;
  if (auto st = repo_.UpsertUser(ctx, user); !st) {
    return fail(wrap(st.error(), "write admin user"));
  }
  return {};
}

Result<std::string> AuthService::Login(const Context& ctx, const std::string& login,
                                       const std::string& password) {
  auto user = repo_.GetUserByLogin(ctx, login);
  if (!user) {
    if (user.error().is(ErrNotFound)) return failMsg("invalid credentials");
    return fail(wrap(user.error(), "get user by login"));
  }
  if (!checkPassword(password, user->PasswordHash)) return failMsg("invalid credentials");

  // random::hex draws from the system's secure source and aborts rather than fail, so
  // there is no "generate session id" failure to report.
  storage::Session session;
  session.ID = random::hex(kSessionIdBytes);
  session.UserID = user->ID;
  session.ExpiresAt = nowUtc() + maxAge_;
  if (auto st = repo_.CreateSession(ctx, session); !st) {
    return fail(wrap(st.error(), "create session"));
  }
  return session.ID;
}

Result<http::Principal> AuthService::ValidateSession(const Context& ctx,
                                                     const std::string& sessionId) {
  // The empty test must come first, since front() on an empty string is undefined.
  if (!sessionId.empty() && sessionId.front() == kGateSessionMark) {
    if (!gates_) return failMsg("invalid session");
    return gates_->Validate(ctx, sessionId);
  }
  // No time is compared here: any session the repository returns is accepted, so GetSession has to
  // leave out expired ones.
  auto session = repo_.GetSession(ctx, sessionId);
  if (!session) {
    if (session.error().is(ErrNotFound)) return failMsg("invalid session");
    return fail(wrap(session.error(), "get session"));
  }
  return http::Principal{.userId = session->UserID};
}

Result<storage::User> AuthService::GetUserByID(const Context& ctx, std::int64_t id) {
  auto user = repo_.GetUserByID(ctx, id);
  if (!user) {
    if (user.error().is(ErrNotFound)) return failMsg("user not found");
    return fail(wrap(user.error(), "get user by id"));
  }
  return user;
}

Status AuthService::Logout(const Context& ctx, const std::string& sessionId) {
  if (!sessionId.empty() && sessionId.front() == kGateSessionMark) {
    // Without a gate pass service such a session is unknown, and ending an unknown session
    // succeeds.
    if (!gates_) return {};
    if (auto st = gates_->Close(ctx, sessionId); !st) {
      return fail(wrap(st.error(), "delete gate session"));
    }
    return {};
  }
  if (auto st = repo_.DeleteSession(ctx, sessionId); !st) {
    return fail(wrap(st.error(), "delete session"));
  }
  return {};
}

}  // namespace evenko::service
