#pragma once
// One SMTP conversation over TCP, in plain text or TLS (from the first byte or upgraded
// after STARTTLS). It knows the wire: reply lines, command lines, the DATA transparency
// rule. What to say and when is the client's business (smtp_client.hpp).
//
// Blocking: every call runs its own I/O on a private io_context until it completes or its
// time limit passes; a timed-out or failed connection is closed and useless afterwards.
// Not thread-safe; one per delivery. Errors are plain texts naming the step
// ("read reply: end of file", "tls handshake: hostname mismatch").

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace evenko::mail {

struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, without the code

  // The code and the lines joined by spaces: "550 invalid address".
  std::string text() const;
};

struct TlsOptions {
  std::string hostName;  // the certificate must be valid for this name (or IP address)
  std::string caFile;    // PEM file of trusted authorities; empty: the system's store
};

class SmtpConnection {
 public:
  // Resolves host and connects to the first address that answers, all within
  // connectTimeout. Every later exchange is limited by ioTimeout.
  // Failure: "dial tcp host:port: <reason>".
  static Result<std::unique_ptr<SmtpConnection>> dial(const std::string& host, int port,
                                                      std::chrono::nanoseconds connectTimeout,
                                                      std::chrono::nanoseconds ioTimeout);
  ~SmtpConnection();
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // TLS handshake on the open connection: right after dial for implicit TLS, or after the
  // server's 220 to STARTTLS. The certificate chain and the host name are always checked.
  Status startTls(const TlsOptions& options);
  bool tls() const { return tls_.has_value(); }

  Result<SmtpReply> readReply();
  // Writes one command line (CRLF added) and reads the reply.
  Result<SmtpReply> command(std::string_view line);
  // Writes a CRLF-terminated message with leading dots doubled, then the closing "." line,
  // and reads the reply.
  Result<SmtpReply> sendData(std::string_view message);

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Done = std::function<void(boost::system::error_code)>;

  SmtpConnection(std::chrono::nanoseconds ioTimeout);
  Socket& socket();
  // Starts an operation that reports through `done`, runs it to completion or timeout.
  boost::system::error_code runIo(const std::function<void(Done)>& start);
  Result<std::string> readLine();
  Status writeAll(std::string_view data);

  std::chrono::nanoseconds ioTimeout_;
  boost::asio::io_context ioc_;
  Socket plain_;  // the connection until TLS takes it over
  std::optional<boost::asio::ssl::context> sslContext_;
  std::optional<boost::asio::ssl::stream<Socket>> tls_;
  std::string buffer_;  // received bytes not yet consumed
};

}  // namespace evenko::mail
