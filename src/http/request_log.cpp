/*
 * Writes one log record when a request comes in and one when its answer is complete, and puts the
 * trace and span ids into the response headers. Log folds its options into one config kept in the
 * returned closure; each request reads it to decide whether it is logged and what the records
 * hold. The outgoing record goes through whenAnswered, so a deferred answer is logged with its
 * final status.
 */
#include "core/strings.hpp"
#include "http/middlewares.hpp"
#include "http/respond.hpp"
#include "log/log.hpp"

namespace evenko::http {

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return str::equalFoldAscii(n, name); });
}

std::vector<std::string> withAlways(std::vector<std::string> names,
                                    std::initializer_list<std::string_view> always) {
  // Added to the configured names on each call, so no WithSkipHeaders list can bring these headers
  // back into the log.
  names.insert(names.end(), always.begin(), always.end());
  return names;
}

bool isQuiet(const LogConfig& cfg, const std::string& path) {
  // A skipped path must match whole, apart from ASCII case; the swagger part may stand anywhere in
  // the path.
  return listed(cfg.skipPaths, path) || path.find("/api/swagger/") != std::string::npos;
}

void logIncoming(const LogConfig& cfg, const Request& req) {
  Attrs attrs{{"method", boost::json::string(req.method())},
              {"path", boost::json::string(req.path())}};
  if (cfg.logHeaders) {
    attrs.emplace_back(
        "headers",
        headersForLog(req.headers(), withAlways(cfg.skipHeaders, {"Authorization", "Cookie"})));
  }
  if (cfg.logBody && !req.body().empty())
    attrs.emplace_back("body", boost::json::string(req.body()));
  log::info(req.ctx(), "incoming request", std::move(attrs));
}

void logOutgoing(const LogConfig& cfg, const Request& req, const Response& res) {
  // The phrase, not the number: 404 is logged as "Not Found", a code unknown to reasonPhrase as
  // "".
  Attrs attrs{{"status_code", boost::json::string(reasonPhrase(res.status()))},
              {"method", boost::json::string(req.method())},
              {"path", boost::json::string(req.path())}};
  if (cfg.logHeaders) {
    attrs.emplace_back("headers",
                       headersForLog(res.headers(), withAlways(cfg.skipHeaders, {"Set-Cookie"})));
  }
  if (cfg.logBody && !res.body().empty())
    attrs.emplace_back("body", boost::json::string(res.body()));
  log::info(req.ctx(), "outgoing response", std::move(attrs));
}

}  // namespace

boost::json::object headersForLog(const boost::beast::http::fields& fields,
                                  const std::vector<std::string>& leftOut) {
  boost::json::object out;
  for (const auto& f : fields) {
    if (listed(leftOut, f.name_string())) continue;
    auto& values = out[f.name_string()];
    // A new key starts as null and becomes an array here; a header sent twice adds its second
    // value to the same array.
    if (!values.is_array()) values.emplace_array();
    values.as_array().emplace_back(boost::json::string(f.value()));
  }
  return out;
}

LogOption WithSkipHeaders(std::vector<std::string> names) {
  return [names = std::move(names)](LogConfig& c) { c.skipHeaders = names; };
}
LogOption WithSkipPaths(std::vector<std::string> paths) {
  return [paths = std::move(paths)](LogConfig& c) { c.skipPaths = paths; };
}
LogOption WithHeaders(bool on) {
  return [on](LogConfig& c) { c.logHeaders = on; };
}
LogOption WithBody(bool on) {
  return [on](LogConfig& c) { c.logBody = on; };
}

Middleware Log(std::vector<LogOption> opts) {
  LogConfig cfg;
  // Applied in order: of two options for one setting, the later wins.
  for (const auto& o : opts) o(cfg);
  return [cfg = std::move(cfg)](Request& req, Response& res, Next next) {
    const SpanContext span = req.ctx().span();
    req.ctx() = req.ctx().with_attrs({{"system", "api"}, {"subsystem", "http_server"}});
    // Below INFO neither record is written: nothing of them is built.
    const bool quiet = !log::enabled(log::kInfo) || isQuiet(cfg, req.path());
    if (!quiet) logIncoming(cfg, req);
    res.setHeader("X-Trace-Id", span.traceIdHex());
    res.setHeader("X-Span-Id", span.spanIdHex());
    next(req, res);
    if (quiet) return;
    // cfg is the closure's own, held by reference, so the middleware must outlive its deferred
    // answers. When next() throws, this line is not reached and no outgoing record is written.
    res.whenAnswered(req, [&cfg](Request& req, Response& res) { logOutgoing(cfg, req, res); });
  };
}

}  // namespace evenko::http
