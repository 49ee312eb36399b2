#include "http/middlewares.hpp"
#include "http/respond.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::http {

Middleware tracing() {
  return [](Request& req, Response& res, Next next) {
    if (!req.path().starts_with("/api")) return next(req, res);
    static const telemetry::Int64Histogram duration("http.server.duration", "ms");
    auto started = Clock::now();
    auto span = telemetry::startSpan(req.ctx(), req.path(),
                                     {{"http.method", boost::json::string(req.method())},
                                      {"http.target", boost::json::string(req.target())}});
    req.ctx() = span.context();
    next(req, res);
    std::string route = req.pattern().empty() ? req.path() : req.pattern();
    span.setName(route);
    span.setAttribute("http.route", boost::json::string(route));
    span.setAttribute("http.status_code", res.status());
    if (res.status() >= 500) span.setErrorStatus(reasonPhrase(res.status()));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    duration.record(ms.count(), {{"http.method", boost::json::string(req.method())},
                                 {"http.route", boost::json::string(route)},
                                 {"http.status_code", res.status()}});
  };
}

}  // namespace evenko::http
