#pragma once
// The response a handler builds. It is buffered whole and sent by the connection after the
// handler chain returns, so a middleware can still look at or replace what the handler
// wrote. Like the request, it belongs to one thread at a time.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace evenko::http {

class Request;
class Stream;

// Receives the connection of a request that a handler took over (WebSocket upgrade), plain
// or TLS as the client came. Runs on an I/O thread and must not block; the stream's
// executor is the connection's strand.
using TakeOverFn = std::function<void(Stream, Request)>;

class Response {
 public:
  // 200 until a handler sets one.
  int status() const { return status_ == 0 ? 200 : status_; }
  void setStatus(int status) { status_ = status; }
  // A status or a body has been set.
  bool written() const { return status_ != 0 || !body().empty(); }

  boost::beast::http::fields& headers() { return headers_; }
  const boost::beast::http::fields& headers() const { return headers_; }
  std::string_view header(std::string_view name) const;
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);

  std::string_view body() const { return borrowed_.data() ? borrowed_ : owned_; }
  void write(std::string_view bytes);
  void setBody(std::string body);
  // A body that lives for the whole process (embedded files): sent without a copy.
  void setStaticBody(std::string_view body);

  // Hands the connection to fn once the handler chain has returned; nothing is written.
  void takeOver(TakeOverFn fn) { takeOver_ = std::move(fn); }
  bool takenOver() const { return static_cast<bool>(takeOver_); }
  TakeOverFn releaseTakeOver() { return std::move(takeOver_); }

 private:
  int status_ = 0;
  boost::beast::http::fields headers_;
  std::string owned_;
  std::string_view borrowed_;
  TakeOverFn takeOver_;
};

}  // namespace evenko::http
