#pragma once
// The whole HTTP surface: global middlewares and the route table (routes.cpp).

#include <chrono>
#include <cstddef>

#include "api/handler.hpp"
#include "http/auth.hpp"
#include "http/handler.hpp"

namespace evenko::api {

struct RouteLimits {
  Duration routeTimeLimit = std::chrono::seconds(180);  // the sync routes
  std::size_t bodyLimit = http::kDefaultBodyLimit;
  std::size_t syncBodyLimit = std::size_t{512} << 20;  // push and pull
};

// Builds the root handler: tracing, CORS, recovery and request log around a router with
// the API under /api and the web application everywhere else. The session cookie
// settings, sync token, instance type and CORS origins come from the handler's settings;
// routes for the other instance type do not exist (404/405 like any unknown route).
// `auth` must outlive the result; when null, every session is rejected.
http::Root NewRouter(Handler handler, http::Authenticator* auth, RouteLimits limits = {});

// Who may call a route: anybody, the organiser, another instance by the sync token, or the
// organiser and a phone signed in with a gate pass.
enum class Access { Public, Session, SyncToken, Gate };

struct RouteInfo {
  std::string_view method;
  std::string_view path;  // under /api
  Access access;
};

// The routes an instance of the given kind serves, in table order.
std::vector<RouteInfo> DescribeRoutes(bool online);

}  // namespace evenko::api
