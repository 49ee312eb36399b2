/*
 * Turns query and path text into integers and sends two fixed refusals for the handlers.
 * parseCarIDParam builds on parseInt64 but replaces its message with one that names the parameter.
 */
#include "api/params.hpp"

#include <charconv>

#include "http/respond.hpp"

namespace evenko::api {

Result<std::int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a minus but no plus, so a leading plus is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Without the sign test "+-5" would pass as -5. An end short of the text catches "12x". Syntax
  // is checked before range, so an overlong number with trailing letters is a syntax error.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+') ||
      ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return failMsg(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return failMsg(fmt::format("parsing \"{}\": value out of range", text));
  }
  return v;
}

Result<std::int64_t> parseCarIDParam(const http::Request& req, std::string_view name) {
  auto id = parseInt64(req.param(name));
  if (!id || *id <= 0) return fail(withDetail(ErrValidation, "invalid {}", name));
  return *id;
}

void notImplemented(http::Response& res) {
  http::sendJSON(res, 501, boost::json::object{{"error", "not implemented"}});
}

void refuseOtherEvent(http::Response& res) {
  http::sendError(res, withDetail(ErrForbidden, "this gate pass is for another event"));
}

}  // namespace evenko::api
