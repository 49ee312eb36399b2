// What a phone needs to reach the box over HTTPS: the local authority to install and the
// addresses to open.

#include "api/handler.hpp"
#include "http/respond.hpp"
#include "tls/host_identity.hpp"
#include "tls/server_certificate.hpp"

namespace evenko::api {

namespace {

bool isIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

// IPv4 addresses first (what a phone on the venue Wi-Fi is most likely to reach), then the
// mDNS names, then IPv6.
boost::json::array httpsUrls(const tls::HostIdentity& host, int port) {
  boost::json::array urls;
  const auto addresses = tls::reachableAddresses(host);
  for (const auto& a : addresses) {
    if (!isIpv6(a)) urls.emplace_back(fmt::format("https://{}:{}", a, port));
  }
  for (const auto& n : host.dnsNames) {
    if (n.ends_with(".local")) urls.emplace_back(fmt::format("https://{}:{}", n, port));
  }
  for (const auto& a : addresses) {
    if (isIpv6(a)) urls.emplace_back(fmt::format("https://[{}]:{}", a, port));
  }
  return urls;
}

}  // namespace

// GET /api/tls/ca.crt (public): the box's local authority, for a phone to install and
// trust. 404 when HTTPS is off or its certificate was given in files.
void Handler::GetTlsAuthority(Request&, Response& res) const {
  auto state = services_.certificate ? services_.certificate->current() : nullptr;
  if (!state || !state->authority) {
    return http::sendError(res, withDetail(ErrNotFound, "no local certificate authority"));
  }
  res.setHeader("Content-Type", "application/x-x509-ca-cert");
  res.setHeader("Content-Disposition", "attachment; filename=\"evenko-ca.crt\"");
  res.setHeader("Cache-Control", "no-cache");
  res.setStatus(200);
  res.setBody(state->authorityDer);
}

// GET /api/tls (organiser's session): where the box answers over HTTPS and the
// fingerprint to compare when trusting it.
void Handler::GetTlsInfo(Request&, Response& res) const {
  auto state = services_.certificate ? services_.certificate->current() : nullptr;
  const int port = state ? settings_.httpsPort : 0;
  boost::json::object out;
  out["https_port"] = port;
  out["urls"] = state ? httpsUrls(state->host, port) : boost::json::array();
  out["fingerprint"] = state ? state->fingerprint : "";
  out["authority"] = state && state->authority;
  http::sendJSON(res, 200, out);
}

}  // namespace evenko::api
