/*
 * Issues random secrets as gate passes, trades a secret for a session, and turns a session id into
 * the event scope of a request. Secrets and session ids reach the repository only as SHA-256
 * digests, so Open, Validate and Close hash what they are given before looking it up. The usual
 * path is Issue, then Open on the phone, then Validate on its requests until Close, revocation or
 * expiry.
 */
#include "service/gate_pass_service.hpp"

#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/timefmt.hpp"

namespace evenko::service {

namespace {

// In hexadecimal this is 64 characters, the length Open demands. Changing it would make Open
// refuse passes issued before.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kLabelMaxRunes = 100;
constexpr auto kLongestPass = std::chrono::hours(24 * 31);
// Last activity is a hint for the organiser: a write a minute per pass is plenty.
constexpr auto kSeenEvery = std::chrono::minutes(1);

}  // namespace

Result<IssuedGatePass> GatePassService::Issue(const Context& ctx, std::int64_t eventId,
                                              std::string label,
                                              std::optional<SysTime> expiresAt) {
  // Trimmed before it is measured, so outer spaces do not count. An empty label is accepted.
  label = std::string(str::trimSpace(label));
  // Counts characters, not bytes: 100 Cyrillic letters take 200 bytes in UTF-8 and still fit.
  if (str::runeCount(label) > kLabelMaxRunes) {
    return fail(withDetail(ErrValidation, "label is longer than {} characters", kLabelMaxRunes));
  }
  if (str::hasControlChar(label)) {
    return fail(withDetail(ErrValidation, "label contains a control character"));
  }
  const SysTime now = nowUtc();
  // The last second of the local day.
  const SysTime until =
      expiresAt ? *expiresAt : localDayBounds(now).second - std::chrono::seconds(1);
  // An expiry equal to the present moment counts as past, while one exactly 31 days (744 hours)
  // ahead is still accepted.
  if (until <= now) return fail(withDetail(ErrValidation, "expires_at is in the past"));
  if (until > now + kLongestPass) {
    return fail(withDetail(ErrValidation, "expires_at is more than 31 days ahead"));
  }
  auto event = repo_.GetEvent(ctx, eventId);
  if (!event) {
    if (event.error().is(ErrNotFound)) return fail(withDetail(ErrNotFound, "event not found"));
    return fail(wrap(event.error(), "get event"));
  }
  IssuedGatePass out;
  out.token = random::hex(kSecretBytes);
  out.pass.EventID = eventId;
  out.pass.EventName = event->Name;
  out.pass.Label = std::move(label);
  out.pass.ExpiresAt = until;
  // The digest travels as a separate argument, so the pass record never carries the secret, which
  // cannot be read back later.
  if (auto st = repo_.CreateGatePass(ctx, out.pass, digest::sha256Hex(out.token)); !st) {
    return fail(st.error());
  }
  return out;
}

Result<std::vector<storage::GatePass>> GatePassService::List(const Context& ctx,
                                                             std::int64_t eventId) {
  return repo_.ListGatePasses(ctx, eventId);
}

Result<storage::GatePass> GatePassService::Get(const Context& ctx, std::int64_t id) {
  auto pass = repo_.GetGatePass(ctx, id);
  // Only a missing pass gets its own wording; other failures go out unchanged.
  if (!pass && pass.error().is(ErrNotFound)) {
    return fail(withDetail(ErrNotFound, "gate pass not found"));
  }
  return pass;
}

Status GatePassService::Revoke(const Context& ctx, std::int64_t id) {
  auto found = repo_.RevokeGatePass(ctx, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(withDetail(ErrNotFound, "gate pass not found"));
  return {};
}

Result<std::pair<std::string, storage::GatePass>> GatePassService::Open(const Context& ctx,
                                                                        const std::string& token) {
  // One answer for a wrong length and for a secret the repository does not accept, so a caller
  // cannot tell the cases apart.
  const Error gone = withDetail(ErrNotFound, "gate pass not found or no longer valid");
  // Secrets are 64 hexadecimal characters: anything else is not looked up at all.
  if (token.size() != 2 * kSecretBytes) return fail(gone);
  // The mark is part of the id and of its digest: the phone must send back all 65 characters.
  const std::string sessionId = kGateSessionMark + random::hex(kSecretBytes);
  // The session's digest comes first and the pass's second. Both are strings, so swapping them
  // would still compile.
  auto passId =
      repo_.CreateGateSession(ctx, digest::sha256Hex(sessionId), digest::sha256Hex(token));
  if (!passId) {
    if (passId.error().is(ErrNotFound)) return fail(gone);
    return fail(passId.error());
  }
  (void)repo_.TouchGatePass(ctx, *passId);  // a hint only, as in Validate
  auto pass = repo_.GetGatePass(ctx, *passId);
  if (!pass) return fail(wrap(pass.error(), "get gate pass"));
  return std::pair{sessionId, std::move(*pass)};
}

Result<http::Principal> GatePassService::Validate(const Context& ctx,
                                                  const std::string& sessionId) {
  auto scope = repo_.GetGateSession(ctx, digest::sha256Hex(sessionId));
  if (!scope) {
    // Kept apart from storage failures, so that a database fault is not reported as an invalid
    // session.
    if (scope.error().is(ErrNotFound)) return failMsg("invalid session");
    return fail(wrap(scope.error(), "get gate session"));
  }
  // A pass never seen is noted at once. After that, 59 seconds since the last note writes nothing
  // and 60 seconds writes again.
  if (!scope->LastSeenAt || nowUtc() - *scope->LastSeenAt >= kSeenEvery) {
    // Only a hint: a failure to note it does not refuse the request.
    (void)repo_.TouchGatePass(ctx, scope->PassID);
  }
  return http::Principal{.gatePassId = scope->PassID, .gateEventId = scope->EventID};
}

Status GatePassService::Close(const Context& ctx, const std::string& sessionId) {
  // Ends this one session; the pass is not touched and can be opened again while it is valid.
  return repo_.DeleteGateSession(ctx, digest::sha256Hex(sessionId));
}

}  // namespace evenko::service
