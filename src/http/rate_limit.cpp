/*
 * Limits how many events a key may have within a fixed window, works out which client address a
 * request came from, and writes the 429 answer. With a CounterStore, the calls that take a Context
 * count there; otherwise they fall back to the windows kept in this object. Those windows are
 * guarded by mu_, and the methods ending in Locked, like makeRoom, need it held by the caller.
 */
#include "http/rate_limit.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "http/respond.hpp"
#include "log/log.hpp"

namespace evenko::http {

RateLimiter::RateLimiter(int limit, Duration window, std::size_t maxKeys)
    : limit_(std::max(1, limit)), window_(window), maxKeys_(std::max<std::size_t>(1, maxKeys)) {}

RateLimiter::RateLimiter(std::string name, int limit, Duration window, CounterStore* shared)
    : limit_(std::max(1, limit)),
      window_(window),
      maxKeys_(10000),
      name_(std::move(name)),
      shared_(shared) {}

Result<std::optional<Duration>> RateLimiter::take(const Context& ctx, std::string_view key) {
  if (!shared_) return take(key);
  // The name prefix keeps limiters that share a store from counting into each other's keys.
  auto taken = shared_->take(ctx, name_ + ":" + std::string(key), limit_, window_);
  if (!taken) return fail(wrap(taken.error(), "count {}", name_));
  // An empty optional means the event was counted; otherwise it holds the time left to wait.
  if (taken->counted) return std::optional<Duration>();
  return std::optional<Duration>(taken->left);
}

void RateLimiter::giveBack(const Context& ctx, std::string_view key) {
  if (!shared_) return giveBack(key);
  if (auto st = shared_->giveBack(ctx, name_ + ":" + std::string(key)); !st) {
    log::warn(ctx, "limit count not given back",
              {{"limit", boost::json::value(name_)}, {"error", log::errValue(st.error())}});
  }
}

std::optional<Duration> RateLimiter::refused(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return refusedLocked(key, now);
}

void RateLimiter::count(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  countLocked(key, now);
}

// Test and count happen under one lock, so two threads cannot both take the last place. A refused
// event is not counted and does not lengthen the wait.
std::optional<Duration> RateLimiter::take(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto wait = refusedLocked(key, now)) return wait;
  countLocked(key, now);
  return std::nullopt;
}

void RateLimiter::giveBack(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(key));
  // Once the window is over its count no longer matters, as the next event starts a new one.
  if (it == windows_.end() || now >= it->second.start + window_) return;
  if (it->second.events > 0) --it->second.events;
}

std::size_t RateLimiter::keys() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

std::optional<Duration> RateLimiter::refusedLocked(std::string_view key, Clock::time_point now) {
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) return std::nullopt;
  const auto end = it->second.start + window_;
  if (now >= end) return std::nullopt;
  if (it->second.events < limit_) return std::nullopt;
  // With limit 3 and a 60 s window begun at 0 s, a fourth event at 20 s is told to wait 40 s.
  return end - now;
}

void RateLimiter::countLocked(std::string_view key, Clock::time_point now) {
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    if (windows_.size() >= maxKeys_) makeRoom(now);
    // A key's window begins with its first event, not at a fixed clock time.
    it = windows_.emplace(std::string(key), Window{now, 0}).first;
  } else if (now >= it->second.start + window_) {
    it->second = Window{now, 0};
  }
  ++it->second.events;
}

// Drops every window that has ended and, if the map is still full, the one that began earliest.
// That key loses its count and starts over at its next event.
void RateLimiter::makeRoom(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& kv) { return now >= kv.second.start + window_; });
  if (windows_.size() < maxKeys_) return;
  auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
    return a.second.start < b.second.start;
  });
  windows_.erase(oldest);
}

namespace {

// "1.2.3.4:5678" → "1.2.3.4", "[::1]:5678" → "::1".
std::string hostOf(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? peer.size() : close - 1));
  }
  auto colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

// Compares the text exactly, so a proxy must be listed in the same spelling as the address it is
// matched against.
bool trusted(std::string_view addr, const std::vector<std::string>& proxies) {
  return std::find(proxies.begin(), proxies.end(), addr) != proxies.end();
}

}  // namespace

std::string clientAddress(const Request& req, const std::vector<std::string>& trustedProxies) {
  std::string addr = hostOf(req.remoteAddr());
  // X-Forwarded-For is consulted only when the direct peer is a listed proxy.
  if (!trusted(addr, trustedProxies)) return addr;
  // Each proxy appends the address it received from: the rightmost untrusted one is the
  // client as far as trusted parties can tell; whatever a client wrote further left is not
  // believed.
  auto [first, last] = req.headers().equal_range("X-Forwarded-For");
  std::vector<std::string> hops;
  // The header may appear several times; its lines are read in order as one list.
  for (auto it = first; it != last; ++it) {
    for (auto part : str::split(it->value(), ',')) {
      auto hop = str::trimSpace(part);
      if (!hop.empty()) hops.emplace_back(hop);
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!trusted(*it, trustedProxies)) return *it;
  }
  // When every hop is a listed proxy the leftmost is used, and without any hop the peer itself.
  return hops.empty() ? addr : hops.front();
}

void sendTooMany(Response& res, std::string_view text, Duration retryAfter) {
  // The cast drops fractions, so one second is added to keep clients from retrying early: 2.4 s
  // becomes 3 and an exact 40 s becomes 41.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(retryAfter).count() + 1;
  res.setHeader("Retry-After", std::to_string(std::max<std::int64_t>(1, secs)));
  sendJSON(res, 429, boost::json::object{{"error", text}});
}

}  // namespace evenko::http
