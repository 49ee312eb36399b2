/*
 * Sends plain HTTP page requests to the HTTPS port and tells whether a peer is this machine. The
 * redirect is built from the request's Host header, whose port is replaced; a request that does
 * not qualify goes on down the chain.
 */
#include <boost/asio/ip/address.hpp>

#include "http/middlewares.hpp"
#include "http/respond.hpp"

namespace evenko::http {

namespace {

// The host of a Host header ("box:8080" → "box", "[fe80::1]:80" → "[fe80::1]"); empty
// when the header holds anything a URL's host may not.
std::string_view hostWithoutPort(std::string_view host) {
  const bool fits = std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!fits) return {};
  // The colons inside a bracketed IPv6 address are not port separators, so the cut is made at the
  // bracket.
  if (host.starts_with('[')) {
    auto end = host.find(']');
    return end == std::string_view::npos ? std::string_view{} : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

bool fromLoopback(const Request& req) {
  std::string_view peer = req.remoteAddr();
  if (peer.starts_with('[')) {
    peer = peer.substr(1, peer.find(']') - 1);
  } else {
    peer = peer.substr(0, peer.rfind(':'));
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(peer, ec);
  return !ec && addr.is_loopback();
}

Middleware httpsRedirect(int httpsPort) {
  return [httpsPort](Request& req, Response& res, Next next) {
    const bool page = (req.method() == "GET" || req.method() == "HEAD") &&
                      !req.path().starts_with("/api/") && req.path() != "/api";
    if (httpsPort <= 0 || req.secure() || !page || fromLoopback(req)) return next(req, res);
    const std::string_view host = hostWithoutPort(req.header("Host"));
    // Without a usable host no Location can be built, so the page is served plain.
    if (host.empty()) return next(req, res);
    res.setHeader("Location", fmt::format("https://{}:{}{}", host, httpsPort, req.target()));
    sendText(res, 308, "308 Permanent Redirect");
  };
}

}  // namespace evenko::http
