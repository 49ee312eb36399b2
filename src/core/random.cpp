/*
 * Turns secure random bytes into numbers, digits, hexadecimal text and UUIDs. Every draw goes
 * through fill(), which ends the process on failure, so the other functions need no error path.
 */
#include "core/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace evenko::random {

void fill(void* buf, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
}

std::uint64_t u64() {
  std::uint64_t v;
  fill(&v, sizeof v);
  return v;
}

std::uint64_t below(std::uint64_t n) {
  // Reject the top partial range so every value is equally likely.
  std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
  // The threshold is under half the range, so each draw passes more often than not.
  for (;;) {
    std::uint64_t v = u64();
    if (v >= threshold) return v % n;
  }
}

std::string digits(std::size_t n) {
  // Up to 18 digits per draw of a number below 10^k: uniform, without modulo bias.
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // 10^18 fits in 64 bits; 20 digits take one draw of 18 and one of 2.
    std::size_t k = std::min<std::size_t>(18, n - out.size());
    std::uint64_t bound = 1;
    for (std::size_t i = 0; i < k; ++i) bound *= 10;
    std::uint64_t v = below(bound);
    std::string chunk(k, '0');
    // Filling from the right keeps leading zeros: 42 with k = 4 gives 0042.
    for (std::size_t i = k; i-- > 0; v /= 10) chunk[i] = static_cast<char>('0' + v % 10);
    out += chunk;
  }
  return out;
}

std::string hex(std::size_t n) {
  std::string raw(n, '\0');
  fill(raw.data(), n);
  static const char* d = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    out[2 * i] = d[c >> 4];
    out[2 * i + 1] = d[c & 15];
  }
  return out;
}

std::array<unsigned char, 16> uuid4() {
  std::array<unsigned char, 16> u;
  fill(u.data(), u.size());
  // The high four bits hold the version, 4; the next line sets the top two bits to the variant,
  // 10.
  u[6] = (u[6] & 0x0f) | 0x40;
  u[8] = (u[8] & 0x3f) | 0x80;
  return u;
}

std::string uuidText(const std::array<unsigned char, 16>& u) {
  // 32 digits, 4 hyphens and the terminating zero.
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  return buf;
}

}  // namespace evenko::random
