// Accounts and sessions: login, logout, the signed-in user, and the gate passes that sign
// in the phones at the entrance.

#include <chrono>

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "log/log.hpp"
#include "core/timefmt.hpp"
#include "service/auth_service.hpp"
#include "service/gate_pass_service.hpp"
#include "storage/records.hpp"

namespace evenko::api {

namespace bj = boost::json;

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
  // Counted as failed before the password is checked, given back when it was right: of
  // many attempts at once, no more than the limit reach bcrypt.
  auto wait = guards_->failedLogins.take(req.ctx(), from);
  if (!wait) return http::sendError(res, wait.error());
  if (*wait) return http::sendTooMany(res, "too many login attempts", **wait);
  auto creds = decodeCredentials(req.body());
  if (!creds) {
    guards_->failedLogins.giveBack(req.ctx(), from);
    return http::sendError(res, wrap(creds.error(), "invalid request body"));
  }
  auto sessionId = services_.auth->Login(req.ctx(), creds->login, creds->password);
  if (!sessionId) return http::sendError(res, join(Error::of(ErrUnauthorized), sessionId.error()));
  guards_->failedLogins.giveBack(req.ctx(), from);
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
  auto who = http::principalFrom(req.ctx());
  if (!who) return http::sendError(res, withDetail(ErrUnauthorized, "missing user id in context"));
  if (who->gate()) {
    // A phone at the entrance: what its pass opens, instead of an account.
    if (!services_.gatePasses) return notImplemented(res);
    auto pass = services_.gatePasses->Get(req.ctx(), who->gatePassId);
    if (!pass) return http::sendError(res, join(Error::of(ErrUnauthorized), pass.error()));
    return http::sendJSON(res, 200,
                          bj::object{{"id", 0}, {"login", ""}, {"gate", storage::toJson(*pass)}});
  }
  auto user = services_.auth->GetUserByID(req.ctx(), who->userId);
  if (!user) return http::sendError(res, join(Error::of(ErrUnauthorized), user.error()));
  http::sendJSON(res, 200, storage::toJson(*user));
}

// POST /api/gate-passes {"event_id", "label", "expires_at"?}: the secret is in this answer
// only.
void Handler::CreateGatePass(Request& req, Response& res) const {
  if (!services_.gatePasses) return notImplemented(res);
  auto obj = json::decodeObject(req.body());
  if (!obj) return http::sendError(res, wrap(obj.error(), "invalid request body"));
  auto eventId = json::getInt(*obj, "event_id");
  if (!eventId) return http::sendError(res, eventId.error());
  if (*eventId <= 0) return http::sendError(res, withDetail(ErrValidation, "event_id is required"));
  auto label = json::getString(*obj, "label");
  if (!label) return http::sendError(res, label.error());
  auto until = json::getString(*obj, "expires_at");
  if (!until) return http::sendError(res, until.error());
  std::optional<SysTime> expiresAt;
  if (!until->empty()) {
    auto t = parseRFC3339(*until);
    if (!t) return http::sendError(res, withDetail(ErrValidation, "invalid expires_at (RFC 3339 expected)"));
    expiresAt = *t;
  }
  auto issued = services_.gatePasses->Issue(req.ctx(), *eventId, std::move(*label), expiresAt);
  if (!issued) return http::sendError(res, issued.error());
  bj::value body = storage::toJson(issued->pass);
  body.as_object()["token"] = issued->token;
  http::sendJSON(res, 201, body);
}

// GET /api/gate-passes[?event_id=]: the passes in force, with their last activity.
void Handler::ListGatePasses(Request& req, Response& res) const {
  if (!services_.gatePasses) return notImplemented(res);
  std::int64_t eventId = 0;
  if (auto v = req.query("event_id"); !v.empty()) {
    auto id = parseInt64(v);
    if (!id || *id <= 0) return http::sendError(res, withDetail(ErrValidation, "invalid event_id"));
    eventId = *id;
  }
  auto passes = services_.gatePasses->List(req.ctx(), eventId);
  if (!passes) return http::sendError(res, passes.error());
  bj::array out;
  out.reserve(passes->size());
  for (const auto& p : *passes) out.push_back(storage::toJson(p));
  http::sendJSON(res, 200, out);
}

// DELETE /api/gate-passes/{id}: the phones signed in with it are signed out at once.
void Handler::RevokeGatePass(Request& req, Response& res) const {
  if (!services_.gatePasses) return notImplemented(res);
  auto id = parseCarIDParam(req, "id");
  if (!id) return http::sendError(res, id.error());
  if (auto st = services_.gatePasses->Revoke(req.ctx(), *id); !st) {
    return http::sendError(res, st.error());
  }
  message(res, "gate pass revoked");
}

// POST /api/gate-passes/open {"token"}: signs this browser in with the pass. Unknown
// secrets count against the client like failed logins.
void Handler::OpenGatePass(Request& req, Response& res) const {
  if (!services_.gatePasses) return notImplemented(res);
  const std::string from = client(req);
  auto wait = guards_->failedLogins.take(req.ctx(), from);
  if (!wait) return http::sendError(res, wait.error());
  if (*wait) return http::sendTooMany(res, "too many login attempts", **wait);
  auto obj = json::decodeObject(req.body());
  auto token = obj ? json::getString(*obj, "token") : Result<std::string>(fail(obj.error()));
  if (!token) {
    guards_->failedLogins.giveBack(req.ctx(), from);
    return http::sendError(res, wrap(token.error(), "invalid request body"));
  }
  auto opened = services_.gatePasses->Open(req.ctx(), *token);
  if (!opened) {
    if (!opened.error().is(ErrNotFound)) guards_->failedLogins.giveBack(req.ctx(), from);
    return http::sendError(res, opened.error());
  }
  guards_->failedLogins.giveBack(req.ctx(), from);
  http::SessionCookieSettings cookie = settings_.session;
  // The session lasts as long as the pass, whatever the organisers' sessions last.
  cookie.maxAge = std::max<std::chrono::nanoseconds>(opened->second.ExpiresAt - nowUtc(),
                                                     std::chrono::seconds(1));
  http::setCookie(res, sessionCookie(opened->first, cookie));
  http::sendJSON(res, 200, bj::object{{"gate", storage::toJson(opened->second)}});
}

}  // namespace evenko::api
