/*
 * Checks both directions of cookie handling: the Cookie header of a request is split into pairs
 * and searched by name, and a Cookie value is written out as a Set-Cookie header. Clearing the
 * session cookie uses the second path, with settings that decide only some of its attributes.
 */
#include "http/cookies.hpp"

#include <gtest/gtest.h>

#include "http/auth.hpp"
#include "http/request.hpp"

namespace evenko::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Cookies, ParsesTheCookieHeader) {
  struct Case {
    std::string name, header;
    Pairs want;
  };
  // Pairs keep the order of the header. A malformed piece is dropped alone and the pairs after it
  // are still read; only the first equals sign splits name from value.
  const Case cases[] = {
      {"one", "session_id=abc", {{"session_id", "abc"}}},
      {"several with spaces", "a=1;  b=2 ;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"quoted value", "a=\"x y\"", {{"a", "x y"}}},
      {"empty value", "a=", {{"a", ""}}},
      {"value with equals", "t=a=b", {{"t", "a=b"}}},
      {"no equals skipped", "junk; a=1", {{"a", "1"}}},
      {"invalid name skipped", "a b=1; c=2", {{"c", "2"}}},
      {"empty header", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, parseCookies(c.header)) << c.name;
}

TEST(Cookies, RequestFindsTheFirstCookieAcrossHeaders) {
  RawRequest raw{boost::beast::http::verb::get, "/", 11};
  // insert adds a second header of the same name, where set would replace the first.
  raw.insert("Cookie", "other=1");
  raw.insert("Cookie", "session_id=first; session_id=second");
  Request req(std::move(raw));
  EXPECT_EQ("first", req.cookie("session_id").value_or("?"));
  EXPECT_FALSE(req.cookie("missing").has_value());
}

// Builds a cookie for the tables below; the optional callback changes attributes, and without it
// they keep their defaults.
Cookie cookie(std::string name, std::string value, const std::function<void(Cookie&)>& set = {}) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  if (set) set(c);
  return c;
}

TEST(Cookies, FormatsSetCookie) {
  struct Case {
    std::string name;
    Cookie cookie;
    std::string want;
  };
  // Attributes come out in a fixed order, whatever order they were set in. An unset maxAge writes
  // no Max-Age, while 0 and -1 both write Max-Age=0, which tells the browser to delete the cookie.
  const Case cases[] = {
      {"bare", cookie("a", "1"), "a=1"},
      {"all attributes",
       cookie("session_id", "abc",
              [](Cookie& c) {
                c.path = "/";
                c.domain = "example.org";
                c.maxAge = 5400;
                c.secure = true;
                c.httpOnly = true;
                c.sameSite = SameSite::Lax;
              }),
       "session_id=abc; Path=/; Domain=example.org; Max-Age=5400; HttpOnly; Secure; SameSite=Lax"},
      {"zero max-age deletes", cookie("a", "", [](Cookie& c) { c.maxAge = 0; }), "a=; Max-Age=0"},
      {"negative max-age deletes", cookie("a", "", [](Cookie& c) { c.maxAge = -1; }),
       "a=; Max-Age=0"},
      {"value with space is quoted", cookie("a", "x y"), "a=\"x y\""},
      {"strict", cookie("a", "1", [](Cookie& c) { c.sameSite = SameSite::Strict; }),
       "a=1; SameSite=Strict"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, formatSetCookie(c.cookie)) << c.name;
}

TEST(Cookies, ClearSessionCookieIgnoresMaxAgeAndHttpOnlySettings) {
  struct Case {
    std::string name;
    SessionCookieSettings settings;
    std::string want;
  };
  // A browser replaces a stored cookie only if name, domain and path match, so the clearing cookie
  // repeats the configured domain. The one-hour maxAge and httpOnly = false have no effect here.
  const Case cases[] = {
      {"defaults", {}, "session_id=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"secure with domain",
       {.maxAge = std::chrono::hours(1), .secure = true, .httpOnly = false, .domain = "ev.example"},
       "session_id=; Path=/; Domain=ev.example; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    Response res;
    clearSessionCookie(res, c.settings);
    EXPECT_EQ(c.want, res.header("Set-Cookie")) << c.name;
  }
}

}  // namespace
}  // namespace evenko::http
