#pragma once
// The response a handler builds. It is buffered whole and sent by the connection after the
// handler chain returns, so a middleware can still look at or replace what the handler
// wrote. Like the request, it belongs to one thread at a time.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace evenko::http {

class Request;
class Response;
class Stream;

namespace detail {
class Deferral;
}

// Finishes an answer that a handler deferred (Response::defer), from any thread. Copyable;
// every copy finishes the same answer.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::Deferral> d) : d_(std::move(d)) {}
  // Writes the answer (write runs on the calling thread) and has the connection send it.
  // The first call wins; false when the answer was finished before or the client went away.
  bool finish(std::function<void(Response&)> write) const;
  // fn runs once, on whichever thread notices, when the client goes away (or the server
  // closes the connection) before the answer is finished; at once when that has happened.
  void onAbandon(std::function<void()> fn) const;

 private:
  std::shared_ptr<detail::Deferral> d_;
};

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

  // Answers later: the handler returns at once and no worker waits for the answer; the
  // Responder finishes it from any thread. Meanwhile the connection watches the client,
  // and the Responder hears when it goes away.
  Responder defer();
  bool deferred() const { return static_cast<bool>(deferral_); }
  // A middleware's work once the answer is complete (its log line, its span): at once when
  // the handler has answered, else when the deferred answer is finished or abandoned (then
  // with status 499). The request and response are passed in: capture neither.
  void whenAnswered(Request& req, std::move_only_function<void(Request&, Response&)> fn);
  std::shared_ptr<detail::Deferral> releaseDeferral() { return std::move(deferral_); }

 private:
  int status_ = 0;
  boost::beast::http::fields headers_;
  std::string owned_;
  std::string_view borrowed_;
  TakeOverFn takeOver_;
  std::shared_ptr<detail::Deferral> deferral_;
};

}  // namespace evenko::http
