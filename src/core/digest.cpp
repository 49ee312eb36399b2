/*
 * Hashes a text with SHA-256 and spells the digest out in hexadecimal, two characters a byte.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

namespace evenko::digest {

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: 0x3a gives '3', then 'a'.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace evenko::digest
