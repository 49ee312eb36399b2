#include "ws_screen.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace evenko::testing::screen_detail {

namespace net = boost::asio;
namespace beast = boost::beast;

class Screen::Client {
 public:
  Client() : ws_(ioc_) {}

  // Runs one asynchronous step to its end (bounded by the hang guard).
  template <class Start>
  beast::error_code await(Start start) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run_for(kHangGuard);
    if (!result) {
      ADD_FAILURE() << "the WebSocket step did not end";
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
    }
    return result.value_or(net::error::timed_out);
  }

  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
  beast::error_code ec_;
};

Screen::Screen(int port, const Headers& headers, int receiveBuffer)
    : c_(std::make_unique<Client>()) {
  auto& socket = c_->ws_.next_layer();
  socket.open(net::ip::tcp::v4());
  if (receiveBuffer > 0) {
    socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
  }
  socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  c_->ws_.read_message_max(0);
  c_->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  c_->ec_ = c_->await([&](auto done) {
    c_->ws_.async_handshake(fmt::format("127.0.0.1:{}", port), "/api/ws", done);
  });
}

Screen::~Screen() = default;

void Screen::widen() {
  beast::error_code ignored;
  c_->ws_.next_layer().set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);
}

bool Screen::connected() const { return !c_->ec_ && c_->ws_.is_open(); }

boost::system::error_code Screen::error() const { return c_->ec_; }

websocket::close_reason Screen::reason() const { return c_->ws_.reason(); }

std::optional<std::string> Screen::read() {
  c_->ec_ = c_->await([&](auto done) { c_->ws_.async_read(c_->buf_, done); });
  if (c_->ec_) return std::nullopt;
  std::string text = beast::buffers_to_string(c_->buf_.data());
  c_->buf_.consume(c_->buf_.size());
  return text;
}

std::size_t Screen::readSome(std::size_t n) {
  std::size_t got = 0;
  c_->ec_ = c_->await([&](auto done) {
    c_->ws_.async_read_some(c_->buf_, n, [&got, done](beast::error_code ec, std::size_t k) mutable {
      got = k;
      done(ec);
    });
  });
  return got;
}

std::vector<std::string> Screen::messages(std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto frame = read();
    if (!frame) break;
    for (auto& m : split(*frame)) out.push_back(std::move(m));
  }
  return out;
}

void Screen::send(const std::string& text) {
  c_->ec_ = c_->await([&](auto done) { c_->ws_.async_write(net::buffer(text), done); });
}

void Screen::close(websocket::close_code code) {
  c_->ec_ = c_->await([&](auto done) { c_->ws_.async_close(code, done); });
}

std::vector<std::string> Screen::split(const std::string& frame) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = frame.find('\n', start);
    out.push_back(frame.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

}  // namespace evenko::testing::screen_detail
