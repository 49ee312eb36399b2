// The delay of a live message across replicas of the online instance: from the moment a
// draw request is sent to replica A until its "new_draw" message reaches a screen connected
// to replica B (A publishes with NOTIFY, B's listener hands it to B's hub, B's hub writes
// it to the screen).
//
// Not self-contained: bench/load/live_replicas.sh starts the two replicas on one
// PostgreSQL database, makes an event with one checked-in visitor and runs this program
// with EVENKO_LIVE_A_PORT, EVENKO_LIVE_B_PORT, EVENKO_LIVE_COOKIE ("session_id=...") and
// EVENKO_LIVE_EVENT set. A draw leaves its visitor in the pool, so every draw draws them.
//
// One iteration is one draw (manual time: request sent to message read). The request is
// written on a kept-alive connection to A, the screen's message is read first and the HTTP
// answer after it, so the answer's own trip does not count. Counters: p50_us, p99_us,
// max_us over all iterations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void BM_DrawToScreenOnAnotherReplica(benchmark::State& state) {
  const std::string portA = env("EVENKO_LIVE_A_PORT"), portB = env("EVENKO_LIVE_B_PORT");
  const std::string cookie = env("EVENKO_LIVE_COOKIE"), event = env("EVENKO_LIVE_EVENT");
  if (portA.empty() || portB.empty() || cookie.empty() || event.empty()) {
    state.SkipWithError("run through bench/load/live_replicas.sh");
    return;
  }
  net::io_context ioc;
  tcp::resolver resolver(ioc);

  websocket::stream<tcp::socket> screen(ioc);
  net::connect(screen.next_layer(), resolver.resolve("127.0.0.1", portB));
  screen.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
  screen.handshake("127.0.0.1:" + portB, "/api/ws");

  tcp::socket organiser(ioc);
  net::connect(organiser, resolver.resolve("127.0.0.1", portA));
  http::request<http::string_body> req(http::verb::post, "/api/events/" + event + "/draw", 11);
  req.set(http::field::host, "127.0.0.1:" + portA);
  req.set(http::field::cookie, cookie);
  req.keep_alive(true);
  req.prepare_payload();

  beast::flat_buffer screenBuf, httpBuf;
  std::vector<double> delays;
  for (auto _ : state) {
    const auto start = Clock::now();
    http::write(organiser, req);
    for (;;) {  // the screen's next "new_draw" (nothing else is sent meanwhile)
      screenBuf.clear();
      screen.read(screenBuf);
      if (beast::buffers_to_string(screenBuf.data()).find("\"new_draw\"") != std::string::npos) {
        break;
      }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    http::response<http::string_body> res;
    http::read(organiser, httpBuf, res);
    if (res.result_int() != 200) {
      state.SkipWithError(("draw answered " + std::to_string(res.result_int())).c_str());
      break;
    }
    delays.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (delays.empty()) return;
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) {
    return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = delays.back();
}

BENCHMARK(BM_DrawToScreenOnAnotherReplica)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
