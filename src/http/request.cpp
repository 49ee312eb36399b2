/*
 * Parses the target of a message once, in the constructor, into a decoded path and a list of query
 * pairs; the lookups then scan those lists or the message's own fields. The path parameters come
 * later through setRoute, so param() finds nothing before routing.
 */
#include "http/request.hpp"

#include <boost/url/parse.hpp>

#include "http/cookies.hpp"

namespace evenko::http {

namespace beast_http = boost::beast::http;

Request::Request(RawRequest raw, std::string remoteAddr, Context ctx)
    : raw_(std::move(raw)), remoteAddr_(std::move(remoteAddr)), ctx_(std::move(ctx)) {
  auto url = boost::urls::parse_origin_form(raw_.target());
  if (!url) return;
  // Decoded before routing: "/a%2Fb" becomes "/a/b", which the router sees as two segments.
  path_ = url->path();
  // "?a" and "?a=" are both stored with an empty value, so only hasQuery tells them from a missing
  // "a".
  for (auto p : url->params()) query_.emplace_back(p.key, p.has_value ? p.value : "");
}

Request Request::make(std::string_view method, std::string_view target, std::string body) {
  RawRequest raw;
  raw.method_string(method);
  raw.target(target);
  raw.version(11);
  raw.body() = std::move(body);
  return Request(std::move(raw), "127.0.0.1:1");
}

std::string Request::query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

bool Request::hasQuery(std::string_view name) const {
  return std::any_of(query_.begin(), query_.end(),
                     [&](const auto& kv) { return kv.first == name; });
}

std::string_view Request::header(std::string_view name) const {
  auto it = raw_.find(name);
  return it == raw_.end() ? std::string_view{} : std::string_view(it->value());
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // A request may carry several Cookie fields; they are searched in the order received.
  auto [first, last] = raw_.equal_range(beast_http::field::cookie);
  for (auto it = first; it != last; ++it) {
    for (auto& [k, v] : parseCookies(it->value())) {
      if (k == name) return std::move(v);
    }
  }
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setRoute(std::string pattern, Params params) {
  pattern_ = std::move(pattern);
  params_ = std::move(params);
}

}  // namespace evenko::http
