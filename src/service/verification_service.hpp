#pragma once
// E-mail verification: a six-digit code is stored for an address and mailed by the mail
// job; the right code earns a token that registration accepts in place of the address.
// One row per address; a new request replaces the code, the token and the count of wrong
// codes. After kMaxFailedAttempts wrong codes the row refuses further checks ("too many
// attempts") until a new code is requested, so a code cannot be guessed in its hour.
//
// The service holds no mutable state and is shared by all request and job threads.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"
#include "storage/repo.hpp"

namespace evenko::service {

inline constexpr int kVerificationCodeLength = 6;
inline constexpr std::chrono::hours kVerificationLifetime{1};
inline constexpr std::int64_t kMaxFailedAttempts = 5;

// Lower case, without surrounding white space and without any space character inside.
std::string normalizeVerificationEmail(std::string_view email);

class VerificationService {
 public:
  // `repo` must outlive the service.
  VerificationService(storage::VerificationRepository& repo,
                      int codeLength = kVerificationCodeLength,
                      std::chrono::nanoseconds lifetime = kVerificationLifetime)
      : repo_(repo), codeLength_(codeLength), lifetime_(lifetime) {}

  // Stores a new code for the (already normalised) address, its mail queued.
  Result<storage::EmailVerification> CreateVerificationCode(const Context& ctx,
                                                            const std::string& email);
  // A new token for the right code; the code is compared exactly as given.
  Result<std::string> VerifyCode(const Context& ctx, const std::string& email,
                                 const std::string& code);
  // The verified address a token was issued for.
  Result<std::string> GetEmailByToken(const Context& ctx, const std::string& token);
  Result<std::vector<storage::EmailVerification>> GetNotSentVerifications(const Context& ctx);

  storage::VerificationRepository& repo() { return repo_; }

 private:
  storage::VerificationRepository& repo_;
  const int codeLength_;
  const std::chrono::nanoseconds lifetime_;
};

}  // namespace evenko::service
