#pragma once
// The operating system's cryptographically secure random source (OpenSSL RAND_bytes).
// Thread-safe. A failing source is a broken machine: the calls abort rather than hand
// out predictable values.

#include <array>
#include <cstdint>
#include <string>

namespace evenko::random {

void fill(void* buf, std::size_t n);
std::uint64_t u64();
// Uniform in [0, n) without modulo bias; n must be positive.
std::uint64_t below(std::uint64_t n);
// n decimal digits, each of the ten equally likely and independent of the others.
std::string digits(std::size_t n);
// n random bytes as lower-case hexadecimal text (2n characters).
std::string hex(std::size_t n);
// Random version 4 UUID as 16 bytes; uuidText renders the canonical form.
std::array<unsigned char, 16> uuid4();
std::string uuidText(const std::array<unsigned char, 16>& u);

}  // namespace evenko::random
