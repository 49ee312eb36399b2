#pragma once
// The meeting point of a deferred answer: the handler chain has returned, the connection
// waits, and whoever holds the Responder finishes the answer later from its own thread.
// The connection parks the request and its response here once the chain has returned;
// the answer is written, the middlewares' finishing work runs, and the connection gets the
// pair back, whichever of park and finish comes second. A client that goes away first
// abandons the answer: its waiters hear of it, and nothing is sent.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace evenko::http::detail {

class Deferral {
 public:
  using Deliver = std::function<void(Request, Response)>;

  // Called by the chain's middlewares while it runs (see Response::whenAnswered).
  void addFinisher(std::move_only_function<void(Request&, Response&)> fn);
  bool finish(std::function<void(Response&)> write);
  void onAbandon(std::function<void()> fn);
  // The chain has returned: req and res wait here; deliver receives them once answered.
  void park(Request req, Response res, Deliver deliver);
  // The client went away or its connection was closed; nothing will be delivered.
  void abandon();

 private:
  enum class State { open, finished, abandoned };
  // Writes the answer into the parked response, runs the finishers, delivers. Called
  // with the lock released, once both park and finish have happened.
  void complete(std::function<void(Response&)> write);
  // Finishes the parked pair without an answer (status 499) and drops it.
  void drop();

  std::mutex mu_;
  State state_ = State::open;
  bool parked_ = false;
  std::vector<std::move_only_function<void(Request&, Response&)>> finishers_;  // innermost first
  std::function<void(Response&)> write_;  // a finish that came before the park
  std::vector<std::function<void()>> abandonFns_;
  std::optional<Request> req_;
  std::optional<Response> res_;
  Deliver deliver_;
};

}  // namespace evenko::http::detail
