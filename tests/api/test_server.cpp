/*
 * Drives a server over real loopback sockets and collects what it answers and logs. Client runs
 * one connection, turning asynchronous Beast calls into blocking ones with a time limit, and the
 * free functions build single requests, sign-in, readiness polling and simultaneous requests on
 * it. RunningServer and RunningApp host the code under test on a thread of this process; both must
 * be told to shut down before that thread is joined. LogCapture diverts log lines into memory for
 * as long as it lives.
 */
#include "test_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/error.hpp>
#include <future>
#include <latch>
#include <optional>

#include "app/config.hpp"
#include "log/log.hpp"

namespace evenko::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

std::string Reply::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> Reply::all(std::string_view name) const {
  std::vector<std::string> out;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

// Throws when the connection is refused; waitHealthy relies on this to recognise a server that
// isn't up yet.
Client::Client(int port) : socket_(ioc_) {
  socket_.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
}

template <class Start>
boost::system::error_code Client::await(Start start) {
  std::optional<boost::system::error_code> result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped, so without this the second operation on
  // a connection would never run.
  ioc_.restart();
  ioc_.run_for(kHangGuard);
  if (!result) {
    ADD_FAILURE() << "the server did not answer within " << kHangGuard.count() << " s";
    boost::system::error_code ignored;
    // Closing the socket aborts the pending operation, and the run below lets its handler finish.
    // The handler refers to locals of this call, so it must not be left queued on return.
    socket_.close(ignored);
    ioc_.restart();
    ioc_.run();
  }
  return result.value_or(net::error::timed_out);
}

Reply Client::send(std::string_view method, std::string_view target, std::string body,
                   const Headers& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, "Host")) {
      req.set(bhttp::field::host, v);  // a given Host replaces the default
    } else {
      req.insert(k, v);
    }
  }
  req.body() = std::move(body);
  // An empty POST or PUT still gets "Content-Length: 0", while a GET without a body gets no length
  // header.
  if (!req.body().empty() || method == "POST" || method == "PUT") req.prepare_payload();
  if (await([&](auto done) { bhttp::async_write(socket_, req, done); })) return {};
  return read(method == "HEAD");
}

void Client::sendRaw(std::string_view bytes) {
  (void)await([&](auto done) {
    net::async_write(socket_, net::buffer(bytes.data(), bytes.size()), done);
  });
}

Reply Client::read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length but has no body; without skipping, the read would wait
  // for bytes that never come.
  parser.skip(head);
  if (await([&](auto done) { bhttp::async_read(socket_, buffer_, parser, done); })) return {};
  auto msg = parser.release();
  Reply r;
  r.status = static_cast<int>(msg.result_int());
  r.headers = msg.base();
  r.body = std::move(msg.body());
  return r;
}

std::string Client::readBytes(std::size_t n) {
  std::string out;
  // Bytes that an earlier read pulled in beyond its message are used first. With n = 10 and 4
  // bytes buffered, only 6 are read from the socket. The result is shorter than n if the
  // connection ends early.
  const std::size_t kept = std::min(n, buffer_.size());
  out.append(static_cast<const char*>(buffer_.data().data()), kept);
  buffer_.consume(kept);
  if (out.size() < n) {
    std::string rest(n - out.size(), '\0');
    std::size_t got = 0;
    (void)await([&](auto done) {
      net::async_read(socket_, net::buffer(rest), [&got, done](boost::system::error_code ec,
                                                               std::size_t k) mutable {
        got = k;
        done(ec);
      });
    });
    out.append(rest, 0, got);
  }
  return out;
}

bool Client::closedByServer(std::chrono::milliseconds wait) {
  // Buffered bytes are data not yet consumed, so the answer is false without looking at the
  // socket. So it is when nothing happens within the wait.
  if (buffer_.size() > 0) return false;
  pollfd p{socket_.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // Peeking leaves a received byte in place for the next read.
  return ::recv(socket_.native_handle(), &c, 1, MSG_PEEK) <= 0;  // EOF or reset
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which asks the kernel to choose one; getsockname then
  // reports the choice.
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<Reply> atOnce(int n, const std::function<int(int)>& portOf,
                          const std::function<Reply(Client&, int)>& send) {
  std::vector<Reply> replies(static_cast<std::size_t>(n));
  std::latch start(n);
  {
    // The inner scope joins the threads before the replies are returned. Each connects first and
    // then waits at the latch, so the requests go out together, and each writes only its own slot.
    std::vector<std::jthread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        Client client(portOf(i));
        start.arrive_and_wait();
        replies[static_cast<std::size_t>(i)] = send(client, i);
      });
    }
  }
  return replies;
}

