#include "http/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <unordered_map>

#include "core/memory.hpp"
#include "core/strings.hpp"
#include "http/deferral.hpp"
#include "http/respond.hpp"
#include "http/static_files.hpp"
#include "http/stream.hpp"
#include "http/worker_pool.hpp"

namespace evenko::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace detail {

constexpr auto kLinger = std::chrono::milliseconds(500);

std::vector<std::unique_ptr<net::io_context>> makeLoops(int n) {
  std::vector<std::unique_ptr<net::io_context>> loops;
  for (int i = 0; i < std::max(1, n); ++i) loops.push_back(std::make_unique<net::io_context>(1));
  return loops;
}

class Connection;

// One listening socket and its accept loop (plain HTTP or HTTPS).
struct Listener {
  Listener(net::io_context& loop, bool tls) : acceptor(loop), retry(loop), tls(tls) {}
  tcp::acceptor acceptor;
  net::steady_timer retry;
  Duration backoff{0};
  const bool tls;
};

// Everything the listener and the connections share. Connections hold a reference: the
// core outlives them (the destructor stops the I/O threads before it goes).
struct ServerCore {
  ServerCore(ServerOptions o, Root r);

  void start(tcp::socket socket, bool tls);
  void forget(const Connection* c);
  bool shuttingDown() const;
  // path: the request's percent-decoded path.
  RouteMatch route(std::string_view method, std::string_view path, const HeaderFn& header) const;
  void runChain(Request& req, Response& res) const;
  // Calls fn on every live connection's I/O thread.
  void forEachConnection(const std::function<void(Connection&)>& fn);

  void accept(Listener& l);
  void onAccept(Listener& l, beast::error_code ec, tcp::socket socket);
  void acceptDone(Status result);
  void stopAccepting();
  std::shared_ptr<net::ssl::context> tlsContext() const;

  const ServerOptions opts;
  const Root root;
  Context baseCtx = Context::background();
  CancelFn cancelBase;
  WorkerPool workers;
  // One event loop per I/O thread, each running its share of the connections alone: no
  // lock between the threads and no strand within a connection. The first also accepts.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::size_t nextIoc = 0;  // round robin, used by the accepting loop only
  // Both accept on the first loop.
  Listener plain;
  std::optional<Listener> secure;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> listening{false};  // set once by listen(); never reset
  std::atomic<int> boundPort{0};
  std::atomic<int> boundTlsPort{0};

  mutable std::mutex tlsMu;  // guards tls: swapped by setTlsCertificate
  std::shared_ptr<net::ssl::context> tls;

  mutable std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns;
  bool shutdown = false;
  std::optional<Status> acceptResult;
};

// One client connection; every member function runs on its I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, Stream stream)
      : core_(core),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        secure_(stream_.secure()),
        remote_(peerText()) {}

  void start();
  void closeIfIdle() {
    if (idle_) close();
  }
  void close();
  net::any_io_executor executor() const { return executor_; }

 private:
  std::string peerText();
  void readNext();
  void readHeader();
  void onHeader(beast::error_code ec);
  void continueBody();
  void readBody();
  void dispatch(bool tooLarge);
  // The chain deferred its answer (on the thread that ran it).
  void park(Request req, Response res);
  void watchClient(std::shared_ptr<Deferral> answer);
  void onWatched(beast::error_code ec, std::size_t n);
  void respond(Request req, Response res);
  void takeOver(Request req, TakeOverFn fn);
  void onWritten(beast::error_code ec);
  void replyAndClose(int status, std::string_view text);
  void lingerAndClose();
  void discardInput();

  ServerCore& core_;
  Stream stream_;  // moved out when a handler takes the connection over
  const net::any_io_executor executor_;
  const bool secure_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  RouteMatch match_;  // the router's decision for the request being read
  Response res_;      // the response being written (owns the body)
  std::optional<bhttp::response<bhttp::buffer_body>> msg_;
  std::string raw_;  // a fixed reply written outside the chain
  bool idle_ = false;
  bool keepAlive_ = false;
  bool unreadInput_ = false;  // the request was answered before it was read whole
  bool closed_ = false;
  // A deferred answer being waited for: the connection reads meanwhile, to notice a client
  // that goes away (bytes that come are kept for the next request).
  std::shared_ptr<Deferral> awaiting_;
  bool watching_ = false;        // that read is pending
  bool readAfterWatch_ = false;  // the answer went out first: the read goes on as the next
};

