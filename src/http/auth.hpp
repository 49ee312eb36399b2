#pragma once
// Guards of route groups: the organisers' session check and the instance-to-instance
// sync token check, and the session cookie helpers they share with the auth handlers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/handler.hpp"

namespace evenko::http {

// What the session check asks of the authentication service. Thread-safe.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The user id of a live session; an error (e.g. "invalid session") otherwise.
  virtual Result<std::int64_t> ValidateSession(const Context& ctx,
                                               const std::string& sessionId) = 0;
};

// The session section of the settings, used for building cookies.
struct SessionCookieSettings {
  std::chrono::nanoseconds maxAge{0};
  bool secure = false;
  bool httpOnly = false;
  std::string domain;
};

inline constexpr std::string_view kSessionCookie = "session_id";

// Reads the "session_id" cookie and validates it. Missing: 401 "unauthorized: missing
// session cookie". Rejected: clears the cookie, 401 "unauthorized: <cause>". Accepted: the
// user id goes into the request context. `auth` must outlive the middleware; when it is
// null every session is rejected.
Middleware sessionAuthMiddleware(Authenticator* auth, SessionCookieSettings settings);

// Compares the X-Sync-Token header with `token` in constant time. Missing or empty: 401
// "unauthorized: missing sync token"; different: 401 "unauthorized: invalid sync token".
Middleware syncTokenAuthMiddleware(std::string token);
// The same test on a request head, for RouteOptions::admit: a request the middleware
// will refuse has its body left unread.
std::function<bool(const HeaderFn&)> syncTokenAdmits(std::string token);

// The user id the session check put into the context; nullopt outside session routes.
std::optional<std::int64_t> userIdFrom(const Context& ctx);
Context withUserId(const Context& ctx, std::int64_t userId);

// Set-Cookie deleting "session_id": empty value, Path "/", Max-Age=0, HttpOnly,
// SameSite=Lax, Secure and Domain as configured (maxAge and httpOnly have no effect).
void clearSessionCookie(Response& res, const SessionCookieSettings& settings);

}  // namespace evenko::http
