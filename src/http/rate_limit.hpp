#pragma once
// Counting what one client (or one e-mail address) does within a window, so that a route
// can refuse more: failed logins, verification mails, unknown ticket codes. Fixed windows
// per key: a key's window opens with its first event and lasts `window`; at `limit`
// events the key is refused until the window ends. At most `maxKeys` keys are kept: the
// ended windows go first, then the oldest. Thread-safe.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "http/request.hpp"

namespace evenko::http {

class RateLimiter {
 public:
  RateLimiter(int limit, Duration window, std::size_t maxKeys = 10000);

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
