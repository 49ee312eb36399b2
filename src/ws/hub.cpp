#include "ws/hub.hpp"

#include <condition_variable>
#include <deque>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "http/request.hpp"
#include "log/log.hpp"
#include "ws/client.hpp"

namespace evenko::ws {

namespace detail {

namespace bj = boost::json;

// The hub's state, shared by the Hub and its clients so that a client finishing late never
// reaches a destroyed hub.
class HubCore : public ClientOwner, public std::enable_shared_from_this<HubCore> {
 public:
  explicit HubCore(HubOptions o) : opts(std::move(o)) {}

  void run();
  void broadcast(std::string type, bj::value value, std::string encoded);
  void closeClients();
  void attach(http::Stream stream, http::Request req);
  void closeAll();
  std::size_t clientCount() const;

  void registerClient(std::shared_ptr<Client> c) override;
  void unregisterClient(std::shared_ptr<Client> c) override;
  void clientGone(const Client* c) override;
  bool closing() const override;

  const HubOptions opts;
  std::thread loop;

 private:
  // What the hub loop serves, in arrival order.
  struct Entry {
    enum class Kind { Register, Unregister, Broadcast, CloseClients };
    Kind kind;
    std::shared_ptr<Client> client;
    std::string type;
    bj::value value;
    std::string encoded;  // a broadcast already encoded (type and value then unused)
  };

  void push(Entry e);
  void handle(Entry& e);
  void fanOut(Entry& e);
  void closeRegistered();
  void removeClient(const std::shared_ptr<Client>& c);

  mutable std::mutex mu;         // guards the members below, up to clientsMu
  std::condition_variable wake;  // the loop has entries, or is stopping
  std::condition_variable gone;  // a connection was released
  std::deque<Entry> entries;
  std::size_t waitingBroadcasts = 0;
  bool stopping = false;
  // Every connection alive, from the takeover to its release (handshakes included).
  std::unordered_map<const Client*, std::weak_ptr<Client>> live;

  std::mutex closeMu;  // one CloseAll at a time

  // Written by the loop alone: exclusively to add or remove, shared while fanning out.
  mutable std::shared_mutex clientsMu;
  std::unordered_set<std::shared_ptr<Client>> clients;
};

void HubCore::push(Entry e) {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    entries.push_back(std::move(e));
  }
  wake.notify_one();
}

void HubCore::registerClient(std::shared_ptr<Client> c) {
  push({Entry::Kind::Register, std::move(c), {}, {}, {}});
}

void HubCore::unregisterClient(std::shared_ptr<Client> c) {
  push({Entry::Kind::Unregister, std::move(c), {}, {}, {}});
}

void HubCore::broadcast(std::string type, bj::value value, std::string encoded) {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    if (waitingBroadcasts < opts.broadcastQueue) {
      entries.push_back({Entry::Kind::Broadcast, nullptr, std::move(type), std::move(value),
                         std::move(encoded)});
      ++waitingBroadcasts;
      wake.notify_one();
      return;
    }
  }
  log::warn(Context::background(), "WebSocket broadcast channel full, message dropped");
}

void HubCore::closeClients() { push({Entry::Kind::CloseClients, nullptr, {}, {}, {}}); }

void HubCore::clientGone(const Client* c) {
  {
    std::lock_guard lock(mu);
    live.erase(c);
  }
  gone.notify_all();
}

bool HubCore::closing() const {
  std::lock_guard lock(mu);
  return stopping;
}

std::size_t HubCore::clientCount() const {
  std::shared_lock lock(clientsMu);
  return clients.size();
}

void HubCore::attach(http::Stream stream, http::Request req) {
  auto c = std::make_shared<Client>(shared_from_this(), opts, std::move(stream), req.ctx());
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // the socket closes with c
    live.emplace(c.get(), c);
  }
  c->start(std::move(req));
}

void HubCore::run() {
  for (;;) {
    std::deque<Entry> batch;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [this] { return stopping || !entries.empty(); });
      if (stopping) return;
      batch.swap(entries);
      waitingBroadcasts = 0;
    }
    for (Entry& e : batch) handle(e);
  }
}

