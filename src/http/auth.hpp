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

// Who a live session acts for: the organiser (userId), or a phone at the entrance signed
// in with a gate pass, which may act for that pass's event only.
struct Principal {
  std::int64_t userId = 0;
  std::int64_t gatePassId = 0;  // non-zero for a gate session
  std::int64_t gateEventId = 0;
  bool gate() const { return gatePassId != 0; }
};

// What the session check asks of the authentication service. Thread-safe.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Whom a live session acts for; an error (e.g. "invalid session") otherwise.
  virtual Result<Principal> ValidateSession(const Context& ctx, const std::string& sessionId) = 0;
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
// principal goes into the request context. A gate session is let through only where
// `admitGate` says so, and is answered 403 "forbidden: a gate pass opens the entrance
// only" elsewhere. `auth` must outlive the middleware; when it is null every session is
// rejected.
Middleware sessionAuthMiddleware(Authenticator* auth, SessionCookieSettings settings,
                                 bool admitGate = false);

// Compares the X-Sync-Token header with `token` in constant time. Missing or empty: 401
// "unauthorized: missing sync token"; different: 401 "unauthorized: invalid sync token".
Middleware syncTokenAuthMiddleware(std::string token);
// The same test on a request head, for RouteOptions::admit: a request the middleware
// will refuse has its body left unread.
std::function<bool(const HeaderFn&)> syncTokenAdmits(std::string token);

// The principal the session check put into the context; nullopt outside session routes.
std::optional<Principal> principalFrom(const Context& ctx);
Context withPrincipal(const Context& ctx, const Principal& p);
// The organiser's user id; nullopt outside session routes and for a gate session.
std::optional<std::int64_t> userIdFrom(const Context& ctx);
// False when the request's gate session acts for another event than eventId (an
// organiser's session, or none, may act for any).
bool mayActFor(const Context& ctx, std::int64_t eventId);

// Set-Cookie deleting "session_id": empty value, Path "/", Max-Age=0, HttpOnly,
// SameSite=Lax, Secure and Domain as configured (maxAge and httpOnly have no effect).
void clearSessionCookie(Response& res, const SessionCookieSettings& settings);

}  // namespace evenko::http
