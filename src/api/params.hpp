#pragma once
// Small pieces shared by the handler files: number parsing of query and path values,
// and the answer of a handler whose service is not available.

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace evenko::api {

// A decimal 64-bit integer with an optional sign, nothing else. Failures read
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<std::int64_t> parseInt64(std::string_view text);

// The path parameter `name` as an id above 0; otherwise ErrValidation wrapped as
// "invalid <name>".
Result<std::int64_t> parseCarIDParam(const http::Request& req, std::string_view name);

// 501 {"error":"not implemented"}.
void notImplemented(http::Response& res);

// 403 for a gate session acting for another event than its pass's.
void refuseOtherEvent(http::Response& res);

// The most visitors a gate's search answers with.
inline constexpr std::int64_t kGateSearchLimit = 20;

}  // namespace evenko::api
