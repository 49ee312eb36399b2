// The small parsers of outside text, one per value of the input's first byte; the rest
// of the input is the text:
//   0 request target → path and query parameters (http::Request)
//   1 Cookie header → cookies (http::parseCookies, Request::cookie)
//   2 "Content-Type line\n" + body → the car card's multipart form (http::MultipartForm)
//   3 e-mail address (mail::parseAddress)
//   4 configuration file text (app::ConfigFromYaml; nothing is read from disk)
//   5 HTTP date, RFC 3339 time, duration (If-Modified-Since, event times, settings)
//   6 JSON text (json::decode; what decodes must encode to a text that decodes)
//   7 integer of a query or path value (api::parseInt64)
// The selectors '0'…'7' (the digits' codes modulo 8) keep the seed files readable.

#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/params.hpp"
#include "app/config.hpp"
#include "core/json.hpp"
#include "core/mail_address.hpp"
#include "core/timefmt.hpp"
#include "http/cookies.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/static_files.hpp"

namespace {

namespace http = evenko::http;
namespace bhttp = boost::beast::http;

// Reads every result, so that the sanitizers see each byte the parser pointed at.
std::size_t touch(std::string_view s) {
  std::size_t sum = 0;
  for (unsigned char c : s) sum += c;
  return sum;
}

void requestTarget(std::string_view text) {
  http::RawRequest raw;
  raw.method(bhttp::verb::get);
  raw.target(text);
  raw.version(11);
  http::Request req(std::move(raw));
  std::size_t sum = touch(req.path());
  for (const auto& [k, v] : req.queryParams()) sum += touch(k) + touch(v);
  sum += touch(req.query("count")) + req.hasQuery("q");
  (void)sum;
}

void cookies(std::string_view text) {
  std::size_t sum = 0;
  for (const auto& [k, v] : http::parseCookies(text)) {
    sum += touch(k) + touch(v);
    sum += http::formatSetCookie(http::Cookie{.name = k, .value = v, .path = "/"}).size();
  }
  http::RawRequest raw;
  raw.method(bhttp::verb::get);
  raw.target("/api/me");
  raw.set(bhttp::field::cookie, text);
  http::Request req(std::move(raw));
  if (auto c = req.cookie("session_id")) sum += touch(*c);
  (void)sum;
}

void multipart(std::string_view text) {
  const std::size_t eol = text.find('\n');
  const std::string_view contentType = text.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? "" : text.substr(eol + 1);
  auto form = http::MultipartForm::parse(contentType, body);
  if (!form) return;
  std::size_t sum = touch(form->value("description"));
  if (const http::FormPart* photo = form->part("photo")) sum += touch(photo->body);
  for (const http::FormPart& p : form->parts()) {
    sum += touch(p.name) + touch(p.contentType) + touch(p.body);
    if (p.filename) sum += touch(*p.filename);
  }
  (void)sum;
}

void mailAddress(std::string_view text) {
  auto a = evenko::mail::parseAddress(text);
  if (a) touch(a->name + a->address);
}

void config(std::string_view text) {
  auto cfg = evenko::app::ConfigFromYaml(std::string(text));
  if (cfg) touch(cfg->dsn + cfg->instance_id);
}

void times(std::string_view text) {
  (void)evenko::parseHttpDate(text);
  if (auto t = evenko::parseRFC3339(text)) touch(evenko::formatRFC3339(*t));
  (void)evenko::parseDuration(text);
}

void jsonText(std::string_view text) {
  auto v = evenko::json::decode(text);
  if (!v) return;
  // Only that it reads back: Boost 1.81's number parser is not correctly rounded, so a
  // double's shortest text may read as its neighbour.
  const std::string once = evenko::json::encode(*v);
  if (!evenko::json::decode(once)) {
    std::fprintf(stderr, "encoded JSON does not read back: %s\n", once.substr(0, 2000).c_str());
    std::abort();
  }
  (void)evenko::json::decodeObject(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      requestTarget(text);
      break;
    case 1:
      cookies(text);
      break;
    case 2:
      multipart(text);
      break;
    case 3:
      mailAddress(text);
      break;
    case 4:
      config(text);
      break;
    case 5:
      times(text);
      break;
    case 6:
      jsonText(text);
      break;
    case 7:
      (void)evenko::api::parseInt64(text);
      break;
  }
  return 0;
}
