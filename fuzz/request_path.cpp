// Raw bytes of one connection → the whole request path: Beast's parser with the server's
// bounds, the router's decision from the head (body limit), the middleware chain and
// the handlers, over the application of app_harness.hpp. Up to kMaxRequests requests
// are read from one input (a kept-alive connection), each answered as the server
// answers it; the answer is written out by Beast's serializer and must parse back as one
// HTTP response.
//
// The input's first byte picks how many bytes each read of the "socket" returns, so that
// heads and bodies split at every place across reads.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "app_harness.hpp"
#include "http/static_files.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using evenko::fuzz::AppHarness;

constexpr int kMaxRequests = 4;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;  // ServerOptions::headerLimit

// The connection's input, handed out `chunk` bytes per read; end of stream after it.
class InputStream {
 public:
  InputStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    if (data_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    std::size_t n = net::buffer_copy(buffers, net::buffer(data_.substr(0, chunk_)));
    data_.remove_prefix(n);
    return n;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// Collects what the serializer writes.
struct OutputStream {
  std::string out;
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto b : beast::buffers_range_ref(buffers)) {
      out.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
};

// The answer as Connection::respond writes it; it must read back as a response with
// the same status.
void writeAndCheck(const evenko::http::Response& res, bool head, bool keepAlive) {
  const int status = res.status();
  bhttp::response<bhttp::buffer_body> msg(static_cast<bhttp::status>(status), 11);
  for (const auto& f : res.headers()) msg.insert(f.name_string(), f.value());
  msg.set(bhttp::field::date, evenko::formatHttpDate(std::chrono::floor<std::chrono::seconds>(
                                  std::chrono::system_clock::now())));
  msg.keep_alive(keepAlive);
  std::string_view body = res.body();
  const bool bodyless = status == 204 || status == 304 || status < 200;
  if (!bodyless) msg.content_length(body.size());
  if (bodyless || head) body = {};
  msg.body().data = body.empty() ? nullptr : const_cast<char*>(body.data());
  msg.body().size = body.size();
  msg.body().more = false;
  OutputStream out;
  beast::error_code ec;
  bhttp::write(out, msg, ec);
  if (ec) {
    std::fprintf(stderr, "writing the answer failed: %s\n", ec.message().c_str());
    std::abort();
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(1u << 30);
  parser.body_limit(boost::none);
  parser.skip(head || bodyless);
  std::string_view rest = out.out;
  while (!ec && !parser.is_done() && !rest.empty()) {
    rest.remove_prefix(parser.put(net::buffer(rest.data(), rest.size()), ec));
    if (ec == bhttp::error::need_more) ec = {};
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done() || !rest.empty() ||
      parser.get().result_int() != static_cast<unsigned>(status)) {
    std::fprintf(stderr, "the answer does not read back as one response (%s):\n%s\n",
                 ec.message().c_str(), out.out.substr(0, 2000).c_str());
    std::abort();
  }
}

// One request read and answered as the server's Connection does; false when the
// connection ends after it.
bool serveOne(AppHarness& h, InputStream& in, beast::flat_buffer& buffer) {
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  parser.emplace();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);
  beast::error_code ec;
  bhttp::read_header(in, buffer, *parser, ec);
  if (ec) return false;  // 431, 400, or the peer went away: no chain runs
  const auto& head = parser->get();
  auto url = boost::urls::parse_origin_form(head.target());
  if (!url) return false;
  const auto& route = h.root().route;
  evenko::http::RouteMatch match =
      route(head.method_string(), url->path(),
            [&head](std::string_view name) -> std::string_view { return head[name]; });
  const std::size_t limit = match.bodyLimit;
  bool tooLarge = parser->content_length() && *parser->content_length() > limit;
  if (!tooLarge) {
    parser->body_limit(limit);
    if (!parser->is_done()) bhttp::read(in, buffer, *parser, ec);
    if (ec == bhttp::error::body_limit) {
      tooLarge = true;
    } else if (ec) {
      return false;
    }
  }
  const bool keepAlive = !tooLarge && parser->get().keep_alive();
  evenko::http::Request req(parser->release(), std::string(evenko::fuzz::kRemoteAddr),
                            evenko::Context::background());
  req.setBodyTooLarge(tooLarge);
  req.setMatch(std::move(match));
  evenko::http::Response res;
  try {
    h.root().handler(req, res);
  } catch (...) {  // as the server's runChain
    res = evenko::http::Response();
    res.setStatus(500);
  }
  if (std::getenv("EVENKO_FUZZ_TRACE")) {  // for checking seeds: what each request got
    std::fprintf(stderr, "%.*s %.*s -> %d%s\n", static_cast<int>(req.method().size()),
                 req.method().data(), static_cast<int>(req.target().size()), req.target().data(),
                 res.status(), res.takenOver() ? " (taken over)" : "");
  }
  if (res.takenOver()) return false;  // a WebSocket: there is no socket to hand over
  writeAndCheck(res, req.method() == "HEAD", keepAlive);
  return keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AppHarness::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::size_t kChunks[] = {4096, 1, 7, 64, 512, 1 << 16};
  const std::size_t chunk = kChunks[data[0] % std::size(kChunks)];
  AppHarness& h = AppHarness::instance();
  InputStream in({reinterpret_cast<const char*>(data) + 1, size - 1}, chunk);
  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequests; ++i) {
    if (!serveOne(h, in, buffer)) break;
  }
  h.restoreSession();
  return 0;
}