void HubCore::handle(Entry& e) {
  const Context ctx = Context::background();
  switch (e.kind) {
    case Entry::Kind::Register: {
      std::size_t total = 0;
      {
        std::unique_lock lock(clientsMu);
        clients.insert(e.client);
        total = clients.size();
      }
      log::info(ctx, "WebSocket client connected", {{"total_clients", total}});
      return;
    }
    case Entry::Kind::Unregister: {
      std::size_t total = 0;
      {
        std::unique_lock lock(clientsMu);
        if (clients.erase(e.client) > 0) e.client->closeQueue();
        total = clients.size();
      }
      log::info(ctx, "WebSocket client disconnected", {{"total_clients", total}});
      return;
    }
    case Entry::Kind::Broadcast:
      return fanOut(e);
    case Entry::Kind::CloseClients:
      return closeRegistered();
  }
}

// Each registered client sends what it still has queued, then its close frame; its reader
// then sees the end and the client leaves as any other.
void HubCore::closeRegistered() {
  std::unordered_set<std::shared_ptr<Client>> closed;
  {
    std::unique_lock lock(clientsMu);
    closed.swap(clients);
  }
  for (const auto& c : closed) c->closeQueue();
  log::info(Context::background(), "WebSocket clients closed", {{"count", closed.size()}});
}

// One encoding for everybody; a client whose queue is full is noted while the clients are
// walked and removed after the shared hold is released.
void HubCore::fanOut(Entry& e) {
  const Encoded encoded = std::make_shared<const std::string>(
      e.encoded.empty() ? EncodeMessage(e.type, e.value) : std::move(e.encoded));
  std::vector<std::shared_ptr<Client>> full;
  {
    std::shared_lock lock(clientsMu);
    for (const auto& c : clients) {
      if (!c->offer(encoded)) full.push_back(c);
    }
  }
  for (const auto& c : full) removeClient(c);
}

void HubCore::removeClient(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(clientsMu);
  if (clients.erase(c) > 0) c->closeQueue();
}

void HubCore::closeAll() {
  std::lock_guard once(closeMu);
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu);
    stopping = true;
    dropped.swap(entries);
  }
  wake.notify_all();
  if (loop.joinable()) loop.join();
  dropped.clear();
  std::unordered_set<std::shared_ptr<Client>> registered;
  {
    std::unique_lock lock(clientsMu);
    registered.swap(clients);
  }
  registered.clear();

  std::vector<std::shared_ptr<Client>> open;
  {
    std::lock_guard lock(mu);
    for (auto& [p, weak] : live) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->shutdown();
  open.clear();

  std::unique_lock lock(mu);
  if (!gone.wait_for(lock, opts.closeWait, [this] { return live.empty(); })) {
    const std::size_t left = live.size();
    lock.unlock();
    log::warn(Context::background(), "WebSocket connections still open at close",
              {{"count", left}});
  }
}

}  // namespace detail

Hub::Hub(HubOptions opts) : core_(std::make_shared<detail::HubCore>(std::move(opts))) {
  core_->loop = std::thread([core = core_.get()] { core->run(); });
}

Hub::~Hub() { CloseAll(); }

void Hub::Broadcast(std::string type, boost::json::value value) {
  core_->broadcast(std::move(type), std::move(value), {});
}

void Hub::BroadcastEncoded(std::string text) {
  if (text.empty()) return;
  core_->broadcast({}, {}, std::move(text));
}

void Hub::CloseClients() { core_->closeClients(); }

std::string EncodeMessage(const std::string& type, const boost::json::value& value) {
  boost::json::object msg;
  msg.emplace("type", type);
  msg.emplace("value", value);
  return json::encode(msg);
}

void Hub::CloseAll() { core_->closeAll(); }

std::size_t Hub::clientCount() const { return core_->clientCount(); }

void ServeWS(Hub& hub, http::Response& res) {
  res.takeOver([core = hub.core_](http::Stream stream, http::Request req) {
    core->attach(std::move(stream), std::move(req));
  });
}

}  // namespace evenko::ws
