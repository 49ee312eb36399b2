#pragma once
// One client connection's byte stream, plain TCP or TLS over TCP, behind one type: the
// HTTP connection, the WebSocket layer and Beast's algorithms are compiled once for it,
// whichever way the client came. The TLS engine's operations are instantiated here only
// (stream.cpp), with type-erased completion handlers. A handler is run on the stream's
// own executor (one event loop per connection in this server), so what a handler has
// associated besides is not carried through.
//
// Timeouts are the TCP layer's (tcp().expires_after): a TLS stream reads and writes
// through it, so one deadline bounds the handshake, a request or an answer alike.
// Like any Asio stream, one thread (its executor's) at a time; move-only.

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace evenko::http {

class Stream;

namespace detail {

using IoHandler = boost::asio::executor_binder<
    std::move_only_function<void(boost::system::error_code, std::size_t)>,
    boost::asio::any_io_executor>;
using DoneHandler =
    boost::asio::executor_binder<std::move_only_function<void(boost::system::error_code)>,
                                 boost::asio::any_io_executor>;
// At most this many buffers go into one write; a write may always write less.
inline constexpr std::size_t kWriteBuffers = 8;
using WriteBuffers = std::array<boost::asio::const_buffer, kWriteBuffers>;

// What the two kinds of stream do differently.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual boost::beast::tcp_stream& tcp() = 0;
  virtual bool secure() const = 0;
  virtual void readSome(boost::asio::mutable_buffer buf, IoHandler h) = 0;
  virtual void writeSome(const WriteBuffers& bufs, IoHandler h) = 0;
  virtual void handshake(DoneHandler h) = 0;
  virtual void teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
  virtual void asyncTeardown(boost::beast::role_type role, DoneHandler h) = 0;
};

}  // namespace detail

// A server-side TLS configuration (TLS 1.2 and newer) with this certificate chain and key,
// both PEM; "tls certificate: <reason>" / "tls key: <reason>" when OpenSSL refuses them.
Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTlsContext(
    std::string_view certChainPem, std::string_view keyPem);

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A plain connection.
  explicit Stream(boost::asio::ip::tcp::socket socket);
  // A TLS connection (server side) with this configuration; handshake() before use.
  Stream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream();

  executor_type get_executor() { return body_->tcp().get_executor(); }
  bool secure() const { return body_->secure(); }
  boost::beast::tcp_stream& tcp() { return body_->tcp(); }
  boost::asio::ip::tcp::socket& socket() { return body_->tcp().socket(); }

  // The TLS handshake as the server; completes at once for a plain stream.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { body_->handshake(done(std::move(handler))); }, token);
  }

  // Reads into the first non-empty buffer (a read may always read less).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buf) {
          body_->readSome(buf, io(std::move(handler)));
        },
        token, firstNonEmpty(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const detail::WriteBuffers& bufs) {
          body_->writeSome(bufs, io(std::move(handler)));
        },
        token, leading(buffers));
  }

 private:
  friend void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, Stream& s, Handler&& h);

  template <class Handler>
  detail::IoHandler io(Handler&& h) {
    return detail::IoHandler(boost::asio::executor_arg, get_executor(), std::forward<Handler>(h));
  }
  template <class Handler>
  detail::DoneHandler done(Handler&& h) {
    return detail::DoneHandler(boost::asio::executor_arg, get_executor(), std::forward<Handler>(h));
  }

  template <class Buffers>
  static boost::asio::mutable_buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  template <class Buffers>
  static detail::WriteBuffers leading(const Buffers& buffers) {
    detail::WriteBuffers out{};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < out.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) out[n++] = b;
    }
    return out;
  }

  std::unique_ptr<detail::StreamBody> body_;
};

// The WebSocket layer's closing of the underlying stream (found by argument lookup):
// a TLS stream says close_notify first.
void teardown(boost::beast::role_type role, Stream& s, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& s, Handler&& h) {
  s.body_->asyncTeardown(role, s.done(std::forward<Handler>(h)));
}

// Beast's last resort when a stream must end (found by argument lookup).
void beast_close_socket(Stream& s);

}  // namespace evenko::http
