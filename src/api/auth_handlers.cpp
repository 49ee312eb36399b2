// Accounts and sessions: login, logout and the signed-in user.

#include <chrono>

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "log/log.hpp"
#include "service/auth_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace {

constexpr std::int64_t kDefaultCookieMaxAge = 86400;  // one day, when the setting is under 1 s

struct Credentials {
  std::string login;
  std::string password;
};

// {"login": "...", "password": "..."}; other members are ignored and a JSON null reads
// as an empty object.
Result<Credentials> decodeCredentials(std::string_view body) {
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return Credentials{};
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  Credentials c;
  auto login = json::getString(*obj, "login");
  if (!login) return fail(login.error());
  auto password = json::getString(*obj, "password");
  if (!password) return fail(password.error());
  c.login = std::move(*login);
  c.password = std::move(*password);
  return c;
}

// The cookie a successful login sets. HttpOnly always: the web app never reads the
// session id, whatever the configuration says.
http::Cookie sessionCookie(const std::string& sessionId, const http::SessionCookieSettings& s) {
  std::int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(s.maxAge).count();
  if (maxAge == 0) maxAge = kDefaultCookieMaxAge;
  return http::Cookie{.name = std::string(http::kSessionCookie),
                      .value = sessionId,
                      .path = "/",
                      .domain = s.domain,
                      .maxAge = maxAge,
                      .secure = s.secure,
                      .httpOnly = true,
                      .sameSite = http::SameSite::Lax};
}

void message(Response& res, std::string_view text) {
  http::sendJSON(res, 200, boost::json::object{{"message", text}});
}

}  // namespace

void Handler::Login(Request& req, Response& res) const {
  if (!services_.auth) return notImplemented(res);
  // A client past its failed attempts waits out the minute, right password or not: each
  // attempt costs a bcrypt hash, and one password guards every organiser route.
  const std::string from = client(req);
  if (auto wait = guards_->failedLogins.refused(from)) {
    return http::sendTooMany(res, "too many login attempts", *wait);
  }
  auto creds = decodeCredentials(req.body());
  if (!creds) return http::sendError(res, wrap(creds.error(), "invalid request body"));
  auto sessionId = services_.auth->Login(req.ctx(), creds->login, creds->password);
  if (!sessionId) {
    guards_->failedLogins.count(from);
    return http::sendError(res, join(Error::of(ErrUnauthorized), sessionId.error()));
  }
  http::setCookie(res, sessionCookie(*sessionId, settings_.session));
  message(res, "logged in successfully");
}

// Never fails towards the client: a session that cannot be deleted is logged, and the
// browser's cookie is cleared all the same.
void Handler::Logout(Request& req, Response& res) const {
  if (!services_.auth) return notImplemented(res);
  auto sessionId = req.cookie(http::kSessionCookie);
  if (!sessionId) return message(res, "logged out");
  if (auto st = services_.auth->Logout(req.ctx(), *sessionId); !st) {
    log::warn(req.ctx(), "logout error", {{"error", log::errValue(st.error())}});
  }
  http::clearSessionCookie(res, settings_.session);
  message(res, "logged out successfully");
}

void Handler::GetMe(Request& req, Response& res) const {
  if (!services_.auth) return notImplemented(res);
  auto userId = http::userIdFrom(req.ctx());
  if (!userId)
    return http::sendError(res, withDetail(ErrUnauthorized, "missing user id in context"));
  auto user = services_.auth->GetUserByID(req.ctx(), *userId);
  if (!user) return http::sendError(res, join(Error::of(ErrUnauthorized), user.error()));
  http::sendJSON(res, 200, storage::toJson(*user));
}

}  // namespace evenko::api