std::string Connection::peerText() {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (auto answer = std::move(awaiting_)) answer->abandon();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.tcp().close();
  core_.forget(this);
}

// A TLS connection first completes its handshake within the head's time limit: a client
// that opens the connection and says nothing is dropped like one that trickles its head.
// Until then it counts as idle (a shutdown closes it).
void Connection::start() {
  if (!secure_) return readNext();
  stream_.tcp().expires_after(core_.opts.readHeaderTimeout);
  idle_ = true;
  stream_.async_handshake([self = shared_from_this()](beast::error_code ec) {
    self->idle_ = false;
    if (ec || self->closed_) return self->close();
    self->readNext();
  });
}

void Connection::readNext() {
  if (core_.shuttingDown()) return close();
  if (buffer_.size() > 0) return readHeader();  // the next request is already here
  stream_.tcp().expires_after(core_.opts.idleTimeout);
  idle_ = true;
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->idle_ = false;
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->readHeader();
                          });
}

void Connection::readHeader() {
  stream_.tcp().expires_after(core_.opts.readHeaderTimeout);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_.opts.headerLimit));
  parser_->body_limit(boost::none);  // decided per route once the head is known
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

// A request the parser refused, as opposed to a peer that went away or took too long.
bool malformed(const beast::error_code& ec) {
  static const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == httpErrors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

void Connection::onHeader(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return replyAndClose(431, "431 Request Header Fields Too Large");
  }
  if (ec) return malformed(ec) ? replyAndClose(400, "400 Bad Request") : close();
  const auto& head = parser_->get();
  auto url = boost::urls::parse_origin_form(head.target());
  if (!url) return replyAndClose(400, "400 Bad Request");
  match_ = core_.route(head.method_string(), url->path(),
                       [&head](std::string_view name) -> std::string_view { return head[name]; });
  const std::size_t limit = match_.bodyLimit;
  if (parser_->content_length() && *parser_->content_length() > limit) return dispatch(true);
  parser_->body_limit(limit);
  stream_.tcp().expires_after(core_.opts.readTimeout);
  // A large body is received into one buffer of its announced size.
  if (auto n = parser_->content_length()) reserveLarge(parser_->get().body(), *n);
  continueBody();
}

// A client that waits for "100 Continue" before sending its body gets it now.
void Connection::continueBody() {
  bool expects = beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
  if (!expects || parser_->is_done()) return readBody();
  raw_ = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(stream_, net::buffer(raw_),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->readBody();
                   });
}

void Connection::readBody() {
  if (parser_->is_done()) return dispatch(false);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec == bhttp::error::body_limit) return self->dispatch(true);
                      if (ec) return self->close();
                      self->dispatch(false);
                    });
}

void Connection::dispatch(bool tooLarge) {
  stream_.tcp().expires_never();
  keepAlive_ = !tooLarge && parser_->get().keep_alive();
  unreadInput_ = tooLarge;
  Request req(parser_->release(), remote_, core_.baseCtx);
  parser_.reset();
  req.setSecure(secure_);
  req.setBodyTooLarge(tooLarge);
  const bool nonBlocking = match_.nonBlocking;
  req.setMatch(std::exchange(match_, RouteMatch{}));
  if (nonBlocking) {
    // Answered here, on this connection's I/O thread: a hand-off would cost more than the
    // work.
    Response res;
    core_.runChain(req, res);
    if (res.deferred()) return park(std::move(req), std::move(res));
    return respond(std::move(req), std::move(res));
  }
  if (!core_.workers.admit()) {
    // More requests wait than the workers can take up soon: said at once, and the
    // connection stays usable.
    Response busy;
    sendText(busy, 503, "503 Service Unavailable");
    busy.setHeader("Retry-After", "1");
    return respond(std::move(req), std::move(busy));
  }
  core_.workers.post([self = shared_from_this(), req = std::move(req)]() mutable {
    Response res;
    self->core_.runChain(req, res);
    if (res.deferred()) return self->park(std::move(req), std::move(res));
    net::post(self->executor(), [self, req = std::move(req), res = std::move(res)]() mutable {
      self->respond(std::move(req), std::move(res));
    });
  });
}

