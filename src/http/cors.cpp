#include "core/strings.hpp"
#include "http/middlewares.hpp"

namespace evenko::http {

namespace {

// The request's own origin: this server under either scheme, since TLS may end at a proxy
// in front of it.
bool isOwnOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
        str::equalFoldAscii(origin.substr(scheme.size()), host)) {
      return true;
    }
  }
  return false;
}

bool isAllowed(const CorsSettings& s, std::string_view origin, std::string_view host) {
  if (isOwnOrigin(origin, host)) return true;
  return std::any_of(s.allowedOrigins.begin(), s.allowedOrigins.end(),
                     [&](const std::string& o) { return str::equalFoldAscii(o, origin); });
}

}  // namespace

Middleware CORSMiddleware(CorsSettings settings) {
  return [s = std::move(settings)](Request& req, Response& res, Next next) {
    std::string_view origin = req.header("Origin");
    bool credentialed = false;
    if (origin.empty()) {
      res.setHeader("Access-Control-Allow-Origin", "*");
    } else {
      res.addHeader("Vary", "Origin");
      if (isAllowed(s, origin, req.header("Host"))) {
        res.setHeader("Access-Control-Allow-Origin", origin);
        res.setHeader("Access-Control-Allow-Credentials", "true");
        credentialed = true;
      }
    }
    // Browsers do not read "*" as a wildcard on credentialed requests, so a granted
    // preflight gets the method and headers it asked for named back.
    std::string_view askedMethod = req.header("Access-Control-Request-Method");
    std::string_view askedHeaders = req.header("Access-Control-Request-Headers");
    res.setHeader("Access-Control-Allow-Methods",
                  credentialed && !askedMethod.empty() ? askedMethod : "*");
    res.setHeader("Access-Control-Allow-Headers",
                  credentialed && !askedHeaders.empty() ? askedHeaders : "*");
    if (req.method() == "OPTIONS") {
      res.setStatus(204);
      return;
    }
    next(req, res);
  };
}

}  // namespace evenko::http
