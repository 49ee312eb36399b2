#pragma once
// Counting what one client (or one e-mail address) does within a window, so that a route
// can refuse more: failed logins, verification mails, unknown ticket codes. Fixed windows
// per key: a key's window opens with its first event and lasts `window`; at `limit`
// events the key is refused until the window ends. At most `maxKeys` keys are kept: the
// ended windows go first, then the oldest. Thread-safe.
//
// Servers that share their clients (replicas behind one address) share their counts
// through a CounterStore: a limiter made with one counts there instead of in memory, so
// that ten failed logins spread over three servers are ten, not three or four each.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/request.hpp"

namespace evenko::http {

// Counts kept where every server sees them. As in memory, a key's window opens with its
// first event, but on the store's own clock, so servers whose clocks differ count in the
// same window. Keys are whole: the limiter puts its name in front. Thread-safe.
class CounterStore {
 public:
  virtual ~CounterStore() = default;
  struct Taken {
    bool counted = false;  // false: the window already holds `limit` events
    Duration left{};       // until the window now open ends
  };
  // Counts one event of `key` in its window now open (a new one when it has ended), unless
  // that window already holds `limit`; one atomic step, so of many at once at most `limit`
  // are counted.
  virtual Result<Taken> take(const Context& ctx, std::string_view key, int limit,
                             Duration window) = 0;
  // Takes back one event of `key` in its window now open (none when that window has none).
  virtual Status giveBack(const Context& ctx, std::string_view key) = 0;
};

class RateLimiter {
 public:
  RateLimiter(int limit, Duration window, std::size_t maxKeys = 10000);
  // Counting in `shared` (not owned; in memory when null) under keys "<name>:<key>".
  RateLimiter(std::string name, int limit, Duration window, CounterStore* shared);

  // take() and giveBack() of a request: in the shared store when there is one, else in
  // memory. A store that fails fails the take (the caller answers as on any database
  // failure, it never lets the request through uncounted); a failed giveBack is logged,
  // and the event stays counted.
  Result<std::optional<Duration>> take(const Context& ctx, std::string_view key);
  void giveBack(const Context& ctx, std::string_view key);

  // How long the key is still refused; nullopt when it may go on.
  std::optional<Duration> refused(std::string_view key, Clock::time_point now = Clock::now());
  // Counts one event of the key.
  void count(std::string_view key, Clock::time_point now = Clock::now());
  // Both at once: refused, or counted. Parallel requests of one key cannot all pass the
  // check before any of them is counted: of many at once, at most `limit` are let through.
  std::optional<Duration> take(std::string_view key, Clock::time_point now = Clock::now());
  // Takes back one event counted by take() in the current window, for a request that
  // turned out not to be one to count (a right password, a ticket that exists).
  void giveBack(std::string_view key, Clock::time_point now = Clock::now());

  std::size_t keys() const;

 private:
  struct Window {
    Clock::time_point start;
    int events = 0;
  };
  std::optional<Duration> refusedLocked(std::string_view key, Clock::time_point now);
  void countLocked(std::string_view key, Clock::time_point now);
  void makeRoom(Clock::time_point now);

  const int limit_;
  const Duration window_;
  const std::size_t maxKeys_;
  const std::string name_;
  CounterStore* const shared_ = nullptr;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// The client's IP address as the limits count it: the peer's, or, when the peer is one of
// the trusted proxies, the nearest address in X-Forwarded-For that is not one of them.
// Addresses are compared as written ("127.0.0.1", "::1").
std::string clientAddress(const Request& req, const std::vector<std::string>& trustedProxies);

// Answers 429 with {"error": text} and Retry-After in whole seconds (at least 1).
void sendTooMany(Response& res, std::string_view text, Duration retryAfter);

}  // namespace evenko::http
