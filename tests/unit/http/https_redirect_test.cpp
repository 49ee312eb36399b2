// Which requests the HTTPS redirect moves, decided from the method, path, scheme, peer and
// Host header.

#include <gtest/gtest.h>

#include "http/middlewares.hpp"
#include "http/respond.hpp"

namespace evenko::http {
namespace {

TEST(HttpsRedirect, MovesOnlyPlainPageRequestsFromOtherMachines) {
  struct Case {
    std::string name;
    std::string method, target, host, peer;
    bool secure;
    // The HTTPS port to redirect to; 0 means there is none, and every request is passed on.
    int port;
    std::string location;  // empty: passed on
  };
  // Brackets round an IPv6 host must stay, or its colons would run into the port. A missing or
  // malformed host gives no usable target, so the request passes on.
  const Case cases[] = {
      {"page from the venue network", "GET", "/scan?e=1", "192.168.1.5:8080", "192.168.1.20:5000",
       false, 8443, "https://192.168.1.5:8443/scan?e=1"},
      {"head of a page", "HEAD", "/", "box.local", "192.168.1.20:5000", false, 8443,
       "https://box.local:8443/"},
      {"IPv6 host", "GET", "/", "[fd00::2]:8080", "[fd00::9]:5000", false, 8443,
       "https://[fd00::2]:8443/"},
      {"API", "GET", "/api/health", "192.168.1.5:8080", "192.168.1.20:5000", false, 8443, ""},
      {"a form post", "POST", "/scan", "192.168.1.5:8080", "192.168.1.20:5000", false, 8443, ""},
      {"already over TLS", "GET", "/scan", "192.168.1.5:8443", "192.168.1.20:5000", true, 8443, ""},
      {"the box itself", "GET", "/scan", "localhost:8080", "127.0.0.1:5000", false, 8443, ""},
      {"the box itself over IPv6", "GET", "/scan", "localhost:8080", "[::1]:5000", false, 8443, ""},
      {"HTTPS off", "GET", "/scan", "192.168.1.5:8080", "192.168.1.20:5000", false, 0, ""},
      {"no host", "GET", "/scan", "", "192.168.1.20:5000", false, 8443, ""},
      {"a host that is no host", "GET", "/scan", "a b@evil", "192.168.1.20:5000", false, 8443, ""},
  };
  for (const auto& c : cases) {
    RawRequest raw;
    raw.method_string(c.method);
    raw.target(c.target);
    raw.version(11);
    // An empty host stands for a request without the header, not for one with an empty value.
    if (!c.host.empty()) raw.set("Host", c.host);
    Request req(std::move(raw), c.peer);
    req.setSecure(c.secure);
    Response res;
    bool passed = false;
    httpsRedirect(c.port)(req, res, [&](Request&, Response&) { passed = true; });
    // Exactly one outcome is allowed: next is called and the response keeps its default 200, or
    // next is not called and Location is set.
    EXPECT_EQ(c.location.empty(), passed) << c.name;
    EXPECT_EQ(c.location.empty() ? 200 : 308, res.status()) << c.name;
    EXPECT_EQ(c.location, res.header("Location")) << c.name;
  }
}

}  // namespace
}  // namespace evenko::http
