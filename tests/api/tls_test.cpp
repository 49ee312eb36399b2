// HTTPS on the venue box, against the real executable: the certificate it makes, checked
// by curl and OpenSSL trusting only the box's own authority; the redirect of pages asked
// over plain HTTP from another machine; Secure cookies; wss; the handshake's time limit;
// the same authority after a restart.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>

#include "cli/evenko_process.hpp"
#include "http/respond.hpp"
#include "test_server.hpp"
#include "tls/certificate.hpp"

namespace evenko::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;

// What a command printed on its standard output.
std::string run(const std::string& command) {
  // The command's exit status is dropped and a pipe that cannot be opened gives an empty string,
  // so callers judge a command by its output alone.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An IPv4 address of this machine that is not loopback; empty when it has none.
std::string outsideAddress() {
  std::string found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  // The loop ends at the first match because found is then no longer empty. The result is copied
  // into a string, so it outlives the list that is freed below.
  for (const ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read. Only IPv4 entries pass, which makes the cast to sockaddr_in below valid.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The value of a JSON-lines log record's field, from the first record with this message.
std::string logField(const std::string& log, const std::string& msg, const std::string& field) {
  // Walks the log line by line. A last line without a newline is taken up to the end of the log,
  // and setting the position to the log's size then ends the loop.
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    // The plain text search comes before parsing, so output lines that are not JSON are skipped
    // and never reach the parser, which throws on them. It matches the compact form only, with no
    // space after the colon.
    if (line.find("\"msg\":\"" + msg + "\"") == std::string::npos) continue;
    const boost::json::value record = boost::json::parse(line);
    const auto* v = record.as_object().if_contains(field);
    // A record without the field gives the same empty string as a log without the record. A field
    // that is not a string makes value_to throw.
    return v ? boost::json::value_to<std::string>(*v) : "";
  }
  return "";
}

// A venue box as scripts/run makes it, with HTTP and HTTPS on free ports.
class Box {
 public:
  // The configuration must be on disk before the process starts. Its database path is relative and
  // the process runs in dir, so a second Box on the same directory finds the files the first one
  // left, which the restart test relies on. The ports are picked anew for each Box.
  explicit Box(const clitest::TempDir& dir) : http_(unusedPort()), https_(unusedPort()) {
    clitest::writeFile(
        dir / "config.yml",
        fmt::format("instance_id: \"K1\"\ninstance_type: offline\n"
                    "dsn: \"file:evenko.db?_journal_mode=WAL\"\nlog_level: info\n"
                    "http_port: {}\nhttps_port: {}\n"
                    "http: {{read_header_timeout: 300ms}}\n"
                    "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
                    http_, https_));
    child_ = std::make_unique<clitest::Child>(
        clitest::Launch{.args = {"-config", "config.yml"}, .cwd = dir.path()});
    // Both signs are needed: the log line shows that the TLS listener is up, the health check that
    // plain HTTP answers. A failure is only recorded, so that the tests can print the process
    // output with it.
    started_ = child_->waitForOutput("HTTPS listening") && waitHealthy(http_);
  }
  bool started() const { return started_; }
  int http() const { return http_; }
  int https() const { return https_; }
  std::string out() const { return child_->out(); }
  // Asks the process to end with SIGTERM and returns what waiting for it gives; the restart test
  // expects 0.
  int stop() {
    child_->signal(SIGTERM);
    return child_->wait();
  }

 private:
  int http_;
  int https_;
  std::unique_ptr<clitest::Child> child_;
  bool started_ = false;
};

// The suite shares one running process and its directory, so a test here must not stop the box or
// leave it changed for the next one. The restart test therefore stands outside this fixture with a
// Box of its own.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new clitest::TempDir();
    box_ = new Box(*dir_);
  }
  static void TearDownTestSuite() {
    // The box goes first because its process works inside the directory that is deleted next.
    delete box_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a box that did not start is
  // reported with its output instead of as a row of connection errors.
  void SetUp() override { ASSERT_TRUE(box_->started()) << box_->out(); }

  static std::string authority() { return (*dir_ / "evenko-ca.crt").string(); }
  // curl trusting only the box's authority; prints the status, then what -w adds.
  static std::string curl(const std::string& args) {
    // The --cacert option replaces curl's default authorities. Standard error is joined to the
    // output, so when a comparison fails, curl's own reason shows up in the message.
    return run(fmt::format("curl -sS -o /dev/null --cacert '{}' {} 2>&1", authority(), args));
  }

  static clitest::TempDir* dir_;
  static Box* box_;
};

clitest::TempDir* TlsTest::dir_ = nullptr;
Box* TlsTest::box_ = nullptr;

TEST_F(TlsTest, MadeAuthorityIsTheOnlyTrustCurlNeedsAndItsFingerprintIsLogged) {
  // curl also checks the host in the URL against the certificate, so each of these three must be
  // covered by it. An IPv6 address needs brackets in a URL.
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    EXPECT_EQ("200", curl(fmt::format("-w '%{{http_code}}' https://{}:{}/api/health", host,
                                      box_->https())))
        << host;
  }
  // Without the authority, curl refuses the box.
  EXPECT_NE("200", run(fmt::format("curl -sS -o /dev/null -w '%{{http_code}}' "
                                   "https://127.0.0.1:{}/api/health 2>/dev/null",
                                   box_->https())));
  // The log names the authority's fingerprint as OpenSSL computes it from the file.
  std::string openssl = run(
      fmt::format("openssl x509 -in '{}' -noout -fingerprint -sha256 | cut -d= -f2 | tr -d '\\n'",
                  authority()));
  // The cut drops the label before the equals sign and tr drops the newline, leaving the bare
  // fingerprint. The log must therefore use the same letter case and separators as OpenSSL.
  EXPECT_EQ(openssl, logField(box_->out(), "HTTPS listening", "fingerprint"));
  // The logged address has no host part: for port 8443 it reads ":8443".
  EXPECT_EQ(fmt::format(":{}", box_->https()), logField(box_->out(), "HTTPS listening", "address"));
  // The download is that very authority.
  Reply ca = request(box_->http(), "GET", "/api/tls/ca.crt");
  ASSERT_EQ(200, ca.status);
  EXPECT_EQ("application/x-x509-ca-cert", ca.header("Content-Type"));
  EXPECT_EQ("attachment; filename=\"evenko-ca.crt\"", ca.header("Content-Disposition"));
  // The download is DER while the file on disk is read as PEM. A certificate's fingerprint is
  // computed over its DER form, so the two must agree whatever the encoding.
  clitest::writeFile(*dir_ / "download.der", ca.body);
  EXPECT_EQ(openssl, run(fmt::format("openssl x509 -inform der -in '{}' -noout -fingerprint "
                                     "-sha256 | cut -d= -f2 | tr -d '\\n'",
                                     (*dir_ / "download.der").string())));
}