void Connection::park(Request req, Response res) {
  auto answer = res.releaseDeferral();
  // Posted before the park: the watch is set up before an answer can be sent.
  net::post(executor_, [self = shared_from_this(), answer] { self->watchClient(answer); });
  answer->park(
      std::move(req), std::move(res), [self = shared_from_this()](Request req, Response res) {
        net::post(self->executor(), [self, req = std::move(req), res = std::move(res)]() mutable {
          self->respond(std::move(req), std::move(res));
        });
      });
}

void Connection::watchClient(std::shared_ptr<Deferral> answer) {
  if (closed_) return answer->abandon();
  awaiting_ = std::move(answer);
  // A client that already sent more is there; one whose body was left unread is not read.
  if (buffer_.size() > 0 || unreadInput_) return;
  watching_ = true;
  stream_.async_read_some(
      buffer_.prepare(4096),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatched(ec, n); });
}

void Connection::onWatched(beast::error_code ec, std::size_t n) {
  watching_ = false;
  idle_ = false;
  // Gone before its answer (close abandons it), or after it.
  if (ec) return close();
  buffer_.commit(n);
  if (std::exchange(readAfterWatch_, false)) readHeader();
}

// A Set-Cookie value already carrying the Secure attribute.
bool hasSecureAttribute(std::string_view cookie) {
  for (std::size_t at = cookie.find(';'); at != std::string_view::npos;) {
    std::size_t next = cookie.find(';', at + 1);
    if (str::equalFoldAscii(str::trimSpace(cookie.substr(at + 1, next - at - 1)), "secure")) {
      return true;
    }
    at = next;
  }
  return false;
}

void Connection::respond(Request req, Response res) {
  if (closed_) return;
  awaiting_.reset();
  if (res.takenOver()) return takeOver(std::move(req), res.releaseTakeOver());
  res_ = std::move(res);
  keepAlive_ = keepAlive_ && !core_.shuttingDown();
  const int status = res_.status();
  msg_.emplace(static_cast<bhttp::status>(status), 11);
  for (const auto& f : res_.headers()) {
    if (secure_ && f.name() == bhttp::field::set_cookie && !hasSecureAttribute(f.value())) {
      msg_->insert(f.name_string(), std::string(f.value()) + "; Secure");
    } else {
      msg_->insert(f.name_string(), f.value());
    }
  }
  msg_->set(
      bhttp::field::date,
      formatHttpDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  msg_->keep_alive(keepAlive_);
  std::string_view body = res_.body();
  const bool bodyless = status == 204 || status == 304 || status < 200;
  if (!bodyless) msg_->content_length(body.size());
  if (bodyless || req.method() == "HEAD") body = {};
  msg_->body().data = body.empty() ? nullptr : const_cast<char*>(body.data());
  msg_->body().size = body.size();
  msg_->body().more = false;
  stream_.tcp().expires_after(core_.opts.writeTimeout);
  bhttp::async_write(
      stream_, *msg_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
}

void Connection::onWritten(beast::error_code ec) {
  msg_.reset();
  res_ = Response();
  if (ec) return close();
  if (!keepAlive_) return unreadInput_ ? lingerAndClose() : close();
  if (watching_) {
    // The read watching the client goes on as the wait for the next request.
    if (core_.shuttingDown()) return close();
    readAfterWatch_ = true;
    stream_.tcp().expires_after(core_.opts.idleTimeout);
    idle_ = true;
    return;
  }
  readNext();
}

void Connection::takeOver(Request req, TakeOverFn fn) {
  closed_ = true;
  core_.forget(this);
  stream_.tcp().expires_never();
  try {
    fn(std::move(stream_), std::move(req));
  } catch (...) {
    // The taker owns the socket now; whatever it left behind closes with it.
  }
}

void Connection::replyAndClose(int status, std::string_view text) {
  raw_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reasonPhrase(status), text.size(), text);
  stream_.tcp().expires_after(core_.opts.writeTimeout);
  net::async_write(stream_, net::buffer(raw_),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->lingerAndClose();
                   });
}

