#pragma once
// The HTTP/1.1 server: a few I/O threads run accept, read and write (each its own event
// loop with its share of the connections, never blocking), and a bounded pool of worker
// threads runs the handler chain, which may block; routes that never block run on the
// I/O thread that read them. Requests are read whole before the chain runs: headers up
// to headerLimit (431 above it), bodies up to the route's body limit (larger ones are not
// read; the request reaches the chain marked bodyTooLarge and the connection closes after
// the answer). idleTimeout bounds the wait for a request on an open connection,
// readHeaderTimeout the head from its first byte, readTimeout the body after it, and
// writeTimeout sending the response; past any of them the connection is closed.
//
// With tlsPort set, a second listener speaks HTTPS: the same limits, router and workers,
// each connection starting with a TLS handshake bounded by readHeaderTimeout. Its
// certificate can be replaced while the server runs (setTlsCertificate): connections
// accepted afterwards use the new one, open ones keep theirs. Requests know which
// listener they came through (Request::secure), and a Set-Cookie sent over TLS always
// carries Secure.
//
// Lifecycle: listen() binds and starts the I/O threads, serve() accepts until shutdown(),
// shutdown() drains, the destructor stops everything. Connections taken over by a handler
// (Response::takeOver) are forgotten: shutdown does not wait for them, but their sockets
// use this server's I/O threads and must be closed before the Server is destroyed.
// listen() is called once (serve() calls it when it was not); serve() and shutdown() may
// be called from different threads, and shutdown() before serve() makes serve() return.

#include <chrono>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/handler.hpp"

namespace evenko::http {

struct ServerOptions {
  std::string host;  // empty: every interface
  int port = 0;      // 0: the operating system picks one
  // The HTTPS listener's port: -1 none, 0 one the operating system picks.
  int tlsPort = -1;
  // From a request's first byte to the end of its headers: a client trickling its head
  // is dropped.
  Duration readHeaderTimeout = std::chrono::seconds(10);
  // From the end of the headers to the end of the body.
  Duration readTimeout = std::chrono::seconds(60);
  // A kept-alive connection waiting for its next request.
  Duration idleTimeout = std::chrono::seconds(60);
  Duration writeTimeout = std::chrono::seconds(600);
  int ioThreads = 2;
  int workers = 16;
  // Requests waiting for a worker; beyond, the answer is 503 at once.
  std::size_t maxQueuedRequests = 1024;
  // Open connections; a further one gets a 503 and is closed.
  std::size_t maxConnections = 10000;
  std::size_t headerLimit = 8 * 1024;
};

namespace detail {
struct ServerCore;
}

class Server {
 public:
  Server(ServerOptions opts, Root root);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening sockets. Failure: "listen tcp <host>:<port>: <reason>".
  Status listen();
  // The bound port (after listen), else 0.
  int port() const;
  // The bound HTTPS port (after listen), else 0.
  int tlsPort() const;
  // The certificate chain and key (PEM) for HTTPS connections accepted from now on.
  // Thread-safe. Refused PEM leaves the previous one in place: "tls certificate: ..." or
  // "tls key: ...". Until one is set, HTTPS connections are closed at once.
  Status setTlsCertificate(std::string_view certChainPem, std::string_view keyPem);
  // Requests read and waiting for a worker (the queue that maxQueuedRequests bounds).
  std::size_t queuedRequests() const;
  // Accepts connections until shutdown (then returns success); an error only when accepting
  // fails for another reason ("accept: <reason>"). Calls listen() when not yet bound.
  Status serve();
  // Stops accepting, closes idle connections and waits up to `drain` for requests in
  // progress. When some are still running then, their contexts are cancelled, their
  // connections closed, and the error says how many were left.
  Status shutdown(Duration drain);

 private:
  std::unique_ptr<detail::ServerCore> core_;
};

}  // namespace evenko::http
