// Server limits and lifecycle over real sockets.

#include <gtest/gtest.h>

#include <future>

#include "http/middlewares.hpp"
#include "http/respond.hpp"
#include "http/router.hpp"
#include "http/stream.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

using namespace std::chrono_literals;

// The instance is online because the sync routes answer 404 on an offline one, and BodyLimit needs
// /api/sync/push. The token is the one its sync row sends.
api::Settings onlineSettings() {
  api::Settings s;
  s.instanceID = "A1";
  s.instanceType = "online";
  s.syncToken = "t";
  return s;
}

const std::string kTooLarge = "{\"error\":\"request body too large\"}\n";

TEST(BodyLimit, RefusesLargerBodiesPerRoute) {
  api::RouteLimits limits;
  limits.bodyLimit = 1024;
  limits.syncBodyLimit = 64 * 1024;
  ApiServer server(onlineSettings(), nullptr, limits);
  // The size lies between the two limits, above 1024 and below 65536 bytes, so the same body is
  // refused on a default route and taken on a sync route.
  const std::string big(2048, 'x');
  struct Case {
    std::string name, path;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"default route", "/api/login", {}, 413},
      {"web app", "/", {}, 413},
      {"chunked", "/api/login", {{"Transfer-Encoding", "chunked"}}, 413},
      {"sync route allows more", "/api/sync/push", {{"X-Sync-Token", "t"}}, 501},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    // The chunked row needs framing of its own: 800 is hexadecimal for the 2048 bytes of the one
    // chunk, and the chunk of size 0 ends the body. Here no length is announced, so the server can
    // notice the excess only while it reads. The other rows give the size in Content-Length.
    if (c.headers.size() == 1 && c.headers[0].first == "Transfer-Encoding") {
      client.sendRaw("POST " + c.path +
                     " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + "800\r\n" +
                     big + "\r\n0\r\n\r\n");
    } else {
      client.sendRaw(fmt::format(
          "POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", c.path,
          c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second + "\r\n",
          big.size(), big));
    }
    Reply r = client.read();
    EXPECT_EQ(c.status, r.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(kTooLarge, r.body) << c.name;
      // After a refusal the connection has to end, since bytes of the unread body could otherwise
      // be taken for the start of a next request.
      EXPECT_EQ("close", r.header("Connection")) << c.name;
      EXPECT_TRUE(client.closedByServer()) << c.name;
    }
  }
}

TEST(BodyLimit, NoContinueForRefusedBody) {
  // A client that sends Expect: 100-continue keeps its body back until it is told to go on. Two
  // bytes fit the limit of 16, so that client reads 100 first and the real answer after its body.
  // For 100 bytes the first reply must already be 413, as an interim 100 would invite a body that
  // is then refused.
  api::RouteLimits limits;
  limits.bodyLimit = 16;
  ApiServer server(onlineSettings(), nullptr, limits);
  Client small(server.port());
  small.sendRaw(
      "POST /api/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 2\r\n\r\n");
  EXPECT_EQ(100, small.read().status);
  small.sendRaw("{}");
  EXPECT_EQ(501, small.read().status);

  Client big(server.port());
  big.sendRaw(
      "POST /api/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 100\r\n\r\n");
  EXPECT_EQ(413, big.read().status);
}

TEST(HeaderLimit, RefusesHugeHeaders) {
  // The two fillers stand on either side of the limit: 9 KiB gets 431 and 6 KiB passes, so the
  // test does not depend on the exact figure.
  ApiServer server(onlineSettings());
  Reply r =
      request(server.port(), "GET", "/api/version", {}, {{"X-Filler", std::string(9 * 1024, 'h')}});
  EXPECT_EQ(431, r.status);
  EXPECT_EQ(200, request(server.port(), "GET", "/api/version", {},
                         {{"X-Filler", std::string(6 * 1024, 'h')}})
                     .status);
}

