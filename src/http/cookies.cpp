/*
 * Turns a Cookie header into name and value pairs and a Cookie into a Set-Cookie line. Reading is
 * lenient: a pair that cannot be used is dropped and the rest are still returned. Writing appends
 * an attribute only when its field is set.
 */
#include "http/cookies.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace evenko::http {

namespace {

// RFC 7230 token characters.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool validName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

std::string_view unquote(std::string_view v) {
  // A lone quote is both front and back, so the length test keeps it as the value.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::string_view sameSiteText(SameSite s) {
  switch (s) {
    case SameSite::Lax:
      return "Lax";
    case SameSite::Strict:
      return "Strict";
    case SameSite::None:
      return "None";
    case SameSite::Unset:
      break;
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view part : str::split(header, ';')) {
    part = str::trimSpace(part);
    // The first "=" splits the pair, so "a=b=c" gives the name "a" and the value "b=c".
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = part.substr(0, eq);
    // The name is not trimmed after the split, so "a =1" is skipped for its space.
    if (!validName(name)) continue;
    out.emplace_back(std::string(name), std::string(unquote(part.substr(eq + 1))));
  }
  return out;
}

std::string formatSetCookie(const Cookie& c) {
  bool quote = c.value.find_first_of(" ,") != std::string::npos;
  std::string out =
      quote ? fmt::format("{}=\"{}\"", c.name, c.value) : fmt::format("{}={}", c.name, c.value);
  if (!c.path.empty()) out += fmt::format("; Path={}", c.path);
  if (!c.domain.empty()) out += fmt::format("; Domain={}", c.domain);
  // A negative lifetime is written as 0, which deletes the cookie.
  if (c.maxAge) out += fmt::format("; Max-Age={}", std::max<std::int64_t>(*c.maxAge, 0));
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.sameSite != SameSite::Unset) out += fmt::format("; SameSite={}", sameSiteText(c.sameSite));
  return out;
}

// Added rather than set, since each cookie needs a Set-Cookie line of its own.
void setCookie(Response& res, const Cookie& c) { res.addHeader("Set-Cookie", formatSetCookie(c)); }

}  // namespace evenko::http