TEST_F(TlsTest, PagesOverPlainHttpFromAnotherMachineMoveToHttps) {
  const std::string outside = outsideAddress();
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // status and redirect target
  };
  // The output format puts a space between status and redirect target. Without a redirect the
  // target is empty, which leaves the trailing space in "200 ".
  std::vector<Case> cases = {
      {"loopback page", fmt::format("http://127.0.0.1:{}/scan", box_->http()), "200 "},
      {"page over TLS", fmt::format("https://127.0.0.1:{}/scan", box_->https()), "200 "},
  };
  // The box can only be reached as if from another machine through a non-loopback address, so a
  // machine without one still runs the two cases above.
  if (outside.empty()) {
    std::fprintf(stderr, "no non-loopback address: the redirect cases are skipped\n");
  } else {
    // Path and query must survive the redirect and only scheme and port change: with ports 8080
    // and 8443, /scan?x=1 on 8080 leads to /scan?x=1 on 8443.
    cases.push_back({"outside page", fmt::format("http://{}:{}/scan?x=1", outside, box_->http()),
                     fmt::format("308 https://{}:{}/scan?x=1", outside, box_->https())});
    // An API call from the same outside address is answered over plain HTTP; the redirect is for
    // pages.
    cases.push_back(
        {"outside API", fmt::format("http://{}:{}/api/health", outside, box_->http()), "200 "});
    cases.push_back({"outside page over TLS",
                     fmt::format("https://{}:{}/scan", outside, box_->https()), "200 "});
  }
  for (const auto& c : cases) {
    // The braces are single here because this string is joined by hand and reaches fmt only as an
    // argument. Where the format string itself holds them, they are doubled. The quotes keep the
    // shell from treating the question mark as a pattern.
    EXPECT_EQ(c.want, curl("-w '%{http_code} %{redirect_url}' '" + c.url + "'")) << c.name;
  }
  // The Host header names box.local while curl connects to the numeric address, so the name never
  // has to resolve.
  if (!outside.empty()) {
    // The host the client named is kept, its port replaced.
    EXPECT_EQ(fmt::format("308 https://box.local:{}/", box_->https()),
              curl(fmt::format("-H 'Host: box.local:{}' -w '%{{http_code}} %{{redirect_url}}' "
                               "http://{}:{}/",
                               box_->http(), outside, box_->http())));
  }
}

