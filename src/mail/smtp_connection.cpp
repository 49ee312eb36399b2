/*
 * Carries an SMTP conversation over a socket by making Asio's asynchronous operations look
 * blocking. dial creates the connected object; after that the handshake, reads and writes go
 * through runIo, which applies the time limit to each operation. startTls moves the socket from
 * plain_ into tls_, and from then on readLine and writeAll use the TLS stream. command and
 * sendData write first and then read one reply, so calls must follow the order of the dialogue.
 * buffer_ keeps bytes that arrived beyond the current line for the next read.
 */
#include "mail/smtp_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

namespace evenko::mail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A reply line longer than this is not SMTP (RFC 5321 allows 512 octets).
constexpr std::size_t kMaxLineLength = 64 * 1024;

std::string describe(const error_code& ec) {
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::eof) return "connection closed by server";
  // async_read_until reports not_found when the buffer reaches its size limit without a line end.
  if (ec == asio::error::not_found) return "reply line too long";
  return ec.message();
}

// RFC 5321 4.5.2: a line of the message that begins with "." gets one more.
std::string dotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  // Starts as true so that a dot at the very beginning of the message is doubled too. "a\r\n.b"
  // goes out as "a\r\n..b\r\n.\r\n".
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The closing dot ends the message only on a line of its own, so an unfinished last line is
  // completed first.
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

std::string SmtpReply::text() const {
  std::string out = std::to_string(code);
  for (const auto& line : lines) {
    if (line.empty()) continue;
    out += ' ';
    out += line;
  }
  return out;
}

SmtpConnection::SmtpConnection(std::chrono::nanoseconds ioTimeout)
    : ioTimeout_(ioTimeout), plain_(ioc_) {}

SmtpConnection::~SmtpConnection() {
  error_code ignored;
  socket().close(ignored);
}

// After startTls plain_ has been moved from, so the live socket must be reached through the TLS
// stream.
SmtpConnection::Socket& SmtpConnection::socket() { return tls_ ? tls_->next_layer() : plain_; }

Result<std::unique_ptr<SmtpConnection>> SmtpConnection::dial(
    const std::string& host, int port, std::chrono::nanoseconds connectTimeout,
    std::chrono::nanoseconds ioTimeout) {
  std::unique_ptr<SmtpConnection> conn(new SmtpConnection(ioTimeout));
  asio::ip::tcp::resolver resolver(conn->ioc_);
  // Empty means that no handler has finished the job yet, which differs from an error_code that
  // reports success.
  std::optional<error_code> result;
  resolver.async_resolve(
      host, std::to_string(port),
      [&](const error_code& ec, const asio::ip::tcp::resolver::results_type& endpoints) {
        if (ec) {
          result = ec;
          return;
        }
        // Connecting starts inside the resolve handler, so the single run_for below limits both
        // steps together.
        asio::async_connect(conn->plain_, endpoints,
                            [&](const error_code& connectEc, const asio::ip::tcp::endpoint&) {
                              result = connectEc;
                            });
      });
  conn->ioc_.run_for(connectTimeout);
  if (!result) {
    resolver.cancel();
    error_code ignored;
    conn->plain_.close(ignored);
    conn->ioc_.restart();
    // The pending handlers refer to locals of this function and must run before it returns.
    // Whatever they store in result is then replaced by the timeout.
    conn->ioc_.run();
    result = asio::error::timed_out;
  }
  if (*result) return failMsg(fmt::format("dial tcp {}:{}: {}", host, port, describe(*result)));
  return conn;
}

error_code SmtpConnection::runIo(const std::function<void(Done)>& start) {
  std::optional<error_code> result;
  start([&result](error_code ec) { result = ec; });
  // A context that ran out of work stays stopped. Without restart, run_for would return at once
  // and the operation would be taken for a timeout.
  ioc_.restart();
  ioc_.run_for(ioTimeout_);
  if (result) return *result;
  // Out of time: closing the socket cancels the operation; let its handler run.
  error_code ignored;
  socket().close(ignored);
  ioc_.restart();
  // The handler writes to result here and, for reads, to a local of the caller, so it must not
  // outlive this call. Its cancellation error is dropped in favour of timed_out.
  ioc_.run();
  return asio::error::timed_out;
}

