#pragma once
// A live screen for tests: a real WebSocket client of GET /api/ws whose every step is
// bounded by a hang guard (never a measure of speed).

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace evenko::testing {

namespace screen_detail {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// A guard against a hang, never a measure of speed.
inline constexpr auto kHangGuard = 60s;

inline const Headers kSession = {{"Cookie", "session_id=good-session"}};

// A screen: a WebSocket client whose every step waits at most the hang guard.
class Screen {
 public:
  // Connects and performs the handshake with `headers` added. A receive buffer > 0 makes
  // the socket's receive window that small, so the server's writes soon have to wait.
  Screen(int port, const Headers& headers, int receiveBuffer = 0) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(net::ip::tcp::v4());
    if (receiveBuffer > 0) {
      socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    }
    socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.read_message_max(0);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ec_ = await([&](auto done) {
      ws_.async_handshake(fmt::format("127.0.0.1:{}", port), "/api/ws", done);
    });
  }

  // Lifts the small receive window again, so a held-back screen drains quickly.
  void widen() {
    beast::error_code ignored;
    ws_.next_layer().set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);
  }

  bool connected() const { return !ec_ && ws_.is_open(); }
  // How the last step failed (websocket::error::closed after a close frame).
  beast::error_code error() const { return ec_; }
  websocket::close_reason reason() const { return ws_.reason(); }

  // The next message (one frame); nullopt when the connection ended instead.
  std::optional<std::string> read() {
    ec_ = await([&](auto done) { ws_.async_read(buf_, done); });
    if (ec_) return std::nullopt;
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return text;
  }
  // Reads at most n bytes of the next message and keeps them; read() returns the whole
  // message afterwards.
  std::size_t readSome(std::size_t n) {
    std::size_t got = 0;
    ec_ = await([&](auto done) {
      ws_.async_read_some(buf_, n, [&got, done](beast::error_code ec, std::size_t k) mutable {
        got = k;
        done(ec);
      });
    });
    return got;
  }
  // The next n live messages, whether they came one per frame or joined in one.
  std::vector<std::string> messages(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto frame = read();
      if (!frame) break;
      for (auto& m : split(*frame)) out.push_back(std::move(m));
    }
    return out;
  }
  void send(const std::string& text) {
    ec_ = await([&](auto done) { ws_.async_write(net::buffer(text), done); });
  }
  void close(websocket::close_code code) {
    ec_ = await([&](auto done) { ws_.async_close(code, done); });
  }

  static std::vector<std::string> split(const std::string& frame) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = frame.find('\n', start);
      out.push_back(frame.substr(start, nl - start));
      if (nl == std::string::npos) return out;
      start = nl + 1;
    }
  }

 private:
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

}  // namespace screen_detail

using screen_detail::kHangGuard;
using screen_detail::kSession;
using screen_detail::Screen;

}  // namespace evenko::testing
