#pragma once
// Cookies: reading the Cookie request header and writing Set-Cookie response headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.hpp"

namespace evenko::http {

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;                  // no Domain attribute when empty
  std::optional<std::int64_t> maxAge;  // seconds; no Max-Age when unset, 0 deletes now
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::Unset;
};

// "a=1; b=2" → {{"a","1"},{"b","2"}} in order. Pairs without "=" or with an invalid name are
// skipped; a value in double quotes loses the quotes.
std::vector<std::pair<std::string, std::string>> parseCookies(std::string_view header);

// "name=value; Path=/; Domain=d; Max-Age=0; HttpOnly; Secure; SameSite=Lax". A value with
// a space or a comma is written in double quotes.
std::string formatSetCookie(const Cookie& c);
void setCookie(Response& res, const Cookie& c);

}  // namespace evenko::http
