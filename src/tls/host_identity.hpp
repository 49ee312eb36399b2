#pragma once
// The box's names and addresses as the network sees them right now: the host name, its
// first label under .local (mDNS, what phones on the venue Wi-Fi resolve), localhost, the
// loopback addresses and every address of every interface that is up (IPv6 link-local
// addresses left out: a browser cannot use them in a URL). Sorted, without duplicates.
// Thread-safe; reads the system each call (no I/O beyond getifaddrs and gethostname).

#include "tls/certificate.hpp"

namespace evenko::tls {

HostIdentity currentHostIdentity();

// The addresses of `host` that other machines can reach (not loopback).
std::vector<std::string> reachableAddresses(const HostIdentity& host);

}  // namespace evenko::tls
