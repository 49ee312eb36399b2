#pragma once
// Handlers and middlewares. A middleware gets the request, the response and the rest of the
// chain; it may act before and after calling next, or answer itself without calling it.
// Handlers run on the worker pool and may block (database, files), except those of
// routes marked non-blocking, which run on an I/O thread.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace evenko::http {

using Handler = std::function<void(Request&, Response&)>;
using Next = const Handler&;
using Middleware = std::function<void(Request&, Response&, Next)>;

// mws[0] runs first, the handler last.
Handler chain(const std::vector<Middleware>& mws, Handler h);

// One header of a request head by name ("" when absent).
using HeaderFn = std::function<std::string_view(std::string_view name)>;

// Routes a request head (method, percent-decoded path, headers). The match's bodyLimit is
// the largest body the server reads; larger bodies are not read and the request reaches
// the chain with bodyTooLarge() set. A route may refuse a head outright (limit 0, see
// RouteOptions::admit): its body is then never read.
using RouteFn = std::function<RouteMatch(std::string_view method, std::string_view path,
                                         const HeaderFn& header)>;

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;  // 1 MiB

// What the server runs for every request.
struct Root {
  Handler handler;
  // Empty: every request may carry kDefaultBodyLimit and runs on a worker.
  RouteFn route;
};

}  // namespace evenko::http