// Each stage of a request has its own time: the wait for it on an open connection, its
// head from the first byte, its body after the head.
TEST(ReadLimit, CutsOffIdleAndSlowClients) {
  http::ServerOptions opts;
  // Far longer than the 300 ms for a head, so that the checks can tell which clock ran: the 800 ms
  // of silence below outlast the head's time but not the idle time.
  opts.idleTimeout = 5s;
  opts.readHeaderTimeout = 300ms;
  opts.readTimeout = 300ms;
  RunningServer server(api::NewRouter(api::Handler(onlineSettings()), nullptr), opts);

  Client idle(server.port());
  EXPECT_FALSE(idle.closedByServer(800ms)) << "an idle connection may wait for its request";
  EXPECT_EQ(200, idle.send("GET", "/api/version").status);

  Client trickling(server.port());
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  // The text has no blank line at its end, so the head stays unfinished even if every byte is
  // sent. Its 104 bytes at 50 ms each would take about 5.2 s, while the check after the loop
  // allows 3 s: the cut must come while bytes are still flowing.
  for (char ch :
       std::string("GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: ") + std::string(60, 'a')) {
    try {
      trickling.sendRaw(std::string(1, ch));  // a byte every 50 ms
    } catch (...) {
      // Writing to a connection that the server has already closed may throw. That counts as cut
      // just as a close seen while waiting does.
      cut = true;
      break;
    }
    if (trickling.closedByServer(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "a head trickling in is dropped, however long the idle wait";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  Client slowBody(server.port());
  // The head is complete and one of ten announced bytes is there, so what runs out here is the
  // time for the body.
  slowBody.sendRaw("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{");
  EXPECT_TRUE(slowBody.closedByServer());

  http::ServerOptions shortIdle;
  // Both kinds of idle wait are tried with it: a connection that has sent nothing yet, and one
  // that has had an answer and could send another request.
  shortIdle.idleTimeout = 200ms;
  RunningServer quick(api::NewRouter(api::Handler(onlineSettings()), nullptr), shortIdle);
  Client silent(quick.port());
  EXPECT_TRUE(silent.closedByServer());
  Client keptAlive(quick.port());
  EXPECT_EQ(200, keptAlive.send("GET", "/api/version").status);
  EXPECT_TRUE(keptAlive.closedByServer()) << "between requests too";
}

TEST(Connection, KeepsAliveAndAnswersHeadWithoutBody) {
  ApiServer server(onlineSettings());
  Client c(server.port());
  Reply get = c.send("GET", "/");
  ASSERT_EQ(200, get.status);
  Reply head = c.send("HEAD", "/");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);
  // HEAD announces the length that GET would send, without the body. The GET reply read before
  // supplies the expected number, so the page itself may change freely.
  EXPECT_EQ(std::to_string(get.body.size()), head.header("Content-Length"));
  // A further request on the same connection would be misread if the HEAD reply had left stray
  // body bytes behind.
  EXPECT_EQ(200, c.send("GET", "/api/version").status);
  EXPECT_FALSE(c.closedByServer(50ms));
}

TEST(Connection, MalformedRequestIsRefused) {
  ApiServer server(onlineSettings());
  Client c(server.port());
  c.sendRaw("GARBAGE\r\n\r\n");
  EXPECT_EQ(400, c.read().status);
  EXPECT_TRUE(c.closedByServer());
}

TEST(TimeLimit, AnswersGatewayTimeoutOnlyWhenNothingWasWritten) {
  http::Handler chain =
      http::chain({http::timeLimit(20ms)}, [](http::Request& req, http::Response& res) {
        // Both paths sleep past the 20 ms. On /silent the handler then returns without writing and
        // the middleware supplies the 504; on /late-answer it writes after the deadline, and its
        // 200 must not be replaced.
        req.ctx().wait();  // until the deadline
        if (req.path() == "/late-answer")
          http::sendJSON(res, 200, boost::json::object{{"ok", true}});
      });
  RunningServer server(http::Root{chain, {}});
  Reply silent = request(server.port(), "GET", "/silent");
  EXPECT_EQ(504, silent.status);
  EXPECT_EQ("", silent.body);
  Reply late = request(server.port(), "GET", "/late-answer");
  EXPECT_EQ(200, late.status);
  EXPECT_EQ("{\"ok\":true}\n", late.body);
}

// A handler that blocks until released, to hold a request in flight.
struct Gate {
  // entered tells the test that the handler is running, release lets it go on. A promise takes its
  // value once, so only one request per Gate may set entered; a second would throw.
  std::promise<void> entered, release;
  // Initialised from release and therefore declared after it. get_future() may be called once per
  // promise; the shared future can be waited on by several threads.
  std::shared_future<void> released = release.get_future().share();
};

TEST(Shutdown, DrainsInFlightRequestsAndClosesIdleConnections) {
  Gate gate;
  http::Handler chain = [&gate](http::Request& req, http::Response& res) {
    if (req.path() == "/slow") {
      gate.entered.set_value();
      gate.released.wait();
    }
    res.write("done");
  };
  RunningServer server(http::Root{chain, {}});
  // This connection has been served once before stop() is called, so the server holds it open and
  // waiting for a next request. The busy one has a request inside the handler at that moment.
  Client idle(server.port());
  EXPECT_EQ("done", idle.send("GET", "/fast").body);
  Client busy(server.port());
  busy.sendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.entered.get_future().wait();

  // stop() blocks until the slow request is done, so it runs on its own thread. The idle
  // connection has to close while the gate is still shut; opening the gate earlier would not show
  // that the two are treated differently.
  auto stopped = std::async(std::launch::async, [&] { return server.stop(10s); });
  EXPECT_TRUE(idle.closedByServer());
  gate.release.set_value();
  Reply r = busy.read();
  EXPECT_EQ("done", r.body);
  // The reply tells the client not to send another request on this connection to a server that is
  // stopping.
  EXPECT_EQ("close", r.header("Connection"));
  EXPECT_TRUE(stopped.get().has_value());
}

TEST(Shutdown, ReportsRequestsStillRunningAfterDrain) {
  Gate gate;
  http::Handler chain = [&gate](http::Request&, http::Response& res) {
    gate.entered.set_value();
    gate.released.wait();
    res.write("late");
  };
  RunningServer server(http::Root{chain, {}});
  Client busy(server.port());
  busy.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.entered.get_future().wait();
  Status st = server.stop(50ms);
  // The gate is opened after stop() has run out of its 50 ms but before the ASSERT, which may
  // leave the test at once: the handler must not be left waiting. The Gate is declared before the
  // server, so it is destroyed after it.
  gate.release.set_value();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().text();
}

TEST(TakeOver, HandsTheSocketOverAndIsNotWaitedFor) {
  std::promise<std::string> upgradePath;
  std::shared_ptr<boost::asio::ip::tcp::socket> kept;
  http::Handler chain = http::chain({http::Log()}, [&](http::Request&, http::Response& res) {
    res.takeOver([&](http::Stream s, http::Request req) {
      // A socket closes when its object is destroyed, so it is moved into kept, which holds it
      // open after the callback has returned and until the test resets it.
      kept = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s.socket()));
      static const std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\nhello";
      boost::asio::write(*kept, boost::asio::buffer(hello));
      upgradePath.set_value(req.path() + " " + std::string(req.header("Upgrade")));
    });
  });
  RunningServer server(http::Root{chain, {}});
  Client c(server.port());
  c.sendRaw("GET /api/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ("/api/ws websocket", upgradePath.get_future().get());
  const std::string got =
      c.readBytes(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\nhello").size());
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;

  EXPECT_TRUE(server.stop(10s).has_value());  // the taken connection is not waited for
  // The connection has left the server in both senses: stop() did not wait for it, and did not
  // close it either.
  EXPECT_FALSE(c.closedByServer(50ms));
  kept.reset();
}

// Handlers that answer later, from another thread, the way the sync trigger does.
struct LaterAnswers {
  // Guards waiting, which handlers fill on the server's threads while the test reads it and
  // finishes answers from others.
  std::mutex mu;
  std::vector<http::Responder> waiting;
  std::promise<void> abandoned;
  std::atomic<int> finishedStatus{0};  // as the finishing middleware saw it

  http::Handler chain() {
    // A middleware whose work after the handler (here a header) must wait for the answer.
    http::Middleware stamp = [this](http::Request& req, http::Response& res, http::Next next) {
      // For a deferred answer next() returns while there is no status or body yet. Work that needs
      // them is therefore handed to whenAnswered() and not done on the line after.
      next(req, res);
      res.whenAnswered(req, [this](http::Request&, http::Response& res) {
        finishedStatus = res.status();
        // Tests expect this header in the reply, so the callback has to run before the answer is
        // sent.
        res.setHeader("X-Stamped", "yes");
      });
    };
    return http::chain({stamp}, [this](http::Request& req, http::Response& res) {
      if (req.path() != "/later") return res.write("now");
      // The request is no longer answered by the handler's return. The responder is kept in
      // waiting, and its position there, by order of arrival, is the index that finish() takes.
      http::Responder answer = res.defer();
      answer.onAbandon([this] { abandoned.set_value(); });
      std::lock_guard lock(mu);
      waiting.push_back(answer);
    });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return waiting.size();
  }
  bool finish(std::size_t i, std::string body) {
    // The result is the responder's own: true for the finish that gave the answer, false when it
    // was already finished or abandoned. An index that is not there makes at() throw, so tests
    // wait for count() first.
    std::lock_guard lock(mu);
    return waiting.at(i).finish([body](http::Response& res) { res.write(body); });
  }
};

// With one worker, answers waited for hold none: other requests are served meanwhile, the
// answer goes out when finished (with what the middlewares add afterwards), and the
// connection serves its next request, also one sent behind the waiting one.
TEST(Deferred, AnAnswerWaitedForHoldsNoWorker) {
  LaterAnswers later;
  http::ServerOptions opts;
  opts.workers = 1;
  RunningServer server(http::Root{later.chain(), {}}, opts);
  Client waiting(server.port());
  waiting.sendRaw("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return later.count() == 1; }));  // answer 0 is this one's
  Client pipelined(server.port());
  // Both requests go out in one write. HTTP/1.1 answers keep the order of the requests, so /next
  // has to wait for the deferred one although its own answer is ready at once.
  pipelined.sendRaw("GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return later.count() == 2; }));
  Client other(server.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ("now", other.send("GET", "/now").body);

  std::thread finisher([&] { EXPECT_TRUE(later.finish(0, "later")); });
  finisher.join();
  Reply r = waiting.read();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("later", r.body);
  EXPECT_EQ("yes", r.header("X-Stamped"));
  EXPECT_FALSE(later.finish(0, "twice")) << "the first finish wins";
  EXPECT_EQ("now", waiting.send("GET", "/again").body) << "the same connection, kept alive";

  EXPECT_TRUE(later.finish(1, "first"));
  EXPECT_EQ("first", pipelined.read().body);
  EXPECT_EQ("now", pipelined.read().body) << "the request sent behind it";
}

// A client that goes away while its answer is awaited is noticed at once: the answer is
// abandoned (its finisher sees 499) and a late finish sends nothing.
TEST(Deferred, AClientThatGoesAwayAbandonsItsAnswer) {
  LaterAnswers later;
  RunningServer server(http::Root{later.chain(), {}});
  auto gone = later.abandoned.get_future();
  {
    // The inner scope destroys the client, and with it the connection, while its answer is still
    // pending. Waiting for count() first makes sure that the request had reached the handler by
    // then.
    Client c(server.port());
    c.sendRaw("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return later.count() == 1; }));
  }
  ASSERT_EQ(std::future_status::ready, gone.wait_for(10s));
  // The finishers run right after the abandon callbacks, on the same thread.
  EXPECT_TRUE(eventually([&] { return later.finishedStatus == 499; }));
  EXPECT_FALSE(later.finish(0, "too late"));
  EXPECT_TRUE(server.stop(10s).has_value()) << "nothing is left to drain";
}

}  // namespace
}  // namespace evenko::testing

namespace evenko::testing {
namespace {

// One worker and room for two waiting requests: the fourth request at once gets 503 on
// its still usable connection, and once the worker is free everything is answered again.
TEST(Overload, AFullWorkerQueueAnswers503AtOnceAndRecovers) {
  std::promise<void> entered;
  std::shared_future<void> released;
  std::promise<void> release;
  released = release.get_future().share();
  std::atomic<bool> first{true};
  http::Handler chain = [&](http::Request& req, http::Response& res) {
    // exchange() lets just the first /block wait. entered can be set once, and the queued requests
    // have to run straight through when the worker is free again.
    if (req.path() == "/block" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    res.write("done");
  };
  http::ServerOptions opts;
  opts.workers = 1;
  opts.maxQueuedRequests = 2;
  RunningServer server(http::Root{chain, {}}, opts);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Client>(server.port()));
    waiting.back()->sendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i == 0) entered.get_future().wait();  // the worker is busy with the first
  }
  // The two behind it fill the queue once the server has read them.
  ASSERT_TRUE(eventually([&] { return server.server().queuedRequests() == 2; }));
  // The worker holds one request and the queue its two, so this fourth finds no room. Its
  // connection stays open after the 503, which the last check relies on.
  Client extra(server.port());
  Reply busy = extra.send("GET", "/other");
  ASSERT_EQ(503, busy.status);
  EXPECT_EQ("1", busy.header("Retry-After"));
  release.set_value();
  for (auto& c : waiting) EXPECT_EQ("done", c->read().body);
  EXPECT_EQ("done", extra.send("GET", "/other").body) << "the same connection, served again";
}

// Routes that never block are answered on the I/O thread: with the only worker stuck and
// its queue full, they still answer at once, while a blocking route gets 503.
TEST(Overload, NonBlockingRoutesAnswerWhileEveryWorkerIsBusy) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto router = std::make_shared<http::Router>();
  http::RouteOptions inlineRoute;
  inlineRoute.nonBlocking = true;
  std::atomic<bool> first{true};
  router->routes().get("/block", [&](http::Request&, http::Response& res) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    res.write("blocked");
  });
  router->routes().get(
      "/health", [](http::Request&, http::Response& res) { res.write("ok"); }, inlineRoute);
  // The first part answers a request, the second finds a route by method, path and headers without
  // running it. That lets the server learn a route's options before it hands the request to a
  // worker; the tests that build their Root from a bare chain leave it empty.
  http::Root root{[router](http::Request& req, http::Response& res) { router->serve(req, res); },
                  [router](std::string_view m, std::string_view p, const http::HeaderFn& h) {
                    return router->match(m, p, h);
                  }};
  http::ServerOptions opts;
  opts.workers = 1;
  opts.maxQueuedRequests = 1;
  RunningServer server(root, opts);
  Client stuck(server.port());
  stuck.sendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  Client queued(server.port());
  queued.sendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server.server().queuedRequests() == 1; }))
      << "the server reads the queued request";

  Client c(server.port());
  EXPECT_EQ(503, c.send("GET", "/block").status) << "blocking routes wait for a worker";
  Reply health = c.send("GET", "/health");
  EXPECT_EQ(200, health.status);
  EXPECT_EQ("ok", health.body);
  // Refusals by the router need no worker either: 404 and 405 come back while the only one is
  // still stuck.
  EXPECT_EQ(404, c.send("GET", "/nowhere").status);
  Reply wrongMethod = c.send("POST", "/health");
  EXPECT_EQ(405, wrongMethod.status);
  EXPECT_EQ("GET", wrongMethod.header("Allow"));
  release.set_value();
  EXPECT_EQ("blocked", stuck.read().body);
  EXPECT_EQ("blocked", queued.read().body);
}

