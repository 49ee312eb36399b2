/*
 * Turns an exception that escapes the rest of the chain into an error record and a fixed JSON 500
 * answer, so that it goes no further up the calling thread.
 */
#include <exception>

#include "http/middlewares.hpp"
#include "log/log.hpp"

namespace evenko::http {

void answerPanic(const Context& ctx, Request& req, Response& res, std::string_view what) {
  log::error(ctx, "Panic recovered",
             {{"error", boost::json::string(what)},
              {"method", boost::json::string(req.method())},
              {"path", boost::json::string(req.path())},
              {"remote_addr", boost::json::string(req.remoteAddr())}});
  // Whatever the handler had written is replaced: setBody drops a half-built body and setStatus an
  // earlier status. Other headers set before the throw stay.
  res.setHeader("Content-Type", "application/json");
  res.setStatus(500);
  res.setBody(R"({"error":"Internal server error"})");
}

Middleware RecoverMiddleware() {
  return [](Request& req, Response& res, Next next) {
    const Context ctx = req.ctx();  // the log's attributes are added further in
    try {
      next(req, res);
    } catch (const std::exception& e) {
      answerPanic(ctx, req, res, e.what());
    } catch (...) {
      answerPanic(ctx, req, res, "unknown exception");
    }
  };
}

}  // namespace evenko::http
