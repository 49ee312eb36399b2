/*
 * Issues short-lived codes for e-mail addresses and exchanges a right one for a token that leads
 * back to the address. The state lives in the repository row: creating a code fills it, checking a
 * code reads it by address and writes back either a failed attempt or the token, and the token
 * lookup reads it once more. Addresses are used here as given, so callers normalise them first or
 * the lookup misses the row.
 */
#include "service/verification_service.hpp"

#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"

namespace evenko::service {

std::string normalizeVerificationEmail(std::string_view email) {
  std::string out;
  for (char c : str::trimSpace(email)) {
    if (c != ' ') out += c;
  }
  return str::toLower(out);
}

namespace {

// A uniformly drawn number below 10^length, written with leading zeros.
std::string makeCode(int length) {
  // With length 6 the bound is 1000000, and a draw of 42 becomes "000042". Lengths up to 19 fit;
  // 10^20 would overflow 64 bits.
  std::uint64_t bound = 1;
  for (int i = 0; i < length; ++i) bound *= 10;
  return fmt::format("{:0{}d}", random::below(bound), length);
}

}  // namespace

Result<storage::EmailVerification> VerificationService::CreateVerificationCode(
    const Context& ctx, const std::string& email) {
  storage::EmailVerification v;
  v.Email = email;
  v.Code = makeCode(codeLength_);
  v.CreatedAt = nowUtc();
  v.ExpiredAt = v.CreatedAt + lifetime_;
  v.EmailStatus = "pending";
  if (auto st = repo_.CreateOrUpdateEmailVerification(ctx, v); !st) {
    return fail(wrap(st.error(), "create or update email verification"));
  }
  return v;
}

Result<std::string> VerificationService::VerifyCode(const Context& ctx, const std::string& email,
                                                    const std::string& code) {
  auto v = repo_.GetEmailVerification(ctx, email);
  if (!v) return fail(wrap(v.error(), "get email verification"));
  // Expiry and the attempt limit are tested before the code, so even the right code is refused
  // after five wrong ones.
  if (v->ExpiredAt < nowUtc()) return fail(ErrExpired);
  if (v->FailedAttempts >= kMaxFailedAttempts) return fail(ErrTooManyAttempts);
  if (!str::constantTimeEqual(code, v->Code)) {
    if (auto n = repo_.IncrementVerificationFailedAttempts(ctx, v->ID); !n) {
      return fail(wrap(n.error(), "count failed attempt"));
    }
    return fail(ErrValidation);
  }
  // ExpiredAt is left unchanged, so the token lapses at the moment the code would have.
  v->Token = random::hex(32);
  v->IsVerified = true;
  if (auto st = repo_.UpdateEmailVerification(ctx, *v); !st) {
    return fail(wrap(st.error(), "update email verification"));
  }
  return v->Token;
}

Result<std::string> VerificationService::GetEmailByToken(const Context& ctx,
                                                         const std::string& token) {
  auto v = repo_.GetEmailVerificationByToken(ctx, token);
  if (!v) return fail(wrap(v.error(), "get email verification by token"));
  if (v->ExpiredAt < nowUtc()) return fail(ErrExpired);
  if (!v->IsVerified) return fail(ErrValidation);
  return v->Email;
}

Result<std::vector<storage::EmailVerification>> VerificationService::GetNotSentVerifications(
    const Context& ctx) {
  return repo_.GetNotSentEmailVerifications(ctx);
}

}  // namespace evenko::service
