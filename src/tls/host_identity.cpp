#include "tls/host_identity.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace evenko::tls {

namespace {

// Letters, digits, hyphens and dots: a name a certificate may carry as a DNS name.
bool dnsName(std::string_view name) {
  return !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-' &&
         std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

std::string addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) return {};
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  return text;
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

HostIdentity currentHostIdentity() {
  HostIdentity host;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && dnsName(name)) {
    std::string full(name);
    std::transform(full.begin(), full.end(), full.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    host.dnsNames.push_back(full);
    const std::string label = full.substr(0, full.find('.'));
    if (label != "localhost") host.dnsNames.push_back(label + ".local");
  }
  host.dnsNames.emplace_back("localhost");
  host.addresses = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (auto text = addressText(i->ifa_addr); !text.empty()) host.addresses.push_back(text);
    }
    freeifaddrs(list);
  }
  sortUnique(host.dnsNames);
  sortUnique(host.addresses);
  return host;
}

std::vector<std::string> reachableAddresses(const HostIdentity& host) {
  std::vector<std::string> out;
  for (const auto& a : host.addresses) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(a, ec);
    if (!ec && !addr.is_loopback()) out.push_back(a);
  }
  return out;
}

}  // namespace evenko::tls
