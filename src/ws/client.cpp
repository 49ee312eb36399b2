#include "ws/client.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "log/log.hpp"

namespace evenko::ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = net::steady_timer::clock_type;

namespace {

// The close frame's status as a peer library would print it ("websocket: close 1000
// (normal): bye"). A frame without payload has no status code: 1005.
std::string closeText(const websocket::close_reason& cr) {
  const unsigned code = cr.code == websocket::close_code::none ? 1005u : cr.code;
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1012, "service restart"},
      {1013, "try again later"},
  };
  std::string_view name;
  for (const auto& [c, n] : kNames) {
    if (c == code) name = n;
  }
  std::string text = name.empty() ? fmt::format("websocket: close {}", code)
                                  : fmt::format("websocket: close {} ({})", code, name);
  if (!cr.reason.empty()) text += fmt::format(": {}", std::string_view(cr.reason));
  return text;
}

// A browser leaving the page (1001) and a connection lost without a close frame (1006) are
// the ordinary ways for a screen to go; every other close from the peer is worth a record.
bool ordinaryClose(const websocket::close_reason& cr) {
  return cr.code == websocket::close_code::going_away || cr.code == 1006;
}

}  // namespace

Client::Client(std::shared_ptr<ClientOwner> owner, const HubOptions& opts, http::Stream stream,
               Context ctx)
    : owner_(std::move(owner)),
      opts_(opts),
      ctx_(std::move(ctx)),
      strand_(stream.get_executor()),
      ws_(std::move(stream)),
      readDeadline_(strand_),
      writeDeadline_(strand_),
      ticker_(strand_) {}

Client::~Client() { owner_->clientGone(this); }

void Client::start(http::Request req) {
  // Deadlines are ours (below); the handshake itself has none.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    if (res.result() != beast::http::status::switching_protocols) res.keep_alive(false);
  }));
  // One text frame per batch, sent from the queued bytes as they are.
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(1024);
  ws_.read_message_max(opts_.maxMessageSize);
  upgrade_.emplace(std::move(req));
  ws_.async_accept(upgrade_->raw(),
                   [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void Client::onAccept(beast::error_code ec) {
  upgrade_.reset();
  if (ec) {
    // The WebSocket layer has already answered with an HTTP error status.
    if (!owner_->closing()) log::error(ctx_, "WebSocket upgrade failed", {{"error", ec.message()}});
    return closeSocket();
  }
  if (owner_->closing()) return closeSocket();
  owner_->registerClient(shared_from_this());
  armTicker();
  pump();
  armReadDeadline();
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) armReadDeadline();
  });
  readNext();
}

bool Client::offer(const Encoded& msg) {
  std::lock_guard lock(mu_);
  if (queueClosed_ || writerGone_) return true;
  if (queue_.size() >= opts_.sendQueue) return false;
  queue_.push_back(msg);
  wakeWriter();
  return true;
}

void Client::closeQueue() {
  std::lock_guard lock(mu_);
  queueClosed_ = true;
  wakeWriter();
}

void Client::wakeWriter() {
  if (!writerWaiting_) return;  // busy, or about to look at the queue anyway
  writerWaiting_ = false;
  net::post(strand_, [self = shared_from_this()] { self->pump(); });
}

void Client::shutdown() {
  net::post(strand_, [self = shared_from_this()] {
    self->closeSocket();
    self->ticker_.cancel();
    self->readDeadline_.cancel();
    self->writeDeadline_.cancel();
  });
}

// Writer: one step each time it may act (after a wake-up, a write or a tick).
void Client::pump() {
  if (writing_ || writerDone_) return;
  if (pingDue_) {
    pingDue_ = false;
    writing_ = true;
    armWriteDeadline();
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) { self->onWritten(ec); });
    return;
  }
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Everything waiting at this moment goes into one frame.
    batch_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    closed = queueClosed_;
    if (batch_.empty() && !closed) {
      writerWaiting_ = true;
      return;
    }
  }
  if (batch_.empty()) return sayGoodbye();
  writeFrame();
}

// The batch as one text frame: the entries joined by a line feed, none after the last.
void Client::writeFrame() {
  static const char kLineFeed = '\n';
  frame_.clear();
  for (const auto& e : batch_) {
    if (!frame_.empty()) frame_.emplace_back(&kLineFeed, 1);
    frame_.emplace_back(e->data(), e->size());
  }
  writing_ = true;
  armWriteDeadline();
  ws_.text(true);
  ws_.async_write(frame_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onWritten(ec);
  });
}

// The hub removed this client: a close frame with an empty payload, then the end.
void Client::sayGoodbye() {
  if (!ws_.is_open()) return leaveWriter();
  goodbyeSent_ = true;
  writing_ = true;
  armWriteDeadline();
  ws_.async_close(websocket::close_code::none, [self = shared_from_this()](beast::error_code) {
    self->writing_ = false;
    self->writeDeadline_.cancel();
    self->leaveWriter();
  });
}

void Client::onWritten(beast::error_code ec) {
  writing_ = false;
  writeDeadline_.cancel();
  batch_.clear();
  frame_.clear();
  if (ec) return leaveWriter();
  pump();
}

// Closing the connection makes the reader's next read fail, so the reader then
// unregisters the client.
void Client::leaveWriter() {
  writerDone_ = true;
  {
    std::lock_guard lock(mu_);
    writerGone_ = true;
    writerWaiting_ = false;
    queue_.clear();
  }
  ticker_.cancel();
  closeSocket();
}

void Client::armTicker() {
  ticker_.expires_after(opts_.pingPeriod);
  ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->writerDone_) return;
    self->pingDue_ = true;
    self->pump();
    self->armTicker();
  });
}

void Client::armWriteDeadline() {
  writeDeadline_.expires_after(opts_.writeWait);
  writeDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // A write that finished just as the timer fired has already moved the deadline.
    if (ec || self->writeDeadline_.expiry() > Clock::now()) return;
    self->closeSocket();
  });
}

void Client::readNext() {
  ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onRead(ec);
  });
}

// Messages from screens are read and thrown away; only the failure that ends the reading
// matters.
void Client::onRead(beast::error_code ec) {
  if (!ec) {
    readBuf_.clear();
    return readNext();
  }
  // A close frame the peer sent on its own (not the answer to our goodbye).
  if (ec == websocket::error::closed && !goodbyeSent_ && !ordinaryClose(ws_.reason())) {
    log::error(ctx_, "WebSocket read error", {{"error", closeText(ws_.reason())}});
  }
  readDeadline_.cancel();
  ws_.control_callback();
  owner_->unregisterClient(shared_from_this());
  closeSocket();
}

void Client::armReadDeadline() {
  readDeadline_.expires_after(opts_.pongWait);
  readDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->readDeadline_.expiry() > Clock::now()) return;
    self->closeSocket();
  });
}

void Client::closeSocket() {
  auto& socket = ws_.next_layer().socket();
  if (!socket.is_open()) return;
  beast::error_code ignored;
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace evenko::ws::detail
