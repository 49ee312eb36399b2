#pragma once
// Certificates of the box's own making: a small local authority (an ECDSA P-256 key and a
// self-signed CA certificate of ten years) and server certificates it signs for the box's
// names and addresses (ECDSA P-256, serverAuth, 397 days: what iOS and Chrome accept for a
// certificate from an authority the user installed). Pure functions of their inputs and
// the clock value given, apart from the fresh keys and serial numbers; thread-safe.
// Everything is PEM text; errors name the step and OpenSSL's reason.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace evenko::tls {

// Who the box is on the network. Addresses are textual IPv4 or IPv6 addresses.
struct HostIdentity {
  std::vector<std::string> dnsNames;
  std::vector<std::string> addresses;
  bool operator==(const HostIdentity&) const = default;
};

struct KeyedCertificate {
  std::string certPem;
  std::string keyPem;  // PKCS #8, unencrypted
};

inline constexpr auto kAuthorityValidity = std::chrono::days(3650);
inline constexpr auto kServerValidity = std::chrono::days(397);
// A server certificate this close to its end is signed anew.
inline constexpr auto kRenewBefore = std::chrono::days(30);

// A new local authority named commonName, valid from an hour before `now`.
Result<KeyedCertificate> makeAuthority(std::string_view commonName, std::time_t now);

// A server certificate for every name and address of `host`, signed by `authority`, for
// the key keyPem (a fresh key when empty; returned either way), valid from an hour before
// `now` for kServerValidity. An address that is not an IP address is an error.
Result<KeyedCertificate> signServerCertificate(const KeyedCertificate& authority,
                                                const HostIdentity& host, std::time_t now,
                                                std::string_view keyPem = {});

// The certificate names every name and address of `host` (names in any letter case), was
// signed by the authority's certificate, and is still good for more than kRenewBefore at
// `now`. False for anything unreadable.
bool covers(std::string_view certPem, std::string_view authorityPem, const HostIdentity& host,
            std::time_t now);

// The SHA-256 fingerprint of the first certificate in the PEM text as upper-case hex
// pairs joined by colons ("AB:CD:…").
Result<std::string> fingerprint(std::string_view certPem);

// The first certificate in the PEM text in DER.
Result<std::string> toDer(std::string_view certPem);

// The key is PEM text of a private key OpenSSL can read.
bool readableKey(std::string_view keyPem);

}  // namespace evenko::tls
