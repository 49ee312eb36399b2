/*
 * Builds contexts as a chain of nodes, each derived one pointing to its parent and starting from a
 * copy of its settings. Cancellation lives in a separate shared, mutex-guarded state: with_cancel
 * makes a new one and registers a callback with the nearest state above, so a cancel travels
 * downwards. Deadlines are only compared with the clock when someone asks or waits; reaching one
 * cancels nothing and runs no callbacks.
 */
#include "core/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace evenko {

bool SpanContext::valid() const {
  auto nz = [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](unsigned char c) { return c != 0; });
  };
  return nz(traceId) && nz(spanId);
}

static std::string toHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

std::string SpanContext::traceIdHex() const { return toHex(traceId.data(), traceId.size()); }
std::string SpanContext::spanIdHex() const { return toHex(spanId.data(), spanId.size()); }

namespace detail {

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  bool canceled() const {
    std::lock_guard l(mu_);
    return canceled_;
  }

  // Runs the callbacks one at a time, outside the lock. A registration removed while its
  // callback runs on this thread waits for the callback to return (as std::stop_callback
  // does), so a callback never outlives what its registration guards.
  void cancel() {
    // Only the first call does the work; a later or concurrent one returns at once, perhaps before
    // the callbacks have finished. Waiters are woken before the first callback runs.
    std::unique_lock l(mu_);
    if (canceled_) return;
    canceled_ = true;
    cancelling_ = std::this_thread::get_id();
    cv_.notify_all();
    while (!callbacks_.empty()) {
      auto first = callbacks_.begin();
      std::function<void()> fn = std::move(first->second);
      // Set under the same lock as the erase, so remove() finds the callback either still in the
      // map or marked as running. Callbacks run in order of registration, since ids grow.
      running_ = first->first;
      callbacks_.erase(first);
      l.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the waiter is let go
      l.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  // Registers fn; returns 0 and calls fn at once when already cancelled.
  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      if (!canceled_) {
        // Ids start at 1, which leaves 0 free to mean "nothing registered" here and "nothing
        // running" in running_.
        auto id = ++next_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    // Runs on the caller's thread with the lock released, so fn may use this state itself.
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::unique_lock l(mu_);
    if (callbacks_.erase(id) > 0) return;
    // Waiting here would block forever, as the callback would wait for its own end. It happens
    // when a callback drops the last reference to a child state, whose parentLink then unregisters
    // itself.
    if (cancelling_ == std::this_thread::get_id()) return;  // from inside a callback
    cv_.wait(l, [&] { return running_ != id; });
  }

  // Waits until cancelled or until t; returns true when cancelled.
  bool waitUntil(std::optional<Clock::time_point> t) {
    std::unique_lock l(mu_);
    if (t) {
      cv_.wait_until(l, *t, [&] { return canceled_; });
    } else {
      cv_.wait(l, [&] { return canceled_; });
    }
    return canceled_;
  }

  CancelRegistration parentLink;  // keeps the link to the parent alive

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;
  std::uint64_t next_ = 0;
  std::uint64_t running_ = 0;          // the callback cancel() runs now
  std::thread::id cancelling_;         // the thread that runs them
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// Cancel scope, deadline, attributes and span are copied into each child, so reading them needs no
// walk. The key and value stay on the node that set them and are found through parent.
struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancel scope (inherited)
  std::optional<Clock::time_point> deadline;
  Attrs attrs;  // full list, earliest first
  SpanContext span;
  const void* key = nullptr;
  std::any value;
};

}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> s, std::uint64_t id)
    : state_(std::move(s)), id_(id) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // The registration held so far is removed first, which may wait for its running callback.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  // A moved-from registration has a null state_, so nothing is removed twice.
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

void CancelFn::operator()() const {
  if (state_) state_->cancel();
}

using detail::Node;

Context Context::background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