long withStatus(const std::vector<Reply>& replies, int status) {
  return std::count_if(replies.begin(), replies.end(),
                       [status](const Reply& r) { return r.status == status; });
}

Reply request(int port, std::string_view method, std::string_view target, std::string body,
              const Headers& headers) {
  Client c(port);
  return c.send(method, target, std::move(body), headers);
}

bool waitHealthy(int port) {
  return eventually([port] {
    try {
      return request(port, "GET", "/api/health").status == 200;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  });
}

Headers signIn(int port, const std::string& login, const std::string& password) {
  Reply r = request(port, "POST", "/api/login",
                    fmt::format("{{\"login\":\"{}\",\"password\":\"{}\"}}", login, password));
  EXPECT_EQ(200, r.status) << r.body;
  const std::string cookie = r.header("Set-Cookie");
  // Keeps only the name and value: "sid=abc; Path=/" becomes "sid=abc".
  return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
}

RunningServer::RunningServer(http::Root root, http::ServerOptions opts) {
  opts.port = 0;
  server_ = std::make_unique<http::Server>(opts, std::move(root));
  // Listening starts before the serving thread, so a client can connect as soon as the constructor
  // returns.
  if (auto st = server_->listen(); !st) throw std::runtime_error(st.error().text());
  serving_ = std::thread([this] { (void)server_->serve(); });
}

Status RunningServer::stop(Duration drain) {
  // A second call returns success at once, so the destructor may follow an explicit stop.
  if (stopped_) return {};
  stopped_ = true;
  Status st = server_->shutdown(drain);
  serving_.join();
  return st;
}

RunningServer::~RunningServer() { (void)stop(std::chrono::seconds(5)); }

LogCapture::LogCapture() {
  log::setTestSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

// The sink holds a pointer to this object and has to be removed before it goes.
LogCapture::~LogCapture() { log::setTestSink({}); }

std::vector<boost::json::object> LogCapture::records() const {
  std::lock_guard lock(mu_);
  std::vector<boost::json::object> out;
  for (const auto& l : lines_) out.push_back(boost::json::parse(l).as_object());
  return out;
}

std::vector<boost::json::object> LogCapture::withMsg(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& r : records()) {
    if (const auto* m = r.if_contains("msg"); m && m->is_string() && m->as_string() == msg) {
      out.push_back(r);
    }
  }
  return out;
}

Status RunningApp::start(const std::string& yaml, app::Hooks hooks) {
  stop();
  auto cfg = app::ConfigFromYaml(yaml);
  if (!cfg) return fail(cfg.error());
  auto [run, cancel] = Context::background().with_cancel();
  auto [app, st] = app::NewApp(run, std::move(*cfg), std::move(hooks));
  app_ = std::move(app);
  if (!st) {
    // NewApp can hand back an app together with an error; it is closed here, since stop() would
    // call a cancel function that was not set for it.
    app_->Close();
    app_.reset();
    return st;
  }
  cancel_ = std::move(cancel);
  // Shared with the callback, which may still fire after start() has given up waiting.
  auto serving = std::make_shared<std::promise<int>>();
  auto port = serving->get_future();
  app_->onServing([serving](int p) { serving->set_value(p); });
  runner_ = std::thread([this, run = run] { (void)app_->Run(run); });
  // A guard against a server that never comes up, not a measure of speed.
  if (port.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The app, its cancel function and its thread are already stored, so a later stop() can end
    // them.
    return failMsg("server did not start");
  }
  port_ = port.get();
  return {};
}

void RunningApp::stop() {
  if (!app_) return;
  // Cancelling makes Run return, the join waits for that, and only then is the app closed.
  cancel_();
  runner_.join();
  app_->Close();
  app_.reset();
}

}  // namespace evenko::testing