TEST_F(TlsTest, SessionCookieIsSecureOverTls) {
  // This text is passed to fmt as an argument and not as a format, so the JSON braces need no
  // doubling.
  const std::string login =
      R"(-X POST -H 'Content-Type: application/json' -d '{"login":"admin","password":"admin-secret"}')";
  // Sends the login and returns its Set-Cookie line, or an empty string when there is none. "-D -"
  // prints the response headers while the body is thrown away. The cut stops before the carriage
  // return, so the caller can test how the line ends.
  auto cookieOf = [&](const std::string& url) {
    std::string head = run(
        fmt::format("curl -sS -D - -o /dev/null --cacert '{}' {} '{}'", authority(), login, url));
    auto at = head.find("Set-Cookie: ");
    return at == std::string::npos ? std::string() : head.substr(at, head.find('\r', at) - at);
  };
  std::string overTls = cookieOf(fmt::format("https://127.0.0.1:{}/api/login", box_->https()));
  std::string plain = cookieOf(fmt::format("http://127.0.0.1:{}/api/login", box_->http()));
  EXPECT_TRUE(overTls.ends_with("; Secure")) << overTls;
  // This shows that a cookie was set at all; without it the next check would also pass on an empty
  // string.
  EXPECT_NE(std::string::npos, plain.find("session_id=")) << plain;
  EXPECT_EQ(std::string::npos, plain.find("Secure")) << plain;
}

TEST_F(TlsTest, LiveScreenConnectsOverWss) {
  Reply login =
      request(box_->http(), "POST", "/api/login", R"({"login":"admin","password":"admin-secret"})");
  ASSERT_EQ(200, login.status);
  // Only the name=value pair before the first semicolon goes back to the server; the attributes
  // after it are meant for the client.
  const std::string cookie =
      login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));

  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The box's authority is loaded as the root to verify against, and verify_peer makes a failed
  // check end the handshake. By default an OpenSSL client carries on regardless.
  ctx.load_verify_file(authority());
  ctx.set_verify_mode(ssl::verify_peer);
  // Three layers: WebSocket over TLS over TCP. next_layer() is the TLS stream and its next_layer()
  // the socket. They are opened from the bottom up: connect, TLS handshake, then the WebSocket
  // upgrade.
  websocket::stream<ssl::stream<net::ip::tcp::socket>> ws(ioc, ctx);
  // The chain check alone does not compare names, so this callback adds the host check. It has to
  // be set before the TLS handshake runs.
  ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  ws.next_layer().next_layer().connect(
      {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(box_->https())});
  ws.next_layer().handshake(ssl::stream_base::client);
  // The decorator edits the upgrade request before it is sent, which is how the session cookie
  // gets into it, so it must be set before the handshake below.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(boost::beast::http::field::cookie, cookie); }));
  websocket::response_type res;
  boost::system::error_code ec;
  // This overload reports through ec instead of throwing, so a refusal shows both the error and
  // the HTTP status; 101 means that the protocol was switched.
  ws.handshake(res, fmt::format("127.0.0.1:{}", box_->https()), "/api/ws", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(101, res.result_int());
  ws.close(websocket::close_code::normal, ec);
}

TEST_F(TlsTest, AClientThatNeverStartsItsHandshakeIsDropped) {
  // Client speaks plain TCP, so the connection opens but no TLS byte is ever sent. The wait is the
  // long hang guard, so a slow machine does not fail the test; how fast the server closes is not
  // measured.
  Client silent(box_->https());
  EXPECT_TRUE(silent.closedByServer(kHangGuard));
}

TEST(TlsRestart, TheSameAuthorityAndCertificateServeAfterARestart) {
  clitest::TempDir dir;
  std::string fingerprint, certificate;
  // Each pass makes its own Box on the shared directory: the first pass records what was made, the
  // second compares.
  for (int start = 0; start < 2; ++start) {
    Box box(dir);
    ASSERT_TRUE(box.started()) << box.out();
    if (start == 0) {
      fingerprint = logField(box.out(), "HTTPS listening", "fingerprint");
      certificate = clitest::readFile(dir / "evenko-server.crt");
    } else {
      EXPECT_EQ(fingerprint, logField(box.out(), "HTTPS listening", "fingerprint"));
      EXPECT_EQ(certificate, clitest::readFile(dir / "evenko-server.crt"));
      // Asking for the "msg" field of a record found by its message returns that message, so an
      // empty result means that no certificate was made on this start.
      EXPECT_EQ("", logField(box.out(), "tls certificate made", "msg"));
    }
    EXPECT_EQ(0, box.stop());
  }
  // Two missing fingerprints would compare equal above, so at least one real value has to be
  // proved.
  EXPECT_FALSE(fingerprint.empty());
  // The comparison is exact: one extra permission bit for the group or others fails it, as does a
  // missing owner bit.
  for (const char* key : {"evenko-ca.key", "evenko-server.key"}) {
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(dir / key).permissions())
        << key;
  }
}

