#pragma once
// The middlewares every request passes, outermost first: tracing, CORS, recovery, request
// log. They keep no state between requests and are safe on every worker thread.

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "http/handler.hpp"

namespace evenko::http {

// Opens a server span for paths beginning "/api" (named after the matched route pattern,
// else the URL path) and puts it into the request context; other paths pass untraced.
Middleware tracing();

struct CorsSettings {
  // Origins besides the server's own whose pages may call the API with credentials.
  std::vector<std::string> allowedOrigins;
};

// Access-Control-Allow-Origin echoes an Origin that is listed or is this server's own
// (http or https with the request's Host), with Access-Control-Allow-Credentials "true";
// other origins get no grant; a request without Origin gets "*". Allow-Methods and
// Allow-Headers are "*". OPTIONS is answered 204 at once, whatever the path.
Middleware CORSMiddleware(CorsSettings settings);

// Turns an exception escaping the rest of the chain into the log line "Panic recovered"
// and 500 {"error":"Internal server error"} (no line break); the process goes on.
Middleware RecoverMiddleware();
// What RecoverMiddleware does with an exception's text `what`: the log line and the 500.
void answerPanic(const Context& ctx, Request& req, Response& res, std::string_view what);

struct LogConfig {
  bool logHeaders = false;
  bool logBody = false;
  std::vector<std::string> skipHeaders;  // header names left out of logged headers
  std::vector<std::string> skipPaths;    // exact URL paths that are not logged
};
using LogOption = std::function<void(LogConfig&)>;
LogOption WithSkipHeaders(std::vector<std::string> names);
LogOption WithSkipPaths(std::vector<std::string> paths);
LogOption WithHeaders(bool on);
LogOption WithBody(bool on);

// Request log: "incoming request" and "outgoing response" (status_code is the reason
// phrase), both with system="api" and subsystem="http_server" taken from the request
// context it derives; X-Trace-Id and X-Span-Id on every response. Requests for a skip
// path or under "/api/swagger/" are quiet: no log lines, the headers still.
Middleware Log(std::vector<LogOption> opts = {});

// Headers as a log attribute, {"Name": ["value", ...]}, without the names in leftOut.
boost::json::object headersForLog(const boost::beast::http::fields& fields,
                                  const std::vector<std::string>& leftOut);

// Gives the request context a deadline `limit` ahead; when the handler returns after the
// deadline without having written anything, answers 504 with an empty body.
Middleware timeLimit(Duration limit);

}  // namespace evenko::http

namespace evenko::http {

// With an HTTPS listener on httpsPort (0: none, the middleware passes everything): a page
// request (GET or HEAD outside /api/) that came over plain HTTP from another machine is
// answered 308 with Location https://<Host without its port>:<httpsPort><path and query>,
// since phones give the camera only to secure pages. The API answers on both, and the box
// itself (a loopback peer) keeps plain pages.
Middleware httpsRedirect(int httpsPort);

// The request came from this machine (a loopback peer address).
bool fromLoopback(const Request& req);

}  // namespace evenko::http