// Closing a socket with unread input makes the system send a reset, which can destroy the
// answer before the client reads it. So: end our side, then read and drop what the client
// still sends, for a short while.
void Connection::lingerAndClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.tcp().expires_after(kLinger);
  buffer_.clear();
  discardInput();
}

void Connection::discardInput() {
  stream_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->discardInput();
                          });
}

ServerCore::ServerCore(ServerOptions o, Root r)
    : opts(std::move(o)),
      root(std::move(r)),
      workers(static_cast<std::size_t>(std::max(1, opts.workers)), opts.maxQueuedRequests),
      iocs(makeLoops(opts.ioThreads)),
      plain(*iocs.front(), false) {
  if (opts.tlsPort >= 0) secure.emplace(*iocs.front(), true);
  std::tie(baseCtx, cancelBase) = Context::background().with_cancel();
}

std::shared_ptr<net::ssl::context> ServerCore::tlsContext() const {
  std::lock_guard lock(tlsMu);
  return tls;
}

bool ServerCore::shuttingDown() const {
  std::lock_guard lock(mu);
  return shutdown;
}

RouteMatch ServerCore::route(std::string_view method, std::string_view path,
                             const HeaderFn& header) const {
  RouteMatch blocking;
  blocking.bodyLimit = kDefaultBodyLimit;
  if (!root.route) return blocking;
  return root.route(method, path, header);
}

void ServerCore::runChain(Request& req, Response& res) const {
  try {
    root.handler(req, res);
  } catch (...) {  // the chain has its own recovery; this guards the worker thread
    res = Response();
    sendText(res, 500, "500 Internal Server Error");
  }
}

void ServerCore::start(tcp::socket socket, bool secureListener) {
  {
    std::lock_guard lock(mu);
    if (conns.size() >= opts.maxConnections) {
      // At the cap: a short answer if the socket takes it now, then the connection goes.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
          "Connection: close\r\n\r\n";
      beast::error_code ec;
      socket.non_blocking(true, ec);
      socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      return;
    }
  }
  // An answer goes out as soon as it is written: with Nagle's algorithm a kept-alive
  // client's next request waited for the peer's delayed acknowledgement (about 40 ms).
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> c;
  if (secureListener) {
    auto tlsNow = tlsContext();
    if (!tlsNow) return;  // no certificate yet: the socket closes here
    c = std::make_shared<Connection>(*this, Stream(std::move(socket), std::move(tlsNow)));
  } else {
    c = std::make_shared<Connection>(*this, Stream(std::move(socket)));
  }
  {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  net::dispatch(c->executor(), [c] { c->start(); });
}

void ServerCore::forget(const Connection* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  if (conns.empty()) cv.notify_all();
}

void ServerCore::forEachConnection(const std::function<void(Connection&)>& fn) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [p, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) net::post(c->executor(), [c, fn] { fn(*c); });
}

bool transientAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::try_again;
}

void ServerCore::accept(Listener& l) {
  net::io_context& loop = *iocs[nextIoc++ % iocs.size()];
  l.acceptor.async_accept(
      loop, [this, &l](beast::error_code ec, tcp::socket s) { onAccept(l, ec, std::move(s)); });
}

void ServerCore::onAccept(Listener& l, beast::error_code ec, tcp::socket socket) {
  if (shuttingDown()) return acceptDone({});
  if (!ec) {
    l.backoff = Duration::zero();
    start(std::move(socket), l.tls);
    return accept(l);
  }
  if (!transientAcceptError(ec)) return acceptDone(failMsg("accept: " + ec.message()));
  // Out of descriptors and the like: wait a little and try again, as long as it lasts.
  using std::chrono::milliseconds;
  l.backoff = std::min<Duration>(std::max<Duration>(l.backoff * 2, milliseconds(5)),
                                 std::chrono::seconds(1));
  l.retry.expires_after(l.backoff);
  l.retry.async_wait([this, &l](beast::error_code) {
    if (shuttingDown()) return acceptDone({});
    accept(l);
  });
}

// The first listener to end decides serve()'s result.
void ServerCore::acceptDone(Status result) {
  std::lock_guard lock(mu);
  if (!acceptResult) acceptResult = std::move(result);
  cv.notify_all();
}

