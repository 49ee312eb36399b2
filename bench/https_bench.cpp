// A ticket scan's round trip over one kept-alive connection, plain HTTP beside HTTPS (the
// box's own certificate, TLS 1.3), against a whole offline application in this process:
// what TLS adds to the entrance scanner's answer once the connection is open. The ticket
// is scanned again and again (answered 409 "already checked in" after the first), so the
// database does the same read each time.
//
//   build/bench/https_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "log/log.hpp"

namespace {

using namespace evenko;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
namespace bj = boost::json;
namespace fs = std::filesystem;

int freePort() {
  net::io_context ioc;
  net::ip::tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One offline application with HTTP and HTTPS, a signed-in organiser and one ticket.
class Venue {
 public:
  Venue() : dir_(fs::temp_directory_path() / fmt::format("evenko-https-bench-{}", ::getpid())) {
    fs::create_directories(dir_);
    httpPort_ = freePort();
    httpsPort_ = freePort();
    auto cfg = app::ConfigFromYaml(fmt::format(
        "instance_id: B1\ninstance_type: offline\nlog_level: error\n"
        "dsn: \"file:{}/bench.db?_journal_mode=WAL\"\nhttp_port: {}\nhttps_port: {}\n"
        "tls: {{dir: \"{}\"}}\nadmin: {{login: admin, password: admin-secret, bcrypt_cost: 4}}\n",
        dir_.string(), httpPort_, httpsPort_, dir_.string()));
    if (!cfg) throw std::runtime_error(cfg.error().text());
    auto [ctx, cancel] = Context::background().with_cancel();
    cancel_ = cancel;
    auto [built, st] = app::NewApp(ctx, std::move(*cfg));
    if (!st) throw std::runtime_error(st.error().text());
    app_ = std::move(built);
    log::setLevel(log::kError);
    std::mutex mu;
    std::condition_variable cv;
    bool serving = false;
    app_->onServing([&](int) {
      std::lock_guard lock(mu);
      serving = true;
      cv.notify_all();
    });
    runner_ = std::thread([this, ctx] { (void)app_->Run(ctx); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return serving; });
  }
  ~Venue() {
    cancel_();
    runner_.join();
    app_->Close();
    fs::remove_all(dir_);
  }

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  fs::path authority() const { return dir_ / "evenko-ca.crt"; }

 private:
  fs::path dir_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<app::App> app_;
  CancelFn cancel_;
  std::thread runner_;
};

// A kept-alive client connection over Stream (a TCP socket or TLS over one).
template <class Stream>
class Connection {
 public:
  template <class... Args>
  explicit Connection(int port, Args&&... args) : stream_(ioc_, std::forward<Args>(args)...) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(port));
    boost::beast::get_lowest_layer(stream_).connect(ep);
    // As a browser does: a request's head and body are not held back for an acknowledgement.
    boost::beast::get_lowest_layer(stream_).set_option(net::ip::tcp::no_delay(true));
  }
  Stream& stream() { return stream_; }

  bhttp::response<bhttp::string_body> post(const std::string& target, const std::string& body,
                                           const std::string& cookie = {}) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    if (!cookie.empty()) req.set(bhttp::field::cookie, cookie);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buffer_, res);
    return res;
  }

 private:
  net::io_context ioc_;
  Stream stream_;
  boost::beast::flat_buffer buffer_;
};

using Plain = Connection<net::ip::tcp::socket>;
using Tls = Connection<ssl::stream<net::ip::tcp::socket>>;

struct Ticket {
  std::string cookie;
  std::string scanBody;
};

Ticket prepare(const Venue& venue) {
  Plain c(venue.httpPort());
  auto login = c.post("/api/login", R"({"login":"admin","password":"admin-secret"})");
  std::string cookie(login[bhttp::field::set_cookie]);
  cookie = cookie.substr(0, cookie.find(';'));
  auto event = c.post("/api/events", R"({"name":"Fair"})", cookie);
  const auto eventId = bj::parse(event.body()).at("id").as_int64();
  auto reg = c.post("/api/register-participant-manual",
                    bj::serialize(bj::object{{"event_id", eventId},
                                             {"first_name", "Ann"},
                                             {"last_name", "Lee"},
                                             {"age", 30},
                                             {"sex", "female"},
                                             {"email", "ann@example.org"}}),
                    cookie);
  const std::string code(bj::parse(reg.body()).at("code").as_string());
  return {cookie, bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}})};
}

// Made on first use; ended at exit before what was made ahead of it (the logger).
std::unique_ptr<Venue> theVenue;

Venue& venue() {
  if (!theVenue) {
    theVenue = std::make_unique<Venue>();
    std::atexit([] { theVenue.reset(); });
  }
  return *theVenue;
}

const Ticket& ticket() {
  static Ticket t = prepare(venue());
  return t;
}

template <class C>
void scanLoop(benchmark::State& state, C& c) {
  const Ticket& t = ticket();
  for (auto _ : state) {
    auto res = c.post("/api/scan-barcode", t.scanBody, t.cookie);
    if (res.result_int() != 200 && res.result_int() != 409) {
      state.SkipWithError("scan failed");
      break;
    }
  }
}

void ScanOverHttp(benchmark::State& state) {
  Plain c(venue().httpPort());
  scanLoop(state, c);
}
BENCHMARK(ScanOverHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ScanOverHttps(benchmark::State& state) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(venue().authority().string());
  ctx.set_verify_mode(ssl::verify_peer);
  Tls c(venue().httpsPort(), ctx);
  c.stream().handshake(ssl::stream_base::client);
  scanLoop(state, c);
}
BENCHMARK(ScanOverHttps)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