Status SmtpConnection::startTls(const TlsOptions& options) {
  using asio::ssl::context;
  sslContext_.emplace(context::tls_client);
  sslContext_->set_options(context::default_workarounds | context::no_sslv2 | context::no_sslv3 |
                           context::no_tlsv1 | context::no_tlsv1_1);
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate does
  // not verify.
  sslContext_->set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  if (options.caFile.empty()) {
    sslContext_->set_default_verify_paths(ec);
  } else {
    sslContext_->load_verify_file(options.caFile, ec);
  }
  if (ec) {
    return failMsg(fmt::format("tls: load trusted certificates {:?}: {}",
                               options.caFile.empty() ? "system store" : options.caFile,
                               describe(ec)));
  }

  tls_.emplace(std::move(plain_), *sslContext_);
  // Whatever arrived before the handshake was not protected by it (RFC 3207 4.2).
  buffer_.clear();
  SSL* handle = tls_->native_handle();
  error_code notAddress;
  asio::ip::make_address(options.hostName, notAddress);
  // Failing to parse as an IP address marks hostName as a DNS name. Only a name is sent as the
  // server name indication, which does not allow address literals; an address is instead matched
  // against the IP entries of the certificate. Both checks must be set before the handshake, which
  // enforces them.
  if (notAddress) {
    SSL_set_tlsext_host_name(handle, options.hostName.c_str());
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(handle, options.hostName.c_str()) != 1) {
      return failMsg(fmt::format("tls: invalid host name {:?}", options.hostName));
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), options.hostName.c_str()) != 1) {
    return failMsg(fmt::format("tls: invalid address {:?}", options.hostName));
  }

  ec = runIo([this](Done done) {
    tls_->async_handshake(asio::ssl::stream_base::client, [done](const error_code& e) { done(e); });
  });
  if (ec) {
    // The verification result tells why a certificate was refused, where ec would give only a
    // general handshake failure.
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      return failMsg(fmt::format("tls handshake: certificate rejected: {}",
                                 X509_verify_cert_error_string(verify)));
    }
    return failMsg("tls handshake: " + describe(ec));
  }
  return {};
}

Result<std::string> SmtpConnection::readLine() {
  std::size_t n = 0;
  error_code ec = runIo([&](Done done) {
    auto buffer = asio::dynamic_buffer(buffer_, kMaxLineLength);
    auto handler = [&n, done](const error_code& e, std::size_t k) {
      n = k;
      done(e);
    };
    if (tls_) {
      asio::async_read_until(*tls_, buffer, "\r\n", handler);
    } else {
      asio::async_read_until(plain_, buffer, "\r\n", handler);
    }
  });
  if (ec) return failMsg("read reply: " + describe(ec));
  // n counts up to and including the CRLF, while buffer_ may hold more. With "250-a\r\n250 b\r\n"
  // n is 7, the line is "250-a", and "250 b\r\n" stays for the next call.
  std::string line = buffer_.substr(0, n - 2);
  buffer_.erase(0, n);
  return line;
}

// Collects lines until one has a space after the code or nothing at all; a hyphen means that more
// follow. "250-a" and "250 b" become code 250 with the lines "a" and "b".
Result<SmtpReply> SmtpConnection::readReply() {
  SmtpReply reply;
  for (;;) {
    auto line = readLine();
    if (!line) return fail(line.error());
    const std::string& l = *line;
    // The length test comes first so that the indexing after it stays within the line.
    bool wellFormed = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                      std::isdigit(static_cast<unsigned char>(l[1])) &&
                      std::isdigit(static_cast<unsigned char>(l[2])) &&
                      (l.size() == 3 || l[3] == ' ' || l[3] == '-');
    if (!wellFormed) return failMsg(fmt::format("read reply: malformed line {:?}", l));
    int code = std::stoi(l.substr(0, 3));
    if (reply.code != 0 && code != reply.code) {
      return failMsg(fmt::format("read reply: mixed codes in {:?}", l));
    }
    reply.code = code;
    // A line without text still adds an empty entry, so a returned reply has at least one.
    reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
    if (l.size() == 3 || l[3] == ' ') return reply;
  }
}

Status SmtpConnection::writeAll(std::string_view data) {
  // asio::buffer refers to data without copying it, so the bytes must last until the handler has
  // run; runIo does not return before that.
  error_code ec = runIo([&](Done done) {
    auto handler = [done](const error_code& e, std::size_t) { done(e); };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(data), handler);
    } else {
      asio::async_write(plain_, asio::buffer(data), handler);
    }
  });
  if (ec) return failMsg("write: " + describe(ec));
  return {};
}

Result<SmtpReply> SmtpConnection::command(std::string_view line) {
  std::string wire(line);
  wire += "\r\n";
  if (auto s = writeAll(wire); !s) return fail(s.error());
  return readReply();
}

Result<SmtpReply> SmtpConnection::sendData(std::string_view message) {
  if (auto s = writeAll(dotStuffed(message)); !s) return fail(s.error());
  return readReply();
}

}  // namespace evenko::mail
