// The live screens' WebSocket endpoint.

#include "api/handler.hpp"
#include "api/params.hpp"
#include "core/strings.hpp"
#include "http/respond.hpp"
#include "ws/hub.hpp"

namespace evenko::api {

namespace {

// A page of this server, under either scheme (TLS may end at a proxy in front of it), or
// one of the configured origins. Browsers always send Origin on a WebSocket handshake, so
// a page of another site cannot ride on the organiser's session cookie.
bool originAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
  if (!host.empty()) {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
          str::equalFoldAscii(origin.substr(scheme.size()), host)) {
        return true;
      }
    }
  }
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& o) { return str::equalFoldAscii(o, origin); });
}

}  // namespace

// GET /api/ws (organiser's session): the screen's connection joins the live updates hub.
// The messages carry visitors' names and addresses, so a handshake from a foreign page is
// refused before the upgrade.
void Handler::HandleWebSocket(Request& req, Response& res) const {
  if (!services_.hub) return notImplemented(res);
  const std::string_view origin = req.header("Origin");
  if (!origin.empty() && !originAllowed(origin, req.header("Host"), settings_.corsAllowedOrigins)) {
    return http::sendError(res, Error::of(ErrForbidden));
  }
  ws::ServeWS(*services_.hub, res);
}

}  // namespace evenko::api
