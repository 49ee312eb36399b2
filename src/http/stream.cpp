/*
 * Implements the two kinds of connection behind Stream, plain TCP and TLS over TCP, and builds the
 * TLS configuration the second kind needs. Stream's constructor picks the body, and from then on
 * reads, writes, handshake and teardown go through its virtual calls, so the HTTP and WebSocket
 * code need not know which it has. The body sits on the heap and keeps its address when the Stream
 * is moved.
 */
#include "http/stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace evenko::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

namespace {

class PlainBody final : public detail::StreamBody {
 public:
  explicit PlainBody(net::ip::tcp::socket socket) : tcp_(std::move(socket)) {}

  beast::tcp_stream& tcp() override { return tcp_; }
  bool secure() const override { return false; }
  void readSome(net::mutable_buffer buf, detail::IoHandler h) override {
    tcp_.async_read_some(buf, std::move(h));
  }
  void writeSome(const detail::WriteBuffers& bufs, detail::IoHandler h) override {
    tcp_.async_write_some(bufs, std::move(h));
  }
  void handshake(detail::DoneHandler h) override {
    // Posted instead of called directly: the caller can rely on its handler not running inside
    // async_handshake, just as with TLS.
    net::post(tcp_.get_executor(),
              [h = std::move(h)]() mutable { std::move(h)(beast::error_code{}); });
  }
  void teardown(beast::role_type role, beast::error_code& ec) override {
    beast::websocket::teardown(role, tcp_.socket(), ec);
  }
  void asyncTeardown(beast::role_type role, detail::DoneHandler h) override {
    beast::websocket::async_teardown(role, tcp_.socket(), std::move(h));
  }

 private:
  beast::tcp_stream tcp_;
};

class TlsBody final : public detail::StreamBody {
 public:
  // The context is moved into context_ first and tls_ is then built from *context_. That relies on
  // the declaration order of the two members, which must not be swapped.
  TlsBody(net::ip::tcp::socket socket, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), tls_(beast::tcp_stream(std::move(socket)), *context_) {}

  beast::tcp_stream& tcp() override { return tls_.next_layer(); }
  bool secure() const override { return true; }
  void readSome(net::mutable_buffer buf, detail::IoHandler h) override {
    tls_.async_read_some(buf, std::move(h));
  }
  void writeSome(const detail::WriteBuffers& bufs, detail::IoHandler h) override {
    tls_.async_write_some(bufs, std::move(h));
  }
  void handshake(detail::DoneHandler h) override {
    tls_.async_handshake(ssl::stream_base::server, std::move(h));
  }
  // close_notify, then the TCP connection ends; a peer that is already gone is no error.
  void teardown(beast::role_type role, beast::error_code& ec) override {
    tls_.shutdown(ec);
    beast::error_code ignored;
    beast::websocket::teardown(role, tcp().socket(), ignored);
  }
  void asyncTeardown(beast::role_type role, detail::DoneHandler h) override {
    // The outcome of the TLS shutdown is dropped and the TCP teardown follows regardless; its
    // result is what reaches h. The lambda holds this, so the body must outlive the operation.
    tls_.async_shutdown([this, role, h = std::move(h)](beast::error_code) mutable {
      beast::websocket::async_teardown(role, tcp().socket(), std::move(h));
    });
  }

 private:
  std::shared_ptr<ssl::context> context_;  // the configuration this connection began with
  ssl::stream<beast::tcp_stream> tls_;
};

// Takes the oldest entry of OpenSSL's error queue and empties the rest. The queue belongs to the
// thread, so leftovers could otherwise surface as the reason for a later failure.
std::string openSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unreadable";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

Stream::Stream(net::ip::tcp::socket socket)
    : body_(std::make_unique<PlainBody>(std::move(socket))) {}

Stream::Stream(net::ip::tcp::socket socket, std::shared_ptr<ssl::context> tls)
    : body_(std::make_unique<TlsBody>(std::move(socket), std::move(tls))) {}

Stream::~Stream() = default;

void teardown(beast::role_type role, Stream& s, beast::error_code& ec) {
  s.body_->teardown(role, ec);
}

// Closes the socket directly, with no close_notify and no wait for the peer. Operations still
// pending on it complete with an error.
void beast_close_socket(Stream& s) {
  beast::error_code ignored;
  s.socket().close(ignored);
}

// Builds a fresh context on each call and returns it only when certificate and key are both
// accepted, so a failure cannot disturb a context already in use.
Result<std::shared_ptr<ssl::context>> makeServerTlsContext(std::string_view certChainPem,
                                                           std::string_view keyPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use | ssl::context::no_compression);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A phone that left the page comes back within the hour: resumed, not renegotiated.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  // Entries left by earlier OpenSSL calls on this thread would be reported as the reason by
  // openSslReason.
  ERR_clear_error();
  beast::error_code ec;
  ctx->use_certificate_chain(net::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return failMsg("tls certificate: " + openSslReason());
  ctx->use_private_key(net::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return failMsg("tls key: " + openSslReason());
  // Both texts can be readable and still not belong together; found here, the mismatch is an error
  // at setup and not a failed handshake for each client.
  if (SSL_CTX_check_private_key(native) != 1) {
    return failMsg("tls key: does not match the certificate (" + openSslReason() + ")");
  }
  return ctx;
}

}  // namespace evenko::http