// At the connection cap a further connection gets 503 and is closed; one that leaves
// makes room.
TEST(Overload, TheConnectionCapHolds) {
  http::Handler chain = [](http::Request&, http::Response& res) { res.write("ok"); };
  http::ServerOptions opts;
  opts.maxConnections = 2;
  RunningServer server(http::Root{chain, {}}, opts);
  // Held by pointer so that the test can close this connection in the middle, while b stays open
  // to the end.
  auto a = std::make_unique<Client>(server.port());
  Client b(server.port());
  // An answer on each proves that the server has accepted both connections, so the cap of 2 is
  // reached before c connects.
  ASSERT_EQ("ok", a->send("GET", "/").body);
  ASSERT_EQ("ok", b.send("GET", "/").body);
  {
    Client c(server.port());
    // c reads without having sent anything: the 503 comes for the connection itself and not for a
    // request.
    Reply r = c.read();
    EXPECT_EQ(503, r.status);
    EXPECT_TRUE(c.closedByServer());
  }
  a.reset();  // one leaves
  Reply again;
  // Until the server has noticed the close, a new connection still meets the cap.
  EXPECT_TRUE(eventually([&] {
    Client d(server.port());
    again = d.send("GET", "/");
    return again.status == 200;
  }));
  EXPECT_EQ("ok", again.body);
  EXPECT_EQ("ok", b.send("GET", "/").body);
}

}  // namespace
}  // namespace evenko::testing
