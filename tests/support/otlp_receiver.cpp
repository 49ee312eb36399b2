/*
 * Runs a small HTTP server on its own thread, so that a test can send real requests and then look
 * at what arrived. The serve loop takes one connection at a time, records the request, picks the
 * scripted reply by arrival order, waits out the delay and answers. The recorded list is shared
 * with the test's thread under mu_, and cv_ announces each addition. The destructor has to wake
 * the loop out of its blocking accept before it can join.
 */
#include "support/otlp_receiver.hpp"

#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace evenko::otlptest {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string SeenRequest::plainBody() const {
  return header("content-encoding") == "gzip" ? gunzip(body) : body;
}

OtlpReceiver::OtlpReceiver(std::vector<ScriptedReply> script)
    : script_(std::move(script)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 let the system choose a free port. The acceptor is already listening here, so clients
  // may connect before the thread reaches accept.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

OtlpReceiver::~OtlpReceiver() {
  stop_ = true;
  delayMs_ = 0;
  boost::system::error_code ec;
  tcp::socket poke(io_);
  // accept has no timeout, so this connection wakes it. stop_ must already be set, or serve would
  // go on to read from the socket.
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

std::string OtlpReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> OtlpReceiver::requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<SeenRequest> OtlpReceiver::requestsTo(const std::string& target) {
  std::vector<SeenRequest> out;
  // requests() returns a copy, so moving out of it leaves seen_ intact.
  for (auto& r : requests()) {
    if (r.target == target) out.push_back(std::move(r));
  }
  return out;
}

bool OtlpReceiver::waitForRequests(std::size_t n) {
  std::unique_lock lk(mu_);
  // n counts all requests since construction, not since the last wait. The result is false if
  // kPatience runs out first.
  return cv_.wait_for(lk, kPatience, [&] { return seen_.size() >= n; });
}

void OtlpReceiver::serve() {
  while (!stop_) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec || stop_) continue;
    boost::beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> parser;
    // Beast's default limit for a request body is 1 MiB.
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(sock, buf, parser, ec);
    if (ec) continue;
    auto& req = parser.get();
    ScriptedReply reply;
    {
      std::lock_guard lk(mu_);
      SeenRequest seen{std::string(req.method_string()), std::string(req.target()), req.body(),
                       {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        seen.headers[name] = std::string(f.value());
      }
      // Must come before push_back: the size is then this request's index. With two scripted
      // replies, the third request finds size 2 and keeps the default 200.
      if (seen_.size() < script_.size()) reply = script_[seen_.size()];
      seen_.push_back(std::move(seen));
    }
    // Waiters wake before the answer is sent, so a test can act while its client is still waiting.
    cv_.notify_all();
    // Sleeping in short steps lets the destructor cut a long delay short. A delay of 25 ms takes
    // three steps, 30 ms.
    for (long long waited = 0; waited < delayMs_ && !stop_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
    if (!reply.retryAfter.empty()) res.set(bhttp::field::retry_after, reply.retryAfter);
    res.set(bhttp::field::connection, "close");
    res.body() = "";
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit failed>";
  // inflate is called once with Z_FINISH, so the whole result must fit: 100 bytes of input get
  // room for 3024.
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

unsigned short deadPort() {
  asio::io_context io;
  // The system picks a free port, which is released again when the acceptor closes on return.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace evenko::otlptest
