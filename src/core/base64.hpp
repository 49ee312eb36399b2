#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), as stored for ticket images and
// carried in JSON bodies.

#include <optional>
#include <string>
#include <string_view>

namespace evenko::base64 {

std::string encode(std::string_view bytes);
// The bytes of padded standard base64 text; nothing for any other text.
std::optional<std::string> decode(std::string_view text);

}  // namespace evenko::base64
