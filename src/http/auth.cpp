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
constexpr ContextKey kUserIdKey{"user_id"};

}  // namespace

std::optional<std::int64_t> userIdFrom(const Context& ctx) {
  const std::any* v = ctx.value(&kUserIdKey);
  if (!v) return std::nullopt;
  const auto* id = std::any_cast<std::int64_t>(v);
  return id ? std::optional(*id) : std::nullopt;
}

Context withUserId(const Context& ctx, std::int64_t userId) {
  return ctx.with_value(&kUserIdKey, userId);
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

Middleware sessionAuthMiddleware(Authenticator* auth, SessionCookieSettings settings) {
  return [auth, settings = std::move(settings)](Request& req, Response& res, Next next) {
    auto sessionId = req.cookie(kSessionCookie);
    if (!sessionId) return sendError(res, withDetail(ErrUnauthorized, "missing session cookie"));
    Result<std::int64_t> userId =
        auth ? auth->ValidateSession(req.ctx(), *sessionId) : failMsg("invalid session");
    if (!userId) {
      clearSessionCookie(res, settings);
      return sendError(res, join(Error::of(ErrUnauthorized), userId.error()));
    }
    req.ctx() = withUserId(req.ctx(), *userId);
    next(req, res);
  };
}

std::function<bool(const HeaderFn&)> syncTokenAdmits(std::string token) {
  return [token = std::move(token)](const HeaderFn& header) {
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
