#include "http/middlewares.hpp"

namespace evenko::http {

Middleware timeLimit(Duration limit) {
  return [limit](Request& req, Response& res, Next next) {
    auto [ctx, cancel] = req.ctx().with_timeout(limit);
    req.ctx() = ctx;
    next(req, res);
    res.whenAnswered(req, [ctx, cancel](Request&, Response& res) {
      // Looked at before cancel(): afterwards the context reports cancellation instead.
      auto err = ctx.err();
      cancel();
      if (err && err->is(ErrDeadlineExceeded) && !res.written()) res.setStatus(504);
    });
  };
}

}  // namespace evenko::http
