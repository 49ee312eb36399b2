#pragma once
// Test support: a real server on a port chosen by the system, and a small blocking HTTP
// client that speaks to it over a real socket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/router.hpp"
#include "app/app.hpp"
#include "http/server.hpp"

namespace evenko::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How long a test client waits for one step (a write, an answer) before it fails the test
// and gives up: a guard against a hang, never a measure of speed.
inline constexpr std::chrono::seconds kHangGuard{120};

// Polls until `done` holds; false (after the hang guard) when it never did. For waiting on
// a condition the test can observe (a queue depth, a count), never on time itself.
template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The X-Trace-Id of an answer that no trace recorded.
inline const std::string kZeroTrace(32, '0');

struct Reply {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;

  std::string header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// One keep-alive connection. Every write and read is bounded by the hang guard: a server
// that never answers fails the test (status 0) instead of holding the run until ctest's limit.
class Client {
 public:
  explicit Client(int port);
  // Sends one request and reads its answer. A connection the server closed gives status 0.
  Reply send(std::string_view method, std::string_view target, std::string body = {},
             const Headers& headers = {});
  // Writes bytes as they are, without reading.
  void sendRaw(std::string_view bytes);
  // Reads one answer (after sendRaw).
  Reply read(bool head = false);
  // Reads exactly n bytes as they come (after a protocol switch); fewer when the
  // connection ended.
  std::string readBytes(std::size_t n);
  // Waits (up to `wait`) for the server to close the connection; true when it did.
  bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  // Runs one asynchronous step to its end, at most the hang guard.
  template <class Start>
  boost::system::error_code await(Start start);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A port of 127.0.0.1 that nobody listens on right now, for a process that must be told
// its port.
int unusedPort();

// A request on a fresh connection.
Reply request(int port, std::string_view method, std::string_view target, std::string body = {},
              const Headers& headers = {});

// n requests sent at the same moment, each on a connection of its own made beforehand
// (to portOf(i)); send(client, i) sends request i. The answers in order.
std::vector<Reply> atOnce(int n, const std::function<int(int)>& portOf,
                          const std::function<Reply(Client&, int)>& send);
// How many of the replies have this status.
long withStatus(const std::vector<Reply>& replies, int status);

// Waits (up to the hang guard) until the server at `port` answers its health check.
bool waitHealthy(int port);

// Logs in on the server at `port` (expecting 200) and returns the session cookie header.
Headers signIn(int port, const std::string& login = "admin",
               const std::string& password = "admin-secret");

// A Server running `root` on its own thread until destroyed.
class RunningServer {
 public:
  explicit RunningServer(http::Root root, http::ServerOptions opts = {});
  ~RunningServer();
  int port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  // Shuts down with `drain` and waits for serve() to return.
  Status stop(Duration drain);

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  bool stopped_ = false;
};

// The API as the application builds it.
class ApiServer : public RunningServer {
 public:
  explicit ApiServer(api::Settings settings, http::Authenticator* auth = nullptr,
                     api::RouteLimits limits = {})
      : RunningServer(api::NewRouter(api::Handler(std::move(settings)), auth, limits)) {}
};

// Accepts the session "good-session" as user 7; anything else is "invalid session".
class FakeAuth : public http::Authenticator {
 public:
  Result<http::Principal> ValidateSession(const Context&, const std::string& id) override {
    if (id == "good-session") return http::Principal{.userId = 7};
    return failMsg("invalid session");
  }
};

// A whole application built by NewApp from a YAML configuration and served in this
// process on the port the configuration names (0: any free one).
class RunningApp {
 public:
  RunningApp() = default;
  ~RunningApp() { stop(); }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Builds and serves; NewApp's failure (after closing what it built) when it fails.
  Status start(const std::string& yaml, app::Hooks hooks = {});
  // Cancels the run, waits for Run to return and closes the application. Idempotent.
  void stop();
  int port() const { return port_; }

 private:
  std::unique_ptr<app::App> app_;
  CancelFn cancel_;
  std::thread runner_;
  int port_ = 0;
};

// Collects the log records written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<boost::json::object> records() const;
  // Records whose "msg" is msg.
  std::vector<boost::json::object> withMsg(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace evenko::testing
