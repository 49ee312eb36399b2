#pragma once
// gzip (RFC 1952) of whole bodies in memory: the sync exchange and the OTLP export send
// compressed bodies, the online server reads compressed sync requests. Plain functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace evenko {

// An error only when zlib itself fails.
Result<std::string> gzipCompress(std::string_view data);

// The data a gzip body holds. More than `limit` bytes: ErrBodyTooLarge (a small body may
// unpack to gigabytes); not gzip, or cut short: ErrValidation "body is not valid gzip".
Result<std::string> gzipDecompress(std::string_view body, std::size_t limit);

}  // namespace evenko
