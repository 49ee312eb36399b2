#pragma once
// The live updates hub: one process-wide fan-out of short JSON messages to every screen
// that keeps a WebSocket open (draw screen, draw control page, car-show results).
//
// One-way and fire-and-forget. Services call Broadcast, which never blocks and reports
// nothing; screens send nothing the server uses; a screen that cannot keep up is cut off
// instead of slowing anybody down.
//
// Threads and ownership:
// - The hub loop runs on a thread of its own, started by the constructor. It alone adds
//   and removes clients, and it encodes each message once; the same bytes go to every
//   client's send queue.
// - Each connection lives on the strand of the HTTP connection it was taken over from (the
//   HTTP server's I/O threads, never blocked): one reader and one writer per connection.
// - Broadcast, BroadcastEncoded, CloseClients, ServeWS and clientCount are safe from any
//   thread.
//
// Lifecycle: the taken-over sockets belong to the HTTP server's I/O threads, so CloseAll
// must run before that server is destroyed. It stops the loop, closes every connection
// and waits for them to be released; afterwards Broadcast drops its messages and new
// connections are refused by closing them. The destructor calls CloseAll.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "http/response.hpp"

namespace evenko::ws {

struct HubOptions {
  // Set before every frame the server writes (data, ping, close).
  Duration writeWait = std::chrono::seconds(10);
  // Read deadline: from the start of a connection, renewed by every pong (nothing else).
  Duration pongWait = std::chrono::seconds(60);
  // Period of the server's pings; shorter than pongWait so a live peer always answers.
  Duration pingPeriod = std::chrono::seconds(54);
  // Largest message accepted from a client; a larger one ends the connection.
  std::size_t maxMessageSize = 512;
  // Encoded messages waiting for one client's writer; a client with a full queue is removed.
  std::size_t sendQueue = 256;
  // Messages waiting for the hub loop; when full, Broadcast drops with a warning.
  std::size_t broadcastQueue = 256;
  // How long CloseAll waits for the closed connections to be released.
  Duration closeWait = std::chrono::seconds(5);
};

namespace detail {
class HubCore;
}

class Hub {
 public:
  explicit Hub(HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Queues {"type": type, "value": value} for every connected client. Never blocks; when
  // 256 messages are already waiting the message is dropped and logged ("WebSocket
  // broadcast channel full, message dropped", warning).
  void Broadcast(std::string type, boost::json::value value);

  // Queues a message that is already encoded as the hub encodes it (EncodeMessage's text,
  // e.g. received from another replica): sent as it is, under the same queue limit.
  void BroadcastEncoded(std::string text);

  // Closes the connections registered at this moment, after the messages queued before
  // this call (each gets the messages still in its queue, then a close frame), and keeps
  // the hub running: the screens reconnect and reread what they show. Logged as
  // "WebSocket clients closed" with their count. Never blocks.
  void CloseClients();

  // Closes every connection and stops the hub loop; returns once the connections are
  // released (or after closeWait). Idempotent.
  void CloseAll();

  // The clients the hub loop has registered and not yet removed.
  std::size_t clientCount() const;

 private:
  friend void ServeWS(Hub& hub, http::Response& res);
  std::shared_ptr<detail::HubCore> core_;
};

// The text every client receives for one message: {"type":type,"value":value}.
std::string EncodeMessage(const std::string& type, const boost::json::value& value);

// Serves a WebSocket endpoint: once the handler chain has returned, the connection is
// taken over, the handshake is answered and the new client joins the hub. A request that is
// not a valid handshake gets an HTTP error answer and "WebSocket upgrade failed" is logged.
void ServeWS(Hub& hub, http::Response& res);

}  // namespace evenko::ws