// A TLS client connection to 127.0.0.1 that trusts anything and reports what it was shown.
class TlsClient {
 public:
  // The stream is built from ioc_ and ctx_, so both must stay declared before it. A failed connect
  // throws, while a failed handshake is kept in error_ for the test to read. No verify mode is
  // set, so any certificate is accepted.
  explicit TlsClient(int port) : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_) {
    stream_.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream_.handshake(ssl::stream_base::client, error_);
  }
  const boost::system::error_code& error() const { return error_; }
  // The server certificate in DER.
  std::string presented() {
    // The get1 form returns a reference the caller owns, hence the X509_free below. It is null
    // when the server showed no certificate, and the result is then empty.
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (!cert) return {};
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself and it must be released
    // with OPENSSL_free. A negative result means failure and becomes length 0.
    int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }
  std::string get(const std::string& target) {
    namespace bhttp = boost::beast::http;
    // 11 stands for HTTP/1.1, where connections stay open by default, so get can be called again
    // on the same connection.
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream_, req);
    bhttp::response<bhttp::string_body> res;
    boost::beast::flat_buffer buf;
    bhttp::read(stream_, buf, res);
    return res.body();
  }

 private:
  net::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<net::ip::tcp::socket> stream_;
  boost::system::error_code error_;
};

// The listener's certificate is replaced while it runs (a new address at the venue):
// connections from then on see the new one, open ones keep working, and PEM that OpenSSL
// refuses changes nothing.
TEST(TlsListener, ANewCertificateServesNewConnections) {
  const std::time_t now = std::time(nullptr);
  auto ca = tls::makeAuthority("Evenko local authority test", now);
  ASSERT_TRUE(ca);
  // Both certificates come from the same authority and differ in the second address, so their DER
  // forms differ and show which one a connection was given.
  auto first = tls::signServerCertificate(*ca, {{"box"}, {"127.0.0.1"}}, now);
  auto second = tls::signServerCertificate(*ca, {{"box"}, {"127.0.0.1", "10.0.0.7"}}, now);
  ASSERT_TRUE(first && second);

  // Answers with the transport the request came by, so one handler serves both listeners and the
  // body tells them apart.
  http::Handler which = [](http::Request& req, http::Response& res) {
    http::sendText(res, 200, req.secure() ? "secure" : "plain");
  };
  http::ServerOptions withTls;
  withTls.tlsPort = 0;
  RunningServer server(http::Root{which, {}}, withTls);
  const int port = server.server().tlsPort();
  ASSERT_NE(0, port);
  // The listener already accepts TCP, since a refused connect would throw in the constructor; the
  // handshake is what fails while no certificate is set.
  EXPECT_NE(0, TlsClient(port).error().value()) << "served before it had a certificate";

  ASSERT_TRUE(server.server().setTlsCertificate(first->certPem, first->keyPem));
  TlsClient early(port);
  ASSERT_FALSE(early.error()) << early.error().message();
  // When the PEM cannot be converted, "?" is compared, which is not valid DER. An empty fallback
  // would match a connection that presented nothing.
  EXPECT_EQ(tls::toDer(first->certPem).value_or("?"), early.presented());
  EXPECT_EQ("secure\n", early.get("/"));
  EXPECT_EQ("plain\n", request(server.port(), "GET", "/").body);

  ASSERT_TRUE(server.server().setTlsCertificate(second->certPem, second->keyPem));
  TlsClient late(port);
  ASSERT_FALSE(late.error()) << late.error().message();
  EXPECT_EQ(tls::toDer(second->certPem).value_or("?"), late.presented());
  EXPECT_EQ("secure\n", early.get("/"));  // the open connection goes on

  // The second certificate with the first one's key: each is valid alone, but they do not belong
  // together.
  auto refused = server.server().setTlsCertificate(second->certPem, first->keyPem);
  ASSERT_FALSE(refused);
  EXPECT_NE(std::string::npos, refused.error().text().find("tls key")) << refused.error().text();
  // A fresh connection is used because an open one would show its old certificate whatever the
  // refused call had done.
  EXPECT_EQ(tls::toDer(second->certPem).value_or("?"), TlsClient(port).presented());
}

}  // namespace
}  // namespace evenko::testing
