#pragma once
// One WebSocket connection of the hub (internal to src/ws). Every member runs on the strand
// of the socket it was built from, except offer, closeQueue and shutdown, which the hub
// calls from its own thread.
//
// The connection has two tasks: the reader, the only one that reads (it throws messages
// away and watches the read deadline, renewed by pongs), and the writer, the only one
// that writes (queued messages, pings, the goodbye close frame). The send queue is the
// one thing the hub thread and the strand share; it has its own small lock and is never
// held during I/O.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/stream.hpp"
#include "ws/hub.hpp"

namespace evenko::ws::detail {

class Client;

// One encoded message, shared unchanged by every client's queue.
using Encoded = std::shared_ptr<const std::string>;

// The hub as its clients see it.
class ClientOwner {
 public:
  virtual ~ClientOwner() = default;
  // Hand-overs to the hub loop; they do not wait and are ignored once the hub is closing.
  virtual void registerClient(std::shared_ptr<Client> c) = 0;
  virtual void unregisterClient(std::shared_ptr<Client> c) = 0;
  // Called by the client's destructor: the connection and its socket are gone.
  virtual void clientGone(const Client* c) = 0;
  virtual bool closing() const = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<ClientOwner> owner, const HubOptions& opts,
         http::Stream stream, Context ctx);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Answers the upgrade request; on success registers with the hub and starts the writer,
  // then the reader. On the strand.
  void start(http::Request req);

  // Puts a message into the send queue without waiting. False when the queue is full (the
  // hub then removes the client); a closed queue or a finished writer drops it quietly.
  bool offer(const Encoded& msg);
  // The hub removed the client: the writer sends what is still queued, then says goodbye.
  void closeQueue();
  // Closes the connection at once (hub shutdown); both tasks then end.
  void shutdown();

 private:
  using Stream = boost::beast::websocket::stream<http::Stream, false>;

  void onAccept(boost::beast::error_code ec);
  void wakeWriter();  // with mu_ held

  // Writer.
  void pump();
  void writeFrame();
  void sayGoodbye();
  void onWritten(boost::beast::error_code ec);
  void leaveWriter();
  void armTicker();
  void armWriteDeadline();

  // Reader.
  void readNext();
  void onRead(boost::beast::error_code ec);
  void armReadDeadline();

  void closeSocket();

  // Constant after construction.
  const std::shared_ptr<ClientOwner> owner_;
  const HubOptions opts_;
  const Context ctx_;  // the upgrade request's, for its log records
  const boost::asio::any_io_executor strand_;

  // Strand only.
  Stream ws_;
  boost::asio::steady_timer readDeadline_;
  boost::asio::steady_timer writeDeadline_;
  boost::asio::steady_timer ticker_;
  boost::beast::flat_buffer readBuf_;
  std::optional<http::Request> upgrade_;  // until the handshake is answered
  std::vector<Encoded> batch_;            // the entries of the frame being written
  std::vector<boost::asio::const_buffer> frame_;
  bool writing_ = false;
  bool pingDue_ = false;
  bool writerDone_ = false;
  bool goodbyeSent_ = false;  // the close handshake was started by this side

  // Shared with the hub thread.
  std::mutex mu_;
  std::deque<Encoded> queue_;
  bool queueClosed_ = false;
  bool writerWaiting_ = false;  // the writer found the queue empty and waits for a wake-up
  bool writerGone_ = false;
};

}  // namespace evenko::ws::detail
