#pragma once
// One-way digests of short texts (OpenSSL): secrets are kept as their digest, never as
// they were handed out.

#include <string>
#include <string_view>

namespace evenko::digest {

// SHA-256 of `text` as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view text);

}  // namespace evenko::digest
