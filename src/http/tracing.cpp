/*
 * Wraps requests under /api in a server span and records their duration and body sizes as
 * histograms, while telemetry export is on. The work is split around next: the span starts and
 * becomes the request's context before it, and the callback given to whenAnswered finishes the
 * span and records the metrics, when status, route and response body can be read.
 */
#include "http/middlewares.hpp"
#include "http/respond.hpp"
#include "telemetry/telemetry.hpp"

namespace evenko::http {

namespace {

constexpr std::string_view kMeter = "evenko/http";

struct HttpInstruments {
  telemetry::Tracer tracer{"evenko/http"};
  telemetry::Int64Histogram duration{
      {std::string(kMeter), "http.server.duration", "ms", "Duration of inbound HTTP requests"}};
  telemetry::Int64Histogram requestSize{{std::string(kMeter), "http.server.request_content_length",
                                         "By", "Size of inbound HTTP request bodies"}};
  telemetry::Int64Histogram responseSize{{std::string(kMeter),
                                          "http.server.response_content_length", "By",
                                          "Size of HTTP response bodies"}};
};

// Built on the first traced request and shared by all threads; C++ makes that initialization
// thread-safe. The object lives until the program exits, which is why the callback below may hold
// a plain reference to it.
const HttpInstruments& instruments() {
  static const HttpInstruments i;
  return i;
}

}  // namespace

Middleware tracing() {
  return [](Request& req, Response& res, Next next) {
    // Only /api is traced, and only while export is on: otherwise nothing is built.
    if (!telemetry::enabled() || !req.path().starts_with("/api")) return next(req, res);
    const HttpInstruments& m = instruments();
    auto started = Clock::now();
    // Trace headers sent by the caller become the parent, so this span can join a trace begun
    // elsewhere.
    Context parent = telemetry::extractHeaders(
        req.ctx(), [&req](std::string_view name) { return std::string(req.header(name)); });
    auto span =
        m.tracer.start(parent, req.path(),
                       {{"http.method", boost::json::string(req.method())},
                        {"http.target", boost::json::string(req.target())},
                        {"http.scheme", "http"},
                        {"net.sock.peer.addr", boost::json::string(req.remoteAddr())},
                        {"user_agent.original", boost::json::string(req.header("User-Agent"))}},
                       telemetry::SpanKind::Server);
    if (!req.body().empty()) {
      span.addEvent("read", {{"http.read_bytes", static_cast<std::int64_t>(req.body().size())}});
    }
    // Has to come before next: spans started from req.ctx() further down the chain then become
    // children of this one.
    req.ctx() = span.context();
    next(req, res);
    // The span is moved into the callback, which has to be mutable to change and end it. Request
    // and response arrive as parameters and are not captured.
    res.whenAnswered(
        req, [&m, started, span = std::move(span)](Request& req, Response& res) mutable {
          // The matched pattern groups requests that differ only in their path values under one
          // name; the path stands in when no pattern was set. The span began under the path and is
          // renamed here.
          const std::string& route = req.pattern().empty() ? req.path() : req.pattern();
          const int status = res.status();
          const auto wrote = static_cast<std::int64_t>(res.body().size());
          if (wrote > 0) span.addEvent("write", {{"http.wrote_bytes", wrote}});
          span.setName(route);
          span.setAttribute("http.route", boost::json::string(route));
          span.setAttribute("http.status_code", status);
          // Only 5xx marks the span as failed; a 404 is recorded as a status code alone.
          if (status >= 500) span.setErrorStatus(reasonPhrase(status));
          span.end();
          // One set for all three histograms. Target, peer address and user agent stay on the span
          // only, since as metric attributes their many values would each open a new series.
          const Attrs attrs{{"http.method", boost::json::string(req.method())},
                            {"http.route", boost::json::string(route)},
                            {"http.scheme", "http"},
                            {"http.status_code", status}};
          // Whole milliseconds, rounded down: 1.9 ms is recorded as 1.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
          m.duration.record(ms.count(), attrs);
          m.requestSize.record(static_cast<std::int64_t>(req.body().size()), attrs);
          m.responseSize.record(wrote, attrs);
        });
  };
}

}  // namespace evenko::http
