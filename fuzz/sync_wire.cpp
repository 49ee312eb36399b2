// Sync bodies (what another instance sends on /api/sync/push and /api/sync/pull, and
// what the online instance answers) → the sync wire decoders. The input's first byte
// picks the body type. What decodes must encode to a text that decodes again and
// encodes to the same text: what one instance writes, the other reads.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/sync_wire.hpp"

namespace {

namespace svc = evenko::service;

template <class Decode>
void roundTrip(std::string_view body, Decode decode) {
  auto first = decode(body);
  if (!first) return;
  const std::string once = svc::encode(*first);
  auto second = decode(once);
  if (!second) {
    std::fprintf(stderr, "an encoded body does not decode: %s\n%s\n",
                 second.error().text().c_str(), once.substr(0, 2000).c_str());
    std::abort();
  }
  const std::string twice = svc::encode(*second);
  if (twice != once) {
    std::fprintf(stderr, "encoding is not stable:\n%s\n%s\n", once.substr(0, 2000).c_str(),
                 twice.substr(0, 2000).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      roundTrip(body, svc::decodePushRequest);
      break;
    case 1:
      roundTrip(body, svc::decodePushResponse);
      break;
    case 2:
      roundTrip(body, svc::decodePullRequest);
      break;
    case 3:
      roundTrip(body, svc::decodePullResponse);
      break;
  }
  return 0;
}
