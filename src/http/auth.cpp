/*
 * Decides whether a request goes on to its handler, by session cookie or by sync token. The
 * session middleware checks the cookie with the Authenticator and stores the resulting principal
 * in the request context, from which the lookup functions read it later in the same request. A
 * refused request gets an error response and next is not called.
 */
#include "http/auth.hpp"

#include "core/strings.hpp"
#include "http/cookies.hpp"
#include "http/respond.hpp"

namespace evenko::http {

namespace {

// The private key of the user id in a request context, compared by address.
struct ContextKey {
  std::string_view name;
};
// Its address is the key; the name plays no part in the lookup.
constexpr ContextKey kPrincipalKey{"principal"};

}  // namespace

std::optional<Principal> principalFrom(const Context& ctx) {
  const std::any* v = ctx.value(&kPrincipalKey);
  if (!v) return std::nullopt;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing.
  const auto* p = std::any_cast<Principal>(v);
  return p ? std::optional(*p) : std::nullopt;
}

Context withPrincipal(const Context& ctx, const Principal& p) {
  return ctx.with_value(&kPrincipalKey, p);
}

// A gate pass counts as no user here, so callers needing one must handle nullopt.
std::optional<std::int64_t> userIdFrom(const Context& ctx) {
  auto p = principalFrom(ctx);
  if (!p || p->gate()) return std::nullopt;
  return p->userId;
}

// Limits gate passes only, to their own event. Without a principal the answer is true, so this
// does not tell whether anyone is signed in.
bool mayActFor(const Context& ctx, std::int64_t eventId) {
  auto p = principalFrom(ctx);
  return !p || !p->gate() || p->gateEventId == eventId;
}

void clearSessionCookie(Response& res, const SessionCookieSettings& settings) {
  setCookie(res, Cookie{.name = std::string(kSessionCookie),
                        .value = "",
                        .path = "/",
                        .domain = settings.domain,
                        .maxAge = 0,
                        .secure = settings.secure,
                        .httpOnly = true,
                        .sameSite = SameSite::Lax});
}

// auth is kept as a bare pointer and must outlive the middleware; when null, every session is
// refused.
Middleware sessionAuthMiddleware(Authenticator* auth, SessionCookieSettings settings,
                                 bool admitGate) {
  return [auth, settings = std::move(settings), admitGate](Request& req, Response& res,
                                                           Next next) {
    auto sessionId = req.cookie(kSessionCookie);
    if (!sessionId) return sendError(res, withDetail(ErrUnauthorized, "missing session cookie"));
    Result<Principal> who =
        auth ? auth->ValidateSession(req.ctx(), *sessionId) : failMsg("invalid session");
    if (!who) {
      // An unreachable database says nothing about the session, so the cookie stays and the client
      // can retry with it.
      if (who.error().is(ErrDatabaseUnavailable)) return sendError(res, who.error());
      clearSessionCookie(res, settings);
      return sendError(res, join(Error::of(ErrUnauthorized), who.error()));
    }
    if (who->gate() && !admitGate) {
      return sendError(res, withDetail(ErrForbidden, "a gate pass opens the entrance only"));
    }
    // Has to happen before next, as handlers read the principal from this context.
    req.ctx() = withPrincipal(req.ctx(), *who);
    next(req, res);
  };
}

std::function<bool(const HeaderFn&)> syncTokenAdmits(std::string token) {
  return [token = std::move(token)](const HeaderFn& header) {
    // Two empty strings compare equal, so the emptiness test keeps an empty configured token from
    // admitting requests without the header.
    std::string_view got = header("X-Sync-Token");
    return !got.empty() && str::constantTimeEqual(got, token);
  };
}

Middleware syncTokenAuthMiddleware(std::string token) {
  return [token = std::move(token)](Request& req, Response& res, Next next) {
    std::string_view got = req.header("X-Sync-Token");
    if (got.empty()) return sendError(res, withDetail(ErrUnauthorized, "missing sync token"));
    if (!str::constantTimeEqual(got, token)) {
      return sendError(res, withDetail(ErrUnauthorized, "invalid sync token"));
    }
    next(req, res);
  };
}

}  // namespace evenko::http