void ServerCore::stopAccepting() {
  net::post(plain.acceptor.get_executor(), [this] {
    for (Listener* l : {&plain, secure ? &*secure : nullptr}) {
      if (!l) continue;
      beast::error_code ec;
      l->acceptor.close(ec);
      l->retry.cancel();
    }
  });
}

}  // namespace detail

Server::Server(ServerOptions opts, Root root)
    : core_(std::make_unique<detail::ServerCore>(std::move(opts), std::move(root))) {}

Server::~Server() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.shutdown = true;
  }
  c.stopAccepting();
  c.cancelBase();
  c.forEachConnection([](detail::Connection& conn) { conn.close(); });
  c.workers.stop();
  c.workers.join();
  c.work.clear();
  for (auto& loop : c.iocs) loop->stop();
  for (auto& t : c.ioThreads) t.join();
}

namespace {

Status bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return failMsg(ec.message());
  }
  return {};
}

// Every interface (IPv6 and IPv4 when the system has both) or the one address.
Status listenOn(tcp::acceptor& acceptor, const std::string& host, int port) {
  const auto p = static_cast<unsigned short>(port);
  Status st;
  if (host.empty()) {
    st = bindAndListen(acceptor, {net::ip::address_v6::any(), p});
    if (!st) st = bindAndListen(acceptor, {net::ip::address_v4::any(), p});
  } else {
    beast::error_code ec;
    auto addr = net::ip::make_address(host, ec);
    st = ec ? failMsg(ec.message()) : bindAndListen(acceptor, {addr, p});
  }
  if (!st) return fail(wrap(st.error(), "listen tcp {}:{}", host, port));
  return {};
}

}  // namespace

Status Server::listen() {
  auto& c = *core_;
  if (c.listening) return {};
  if (auto st = listenOn(c.plain.acceptor, c.opts.host, c.opts.port); !st) return st;
  if (c.secure) {
    if (auto st = listenOn(c.secure->acceptor, c.opts.host, c.opts.tlsPort); !st) {
      beast::error_code ignored;
      c.plain.acceptor.close(ignored);
      return st;
    }
    c.boundTlsPort = c.secure->acceptor.local_endpoint().port();
  }
  c.boundPort = c.plain.acceptor.local_endpoint().port();
  c.listening = true;
  for (auto& loop : c.iocs) {
    c.work.emplace_back(loop->get_executor());
    c.ioThreads.emplace_back([&loop = *loop] { loop.run(); });
  }
  return {};
}

int Server::port() const { return core_->boundPort; }

int Server::tlsPort() const { return core_->boundTlsPort; }

Status Server::setTlsCertificate(std::string_view certChainPem, std::string_view keyPem) {
  auto ctx = makeServerTlsContext(certChainPem, keyPem);
  if (!ctx) return fail(ctx.error());
  std::lock_guard lock(core_->tlsMu);
  core_->tls = std::move(*ctx);
  return {};
}

std::size_t Server::queuedRequests() const { return core_->workers.waiting(); }

Status Server::serve() {
  auto& c = *core_;
  if (c.shuttingDown()) return {};
  if (auto st = listen(); !st) return st;
  {
    std::lock_guard lock(c.mu);
    if (c.shutdown) return {};
    c.acceptResult.reset();
  }
  net::post(c.plain.acceptor.get_executor(), [&c] {
    c.accept(c.plain);
    if (c.secure) c.accept(*c.secure);
  });
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&c] { return c.acceptResult.has_value(); });
  return *c.acceptResult;
}

Status Server::shutdown(Duration drain) {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.shutdown = true;
  }
  c.stopAccepting();
  c.forEachConnection([](detail::Connection& conn) { conn.closeIfIdle(); });
  std::unique_lock lock(c.mu);
  if (c.cv.wait_for(lock, drain, [&c] { return c.conns.empty(); })) return {};
  std::size_t left = c.conns.size();
  lock.unlock();
  c.cancelBase();
  c.forEachConnection([](detail::Connection& conn) { conn.close(); });
  return fail(wrap(Error::of(ErrDeadlineExceeded), "{} connections still busy", left));
}

}  // namespace evenko::http
