// Request bodies → the JSON decoding of each body type (and the car card's multipart
// form) and what the handler does with a body it accepted. The input's first byte picks
// the route, the rest is its body, sent with the administrator's session over the
// application of app_harness.hpp. The HTTP parser is not in the way here, so every input
// reaches its decoder.

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "app_harness.hpp"

namespace {

struct BodyRoute {
  std::string_view method;
  std::string_view target;
};

// Every route of an offline instance that reads its body, the selectors 'A'…'N' in order.
// The car card's form is multipart with a fixed boundary (kFormType).
constexpr BodyRoute kRoutes[] = {
    {"POST", "/api/login"},
    {"POST", "/api/events"},
    {"POST", "/api/winners"},
    {"POST", "/api/winners/skip"},
    {"DELETE", "/api/participants"},
    {"POST", "/api/register-participant-manual"},
    {"POST", "/api/register-participant"},
    {"POST", "/api/request-email-verification"},
    {"POST", "/api/verify-email"},
    {"POST", "/api/scan-barcode"},
    {"POST", "/api/car-events"},
    {"PUT", "/api/car-events/1"},
    {"POST", "/api/vk/callback"},
    {"PUT", "/api/car-qrs/1"},
};
constexpr std::string_view kFormType = "multipart/form-data; boundary=XyZ0123boundary";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  evenko::fuzz::AppHarness::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const BodyRoute& r = kRoutes[static_cast<unsigned char>(data[0] - 'A') % std::size(kRoutes)];
  namespace bhttp = boost::beast::http;
  evenko::http::RawRequest raw;
  raw.method_string(r.method);
  raw.target(r.target);
  raw.version(11);
  raw.set(bhttp::field::host, "fair.example.org");
  raw.set(bhttp::field::cookie, evenko::fuzz::kSessionCookie);
  raw.set(bhttp::field::content_type,
          r.target.starts_with("/api/car-qrs/") ? kFormType : "application/json");
  raw.body().assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  raw.prepare_payload();
  auto& harness = evenko::fuzz::AppHarness::instance();
  evenko::http::Response res = harness.serve(std::move(raw));
  if (std::getenv("EVENKO_FUZZ_TRACE")) {  // for checking seeds: what each body got
    std::fprintf(stderr, "%.*s %.*s -> %d %.*s\n", static_cast<int>(r.method.size()),
                 r.method.data(), static_cast<int>(r.target.size()), r.target.data(), res.status(),
                 static_cast<int>(std::min<std::size_t>(res.body().size(), 200)), res.body().data());
  }
  harness.restoreSession();
  return 0;
}
