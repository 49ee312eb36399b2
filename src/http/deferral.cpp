/*
 * Brings together an answer and the parked request it belongs to, in whichever order they arrive.
 * The state leaves open once, for finished or abandoned, and whichever of park and that change
 * comes second completes or drops the pair. Both are decided under mu_, while callbacks run after
 * it is released.
 */
#include "http/deferral.hpp"

#include <exception>

#include "http/middlewares.hpp"

namespace evenko::http {

namespace detail {

void Deferral::addFinisher(std::move_only_function<void(Request&, Response&)> fn) {
  std::lock_guard lock(mu_);
  finishers_.push_back(std::move(fn));
}

bool Deferral::finish(std::function<void(Response&)> write) {
  std::unique_lock lock(mu_);
  // The first finish wins; a later one, or one after abandon, returns false and its writer never
  // runs.
  if (state_ != State::open) return false;
  state_ = State::finished;
  if (!parked_) {
    write_ = std::move(write);
    return true;
  }
  // The writer, finishers and deliver are foreign code that may call back in here, and mu_ is not
  // recursive.
  lock.unlock();
  complete(std::move(write));
  return true;
}

void Deferral::onAbandon(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (state_ == State::open) {
    abandonFns_.push_back(std::move(fn));
    return;
  }
  // A late waiter is called at once on this thread if the answer was abandoned, and discarded if
  // it was finished.
  const bool abandoned = state_ == State::abandoned;
  lock.unlock();
  if (abandoned) fn();
}

void Deferral::park(Request req, Response res, Deliver deliver) {
  std::unique_lock lock(mu_);
  req_.emplace(std::move(req));
  res_.emplace(std::move(res));
  deliver_ = std::move(deliver);
  parked_ = true;
  if (state_ == State::open) return;
  const State state = state_;
  auto write = std::move(write_);
  lock.unlock();
  if (state == State::finished) {
    complete(std::move(write));
  } else {
    drop();
  }
}

void Deferral::abandon() {
  std::unique_lock lock(mu_);
  if (state_ != State::open) return;
  state_ = State::abandoned;
  auto fns = std::move(abandonFns_);
  const bool parked = parked_;
  lock.unlock();
  for (auto& fn : fns) fn();
  // Before the park there is no pair to drop; park sees the abandoned state and does it then.
  if (parked) drop();
}

// From here on only this thread touches the parked pair: the state is final and the park
// has happened.
void Deferral::complete(std::function<void(Response&)> write) {
  Request& req = *req_;
  Response& res = *res_;
  try {
    write(res);
  } catch (const std::exception& e) {
    // A writer that throws still yields an answer, so the finishers and the delivery below go
    // ahead.
    answerPanic(req.ctx(), req, res, e.what());
  } catch (...) {
    answerPanic(req.ctx(), req, res, "unknown exception");
  }
  for (auto& fn : finishers_) fn(req, res);
  finishers_.clear();
  auto deliver = std::move(deliver_);
  deliver(std::move(req), std::move(res));
  req_.reset();
  res_.reset();
}

void Deferral::drop() {
  res_->setStatus(499);
  for (auto& fn : finishers_) fn(*req_, *res_);
  finishers_.clear();
  deliver_ = nullptr;
  req_.reset();
  res_.reset();
}

}  // namespace detail

bool Responder::finish(std::function<void(Response&)> write) const {
  return d_ && d_->finish(std::move(write));
}

void Responder::onAbandon(std::function<void()> fn) const {
  if (d_) d_->onAbandon(std::move(fn));
}

Responder Response::defer() {
  // Repeated calls share one Deferral, so all their Responders compete for the same answer.
  if (!deferral_) deferral_ = std::make_shared<detail::Deferral>();
  return Responder(deferral_);
}

void Response::whenAnswered(Request& req, std::move_only_function<void(Request&, Response&)> fn) {
  if (deferral_) return deferral_->addFinisher(std::move(fn));
  fn(req, *this);
}

}  // namespace evenko::http
