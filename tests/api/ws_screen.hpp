#pragma once
// A live screen for tests: a real WebSocket client of GET /api/ws whose every step is
// bounded by a hang guard (never a measure of speed). The client's templates are
// compiled once, in ws_screen.cpp.

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace evenko::testing {

namespace screen_detail {
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

inline const Headers kSession = {{"Cookie", "session_id=good-session"}};

// A screen: a WebSocket client whose every step waits at most the hang guard.
class Screen {
 public:
  // Connects and performs the handshake with `headers` added. A receive buffer > 0 makes
  // the socket's receive window that small, so the server's writes soon have to wait.
  Screen(int port, const Headers& headers, int receiveBuffer = 0);
  ~Screen();

  // Lifts the small receive window again, so a held-back screen drains quickly.
  void widen();

  bool connected() const;
  // How the last step failed (websocket::error::closed after a close frame).
  boost::system::error_code error() const;
  websocket::close_reason reason() const;

  // The next message (one frame); nullopt when the connection ended instead.
  std::optional<std::string> read();
  // Reads at most n bytes of the next message and keeps them; read() returns the whole
  // message afterwards.
  std::size_t readSome(std::size_t n);
  // The next n live messages, whether they came one per frame or joined in one.
  std::vector<std::string> messages(std::size_t n);
  void send(const std::string& text);
  void close(websocket::close_code code);

  static std::vector<std::string> split(const std::string& frame);

 private:
  class Client;
  std::unique_ptr<Client> c_;
};

}  // namespace screen_detail

using screen_detail::kSession;
using screen_detail::Screen;

}  // namespace evenko::testing
