// E-mail verification: requesting a code and trading the right code for a token.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/json.hpp"
#include "core/mail_address.hpp"
#include "http/respond.hpp"
#include "service/verification_service.hpp"

namespace evenko::api {

namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxAddressLength = 254;

struct VerificationForm {
  std::string email;
  std::string code;
};

// {"email": "...", "code": "..."}; a JSON null reads as an empty form.
Result<VerificationForm> decodeVerificationForm(std::string_view body) {
  auto value = json::decode(body);
  if (!value) return fail(value.error());
  VerificationForm f;
  if (value->is_null()) return f;
  auto obj = json::decodeObject(body);
  if (!obj) return fail(obj.error());
  auto email = json::getText(*obj, "email");
  if (!email) return fail(email.error());
  auto code = json::getString(*obj, "code");
  if (!code) return fail(code.error());
  f.email = std::move(*email);
  f.code = std::move(*code);
  return f;
}

}  // namespace

void Handler::RequestEmailVerification(Request& req, Response& res) const {
  if (!services_.verification) return notImplemented(res);
  auto form = decodeVerificationForm(req.body());
  if (!form) return http::sendError(res, form.error());
  if (form->email.empty()) return http::sendError(res, Error::of(ErrValidation));
  auto email = service::normalizeVerificationEmail(form->email);
  // Checked before anything is stored or mailed: an address of a mailbox, no longer than
  // one can be (254 characters).
  if (email.size() > kMaxAddressLength || !mail::parseAddress(email)) {
    return http::sendError(res, withDetail(ErrValidation, "invalid email address"));
  }
  // Each request mails the address and starts its attempts afresh: one a minute and ten
  // an hour per address keep the code from being guessed by asking again and again.
  auto& perMinute = guards_->verificationsPerInterval;
  auto& perHour = guards_->verificationsPerHour;
  // Each limit checked and counted in one step, so requests at the same moment cannot all
  // pass before any is counted.
  const auto& ctx = req.ctx();
  auto wait = perHour.take(ctx, email);
  if (!wait) return http::sendError(res, wait.error());
  if (!*wait) {
    wait = perMinute.take(ctx, email);
    if (!wait || *wait) perHour.giveBack(ctx, email);
    if (!wait) return http::sendError(res, wait.error());
  }
  if (*wait) return http::sendTooMany(res, "too many verification requests", **wait);
  auto v = services_.verification->CreateVerificationCode(req.ctx(), email);
  if (!v) return http::sendError(res, v.error());
  http::sendJSON(res, 201,
                 bj::object{{"message", "Verification code sent to your email"}, {"email", email}});
}

void Handler::VerifyEmail(Request& req, Response& res) const {
  if (!services_.verification) return notImplemented(res);
  auto form = decodeVerificationForm(req.body());
  if (!form) return http::sendError(res, form.error());
  auto token = services_.verification->VerifyCode(
      req.ctx(), service::normalizeVerificationEmail(form->email), form->code);
  if (!token) return http::sendError(res, token.error());
  http::sendJSON(res, 200,
                 bj::object{{"message", "email verified successfully"},
                            {"verification_token", *token}});
}

}  // namespace evenko::api
