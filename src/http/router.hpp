#pragma once
// Router: method + path pattern → handler. A pattern is a sequence of "/"-separated
// segments: literal text, "{name}" for one non-empty segment, or a final "*" for the rest
// of the path (possibly empty). Literal segments win over "{name}", which wins over "*".
// A path that matches no pattern answers 404 "404 page not found"; a path whose patterns
// exist only for other methods answers 405 with one Allow header per allowed method and an
// empty body. Built once at start, then only read: serve() is thread-safe.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace evenko::http {

struct RouteOptions {
  std::size_t bodyLimit = 0;  // 0: the router's default
  // Decides from the request head alone whether the body is worth reading; when it says
  // no, the body limit is 0 and the route's middlewares answer without it (a sync request
  // without the right token is refused before its megabytes are buffered).
  std::function<bool(const HeaderFn& header)> admit;
  // The handler answers a body over the limit itself (Request::bodyTooLarge) instead of
  // the router's 413.
  bool handlerRefusesLargeBody = false;
  // The handler and the group's middlewares never wait (no database, no file, no lock
  // held for long): the server runs the route on its I/O thread without a hand-off.
  bool nonBlocking = false;
};

struct RouteTree;

// A view for registering routes; routes added through it run its middlewares (first to
// last) before their handler. Cheap to copy; valid as long as its router lives.
class Routes {
 public:
  // A group: the same router with more middlewares.
  Routes with(std::vector<Middleware> mws) const;

  // method "*" matches every method.
  void handle(std::string_view method, std::string_view pattern, Handler h,
              RouteOptions opts = {}) const;
  void any(std::string_view pattern, Handler h) const { handle("*", pattern, std::move(h)); }
  void get(std::string_view p, Handler h, RouteOptions o = {}) const {
    handle("GET", p, std::move(h), o);
  }
  void post(std::string_view p, Handler h, RouteOptions o = {}) const {
    handle("POST", p, std::move(h), o);
  }
  void put(std::string_view p, Handler h, RouteOptions o = {}) const {
    handle("PUT", p, std::move(h), o);
  }
  void del(std::string_view p, Handler h, RouteOptions o = {}) const {
    handle("DELETE", p, std::move(h), o);
  }

 private:
  friend class Router;
  Routes(RouteTree* tree, std::vector<Middleware> mws) : tree_(tree), mws_(std::move(mws)) {}
  RouteTree* tree_;
  std::vector<Middleware> mws_;
};

class Router {
 public:
  explicit Router(std::size_t defaultBodyLimit = kDefaultBodyLimit);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  Routes routes();
  // Every path equal to prefix or below "prefix/" is answered by sub alone (its own 404
  // and 405); sub's patterns are written without the prefix.
  void mount(std::string prefix, Router sub);

  // Serves from the request's RouteMatch when it was decided, else matches first.
  void serve(Request& req, Response& res) const;
  // Where a request with this head goes (path percent-decoded). With no route: no
  // handler, the methods a 405 allows, the default body limit, non-blocking.
  RouteMatch match(std::string_view method, std::string_view path,
                   const HeaderFn& header = {}) const;
  // The body limit of the route that would answer; the default when none does.
  std::size_t bodyLimit(std::string_view method, std::string_view path,
                        const HeaderFn& header = {}) const {
    return match(method, path, header).bodyLimit;
  }

 private:
  friend struct RouteTree;
  std::unique_ptr<RouteTree> tree_;
};

}  // namespace evenko::http
