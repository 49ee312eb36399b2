// The live updates hub under a full hall: 500 screens connected over real WebSocket
// connections to GET /api/ws of the real router and HTTP server on the loopback interface.
//
// Each iteration broadcasts one "new_draw" message and waits until every screen has
// received it; the iteration's time is from the Broadcast call to the last receipt (manual
// time). The counters give the per-screen delay from Broadcast to receipt over all
// iterations: p50_us, p99_us and max_us.
//
// The screens run on one client thread of this process; the server has its usual two I/O
// threads and the hub loop. On a small shared machine the figures mostly show scheduling.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "api/router.hpp"
#include "http/auth.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "ws/hub.hpp"

namespace {

using namespace evenko;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr int kScreens = 500;

class AnySession : public http::Authenticator {
 public:
  Result<http::Principal> ValidateSession(const Context&, const std::string&) override {
    return http::Principal{.userId = 1};
  }
};

// All screens and what they received in the current round.
struct Hall {
  net::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<net::ip::tcp::socket>>> screens;
  std::vector<beast::flat_buffer> buffers;
  std::vector<Clock::time_point> received;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  std::atomic<bool> broken{false};

  void read(std::size_t i) {
    screens[i]->async_read(buffers[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec) {
        broken = true;
        cv.notify_all();
        return;
      }
      buffers[i].consume(buffers[i].size());
      received[i] = Clock::now();
      {
        std::lock_guard lock(mu);
        if (--waiting == 0) cv.notify_all();
      }
      read(i);
    });
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ws_bench: %s\n", what.c_str());
  std::exit(1);
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void BroadcastToReceipt(benchmark::State& state) {
  ws::Hub hub;
  api::Settings settings;
  settings.instanceID = "A1";
  settings.instanceType = "offline";
  api::Services services;
  services.hub = &hub;
  AnySession auth;
  auto server = std::make_unique<http::Server>(
      http::ServerOptions{}, api::NewRouter(api::Handler(settings, services), &auth));
  if (auto st = server->listen(); !st) die(st.error().text());
  std::thread serving([&] { (void)server->serve(); });

  Hall hall;
  hall.buffers.resize(kScreens);
  hall.received.resize(kScreens);
  const auto endpoint = net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(server->port()));
  for (int i = 0; i < kScreens; ++i) {
    auto s = std::make_unique<websocket::stream<net::ip::tcp::socket>>(hall.ioc);
    s->next_layer().connect(endpoint);
    s->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::cookie, "session_id=bench");
    }));
    beast::error_code ec;
    s->handshake(fmt::format("127.0.0.1:{}", server->port()), "/api/ws", ec);
    if (ec) die("handshake: " + ec.message());
    hall.screens.push_back(std::move(s));
  }
  while (hub.clientCount() < kScreens) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < kScreens; ++i) hall.read(static_cast<std::size_t>(i));
  auto work = net::make_work_guard(hall.ioc);
  std::thread clientThread([&] { hall.ioc.run(); });

  std::vector<double> delaysUs;
  std::int64_t round = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(hall.mu);
      hall.waiting = kScreens;
    }
    const auto start = Clock::now();
    hub.Broadcast("new_draw", boost::json::object{{"participant_id", ++round},
                                                  {"first_name", "Анна"},
                                                  {"last_name", "Иванова"},
                                                  {"email", "anna@example.org"},
                                                  {"code", "A0011234"}});
    std::unique_lock lock(hall.mu);
    hall.cv.wait(lock, [&] { return hall.waiting == 0 || hall.broken; });
    if (hall.broken) die("a screen lost its connection");
    Clock::time_point last = start;
    for (auto t : hall.received) {
      last = std::max(last, t);
      delaysUs.push_back(std::chrono::duration<double, std::micro>(t - start).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }

  std::sort(delaysUs.begin(), delaysUs.end());
  auto at = [&](double q) {
    return delaysUs.empty() ? 0.0 : delaysUs[static_cast<std::size_t>(q * (delaysUs.size() - 1))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
  state.counters["screens"] = kScreens;

  hub.CloseAll();  // before the server whose I/O threads carry the connections
  work.reset();
  clientThread.join();
  (void)server->shutdown(std::chrono::seconds(1));
  serving.join();
  server.reset();
}

}  // namespace

BENCHMARK(BroadcastToReceipt)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

int main(int argc, char** argv) {
  raiseFileLimit();
  log::setLevel(log::kWarn);  // not one line per connecting screen
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
