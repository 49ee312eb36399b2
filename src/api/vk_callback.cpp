#include "api/handler.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "http/middlewares.hpp"
#include "http/respond.hpp"
#include "log/log.hpp"

namespace evenko::api {

namespace {

// VK puts the server's secret into every notification as the member "secret".
bool carriesSecret(std::string_view body, std::string_view secret) {
  auto obj = json::decodeObject(body);
  if (!obj) return false;
  auto got = json::getString(*obj, "secret");
  return got && str::constantTimeEqual(*got, secret);
}

}  // namespace

// Notifications of the social network VK: logged and answered with the confirmation
// string. With a secret configured, notifications without it are refused unlogged.
void Handler::VkCallback(Request& req, Response& res) const {
  if (!settings_.vkSecret.empty() && !carriesSecret(req.body(), settings_.vkSecret)) {
    return http::sendError(res, Error::of(ErrForbidden));
  }
  log::info(req.ctx(), "VK callback received",
            {{"body", boost::json::string(req.body())},
             {"headers", http::headersForLog(req.headers(), {"Authorization", "Cookie"})}});
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setStatus(200);
  res.setBody(settings_.vkConfirmation);
}

}  // namespace evenko::api