// Leaves key and value empty; a new inherited field of Node must be copied here too.
static std::shared_ptr<Node> child(const std::shared_ptr<const Node>& p) {
  auto n = std::make_shared<Node>();
  n->parent = p;
  n->cancel = p->cancel;
  n->deadline = p->deadline;
  n->attrs = p->attrs;
  n->span = p->span;
  return n;
}

std::pair<Context, CancelFn> Context::with_cancel() const {
  auto n = child(node_);
  auto st = std::make_shared<detail::CancelState>();
  if (node_->cancel) {
    // Weak, because the child's parentLink already holds the parent's state; a strong reference
    // back would keep both alive in a cycle.
    std::weak_ptr<detail::CancelState> weak = st;
    // If the parent is already cancelled, add() runs this at once and returns 0, so the child
    // starts out cancelled.
    auto id = node_->cancel->add([weak] {
      if (auto s = weak.lock()) s->cancel();
    });
    st->parentLink = CancelRegistration(node_->cancel, id);
  }
  n->cancel = st;
  return {Context(std::move(n)), CancelFn(st)};
}

std::pair<Context, CancelFn> Context::with_deadline(Clock::time_point t) const {
  auto [c, fn] = with_cancel();
  // The node was created non-const by with_cancel and nobody else has it yet, so it can still be
  // changed.
  auto n = std::const_pointer_cast<Node>(c.node_);
  // A deadline can only move earlier: under a parent with 5 s left, asking for 10 s keeps the 5 s.
  if (!n->deadline || t < *n->deadline) n->deadline = t;
  return {c, fn};
}

std::pair<Context, CancelFn> Context::with_timeout(Duration d) const {
  return with_deadline(Clock::now() + d);
}

Context Context::with_attrs(Attrs attrs) const {
  auto n = child(node_);
  for (auto& a : attrs) n->attrs.push_back(std::move(a));
  return Context(std::move(n));
}

Context Context::with_span(SpanContext span) const {
  auto n = child(node_);
  n->span = span;
  return Context(std::move(n));
}

Context Context::with_value(const void* key, std::any value) const {
  auto n = child(node_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  // Cancellation is checked first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (node_->cancel && node_->cancel->canceled()) return Error::of(ErrCanceled);
  if (node_->deadline && Clock::now() >= *node_->deadline) return Error::of(ErrDeadlineExceeded);
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const { return node_->deadline; }

bool Context::sleep_for(Duration d) const {
  auto until = Clock::now() + d;
  // With 3 s left, a 10 s sleep ends after 3 s and returns false; a deadline exactly at the end of
  // the sleep still counts as a full sleep.
  bool capped = node_->deadline && *node_->deadline < until;
  if (capped) until = *node_->deadline;
  if (node_->cancel) {
    if (node_->cancel->waitUntil(until)) return false;
  } else {
    std::this_thread::sleep_until(until);
  }
  return !capped;
}

void Context::wait() const {
  if (node_->cancel) {
    node_->cancel->waitUntil(node_->deadline);
  } else if (node_->deadline) {
    std::this_thread::sleep_until(*node_->deadline);
  } else {
    // Never ends; callers do not wait on the background context.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

// The caller must keep the result: dropping it unregisters fn. An empty one comes back when there
// is no cancel scope, and fn is then never called, or when fn has already run.
CancelRegistration Context::on_cancel(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  auto id = node_->cancel->add(std::move(fn));
  if (id == 0) return {};
  return CancelRegistration(node_->cancel, id);
}

const Attrs& Context::attrs() const { return node_->attrs; }
const SpanContext& Context::span() const { return node_->span; }

const std::any* Context::value(const void* key) const {
  // The nearest node wins, so a child's value hides an ancestor's under the same key. The pointer
  // is good only while a context holding that node lives.
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool isContextError(const Error& e) {
  return e.is(ErrCanceled) || e.is(ErrDeadlineExceeded);
}

}  // namespace evenko
