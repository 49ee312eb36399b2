#pragma once
// Context: cancellation, deadline, log attributes, request values and the current span.
// Small, immutable and cheap to copy; derive a new one with the with_* calls. Safe to
// share between threads. Cancelling a context cancels every context derived from it.

#include <boost/json/value.hpp>

#include <any>
#include <array>
#include <concepts>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace evenko {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// One key/value attribute of a log record; the value is any JSON value, an object for
// a group of attributes.
struct Attr : std::pair<std::string, boost::json::value> {
  using pair::pair;
  // Any value boost::json::value can hold, texts included ({"error", e.text()}).
  // The key is a template too: clang would otherwise prefer pair's inherited (explicit)
  // constructor for a literal key and refuse {"key", value} in a braced list.
  template <class K, class V>
    requires std::constructible_from<std::string, K&&> &&
             std::constructible_from<boost::json::value, V&&>
  Attr(K&& k, V&& v)
      : pair(std::string(std::forward<K>(k)), boost::json::value(std::forward<V>(v))) {}
  Attr(std::string k, const std::string& v) : pair(std::move(k), boost::json::value(v)) {}
  Attr(std::string k, std::string_view v) : pair(std::move(k), boost::json::value(v)) {}
};
using Attrs = std::vector<Attr>;

// Identity of a trace span (W3C trace context). All zeros when not traced.
struct SpanContext {
  std::array<unsigned char, 16> traceId{};
  std::array<unsigned char, 8> spanId{};
  // W3C trace flags (bit 0: sampled, which here means recorded and exported).
  std::uint8_t traceFlags = 0;
  // True when the span was started in another process and came in with a request.
  bool remote = false;
  // The W3C `tracestate` that travels on with the trace; usually empty.
  std::string traceState;
  bool valid() const;
  bool sampled() const { return (traceFlags & 1) != 0; }
  std::string traceIdHex() const;
  std::string spanIdHex() const;
};

namespace detail {
class CancelState;
struct Node;
}  // namespace detail

class CancelFn;

// Unregisters a cancellation callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::CancelState> s, std::uint64_t id);
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  void reset();
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no attributes.
  static Context background();

  // A child that is cancelled by the returned function or when this one is.
  std::pair<Context, CancelFn> with_cancel() const;
  // A child whose deadline is now + d (or this one's deadline, whichever is earlier).
  std::pair<Context, CancelFn> with_timeout(Duration d) const;
  std::pair<Context, CancelFn> with_deadline(Clock::time_point t) const;
  // A child whose log attribute list is this one's followed by attrs.
  Context with_attrs(Attrs attrs) const;
  Context with_span(SpanContext span) const;
  // A child carrying a request value under a key (compared by address).
  Context with_value(const void* key, std::any value) const;

  // Cancelled or past the deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, otherwise an empty optional.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Sleeps for d; returns false early when the context ends first.
  bool sleep_for(Duration d) const;
  // Waits until the context is done (cancelled or past its deadline).
  void wait() const;
  // Calls fn (on the cancelling thread) when the context is cancelled; at once if it
  // already is. Deadlines alone do not fire callbacks.
  CancelRegistration on_cancel(std::function<void()> fn) const;

  // Log attributes carried by this context, earliest first.
  const Attrs& attrs() const;
  const SpanContext& span() const;
  const std::any* value(const void* key) const;

 private:
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
};

// Cancels its context; copyable, idempotent.
class CancelFn {
 public:
  CancelFn() = default;
  explicit CancelFn(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// Text of a context error for a given kind, used to classify outcomes.
bool isContextError(const Error& e);

}  // namespace evenko
