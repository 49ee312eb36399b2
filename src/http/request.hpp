#pragma once
// One parsed HTTP request as the handler chain sees it. Owned by the connection that read
// it and handed to exactly one worker thread at a time, so it needs no locking. The
// middlewares may replace its context (deadline, log attributes, span, values) and the
// router fills in the matched pattern and the path parameters.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace evenko::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;
using Params = std::vector<std::pair<std::string, std::string>>;

class Request;
class Response;

// Where a request goes, decided once from its head: the server asks the router as soon as
// the head is read (for the body limit and for where the chain runs) and the router then
// serves the request from this decision instead of matching again.
struct RouteMatch {
  bool decided = false;  // false: the router matches when it serves
  // The endpoint's chain; null when no route fits (404, or 405 with `allowed`).
  const std::function<void(Request&, Response&)>* handler = nullptr;
  std::string pattern;
  Params params;
  std::vector<std::string> allowed;
  std::size_t bodyLimit = 0;
  // The chain never waits (no database, file or long lock): the server runs it on the
  // I/O thread that read the request instead of handing it to a worker.
  bool nonBlocking = false;
};

class Request {
 public:
  // A request for `target` (origin form, "/path?query"). An unparsable target leaves the
  // path empty; the server answers such requests 400 before they get here.
  explicit Request(RawRequest raw, std::string remoteAddr = {},
                   Context ctx = Context::background());
  // Tests and internal requests: a request with the given method, target and body.
  static Request make(std::string_view method, std::string_view target, std::string body = {});

  std::string_view method() const { return raw_.method_string(); }
  std::string_view target() const { return raw_.target(); }
  // The URL path, percent-decoded.
  const std::string& path() const { return path_; }
  // The first value of a query parameter; empty when absent (like a missing value).
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  const Params& queryParams() const { return query_; }

  // The first value of a header (case-insensitive name); empty when absent.
  std::string_view header(std::string_view name) const;
  const boost::beast::http::fields& headers() const { return raw_.base(); }
  // The first cookie of that name; nullopt when the request carries none.
  std::optional<std::string> cookie(std::string_view name) const;

  const std::string& body() const { return raw_.body(); }
  std::string& body() { return raw_.body(); }
  // The body was larger than the route allows and was not read; the router answers 413.
  bool bodyTooLarge() const { return bodyTooLarge_; }
  void setBodyTooLarge(bool v) { bodyTooLarge_ = v; }

  // Path parameters by name ("{id}" → param("id")); the rest matched by a trailing "*" is
  // param("*"). Empty when absent.
  std::string_view param(std::string_view name) const;
  void setRoute(std::string pattern, Params params);
  // The router's decision made from the head (see RouteMatch); the router takes it.
  void setMatch(RouteMatch m) { match_ = std::move(m); }
  RouteMatch takeMatch() { return std::exchange(match_, RouteMatch{}); }
  // The matched route pattern ("/api/events/{id}/stats"); empty before routing or when
  // nothing matched.
  const std::string& pattern() const { return pattern_; }

  Context& ctx() { return ctx_; }
  const Context& ctx() const { return ctx_; }

  // "ip:port" of the peer ("[::1]:5000" for IPv6).
  const std::string& remoteAddr() const { return remoteAddr_; }
  // The request came over TLS (the server's HTTPS listener).
  bool secure() const { return secure_; }
  void setSecure(bool v) { secure_ = v; }
  // The message as read (the WebSocket upgrade needs it whole).
  const RawRequest& raw() const { return raw_; }

 private:
  RawRequest raw_;
  std::string remoteAddr_;
  Context ctx_;
  std::string path_;
  Params query_;
  std::string pattern_;
  Params params_;
  RouteMatch match_;
  bool bodyTooLarge_ = false;
  bool secure_ = false;
};

}  // namespace evenko::http
