/*
 * Wraps the handler from the last middleware inwards out, so mws[0] ends up outermost.
 */
#include "http/handler.hpp"

namespace evenko::http {

Handler chain(const std::vector<Middleware>& mws, Handler h) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
    h = [mw = *it, next = std::move(h)](Request& req, Response& res) { mw(req, res, next); };
  }
  return h;
}

}  // namespace evenko::http
