/*
 * Sends mail through the client to an SMTP test server and checks both ends: the result the caller
 * gets, and the message as the server recorded it in JSON. The certificate authority is made once
 * for the suite, while servers and clients are built inside the tests. A delivery test starts a
 * server, waits until it is ready, points a Config at its port, sends, and then takes the recorded
 * message or inspects the error. Meanwhile a metric sink collects the emails.sent counter, which
 * counted() drains, so a loop over cases sees the additions of one case at a time.
 */
#include "mail/smtp_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "telemetry/telemetry.hpp"
#include "support/smtp_test_server.hpp"

namespace evenko::mail {
namespace {

namespace bj = boost::json;
using mailtest::ServerOptions;
using mailtest::SmtpTestServer;
using mailtest::TestPki;

// Null and other non-string values become an empty string, so a wrong type fails the comparison
// with expected text instead of throwing.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

std::string hexOf(std::string_view bytes) {
  std::string out;
  // The unsigned type matters: as a negative char, a byte such as 0x89 would not print as the two
  // digits "89".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Holds NUL, CR, LF and the bytes above 127, so a transfer encoding that alters any byte value
// shows up in the comparison.
std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// The value of a raw header of a record ("headers": [[name, value], ...]).
std::string header(const bj::object& partOrMessage, std::string_view name) {
  // Returns the first match and compares names with case, so the lookups also pin the spelling of
  // a header, such as "Mime-Version".
  for (const auto& h : partOrMessage.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == name) return str(h.as_array()[1]);
  }
  return "<missing>";
}

// Every test talks to a real SMTP server; the certificates come from one throwaway CA.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // The pairs are requested here for both host names the tests use; server() asks for them again
    // by name when it fills in its options.
    pki_->serverCert("localhost");
    pki_->serverCert("other.example");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    // The state of the suite-wide set-up is checked here, where a fatal failure keeps the test
    // body from running.
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    // The sink captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    telemetry::setTestMetricSink([this](std::string_view name, std::int64_t v, const Attrs& a) {
      if (name != "emails.sent") return;
      std::lock_guard l(mu_);
      for (const auto& [key, value] : a) {
        // One addition of 1 with status "success" is stored as "success:1"; an addition without a
        // status attribute leaves no entry.
        if (key == "status") counted_.push_back(fmt::format("{}:{}", str(value), v));
      }
    });
  }
  void TearDown() override { telemetry::setTestMetricSink({}); }

  // The "emails.sent" additions since the last call, as "status:value".
  std::vector<std::string> counted() {
    std::lock_guard l(mu_);
    // Taking the vector and leaving an empty one keeps the counts of one loop case out of the
    // next.
    return std::exchange(counted_, {});
  }

  // With "none" the certificate and key stay unset. A certName other than "localhost" gives a
  // server whose certificate does not match the host that configFor dials.
  static ServerOptions server(std::string tls, const std::string& certName = "localhost") {
    ServerOptions o;
    o.tls = std::move(tls);
    if (o.tls != "none") std::tie(o.cert, o.key) = pki_->serverCert(certName);
    return o;
  }

  // The host has to be "localhost" to match the default certificate, and CaFile makes the client
  // accept the suite's own authority. The user name and ImplicitTls are left at their defaults for
  // the tests to set.
  static Config configFor(const SmtpTestServer& s) {
    Config c;
    c.Host = "localhost";
    c.Port = s.port();
    c.SenderName = "Evenko";
    c.FromEmail = "tickets@evenko.test";
    c.CaFile = pki_->caFile().string();
    return c;
  }

  static Message simpleMessage() {
    Message m;
    m.To = {"guest@example.org"};
    m.Subject = "Hello";
    m.Body = "<p>hi</p>";
    return m;
  }

  // A pointer, so that creation waits for SetUpTestSuite; the static helpers server() and
  // configFor() use it too.
  static inline TestPki* pki_ = nullptr;
  // Guards counted_, which the metric sink fills and counted() empties.
  std::mutex mu_;
  std::vector<std::string> counted_;
};

TEST(SmtpClient, SpeaksTlsFromTheFirstByteExactlyOnPort465) {
  struct Case {
    int port;
    std::optional<bool> implicitTls;
    bool want;
  };
  // Without an explicit setting the port decides, and only 465 means TLS at once. An explicit
  // setting wins both ways: on for 2525, off for 465.
  const Case cases[] = {
      {465, std::nullopt, true}, {587, std::nullopt, false}, {25, std::nullopt, false},
      {2525, true, true},        {465, false, false},
  };
  for (const auto& c : cases) {
    Config config;
    config.Port = c.port;
    config.ImplicitTls = c.implicitTls;
    EXPECT_EQ(c.want, usesImplicitTls(config)) << "port " << c.port;
  }
}

TEST_F(SmtpClientTest, DeliversOverTheTransportTheServerSpeaksWithoutAuthWhenNoUserIsSet) {
  struct Case {
    const char* name;
    std::string tls;
    std::optional<bool> implicitTls;
    bool wantTls;
  };
  // The last two rows leave implicitTls unset, so the client has to find out what the server
  // offers: it upgrades when STARTTLS is there and still delivers in plain text when it is not.
  const Case cases[] = {
      {"TLS from the first byte", "implicit", true, true},
      {"STARTTLS offered", "starttls", std::nullopt, true},
      {"neither offered", "none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ServerOptions options = server(c.tls);
    options.auth = "LOGIN,PLAIN";  // offered, but the client has no user name
    SmtpTestServer s(options);
    ASSERT_TRUE(s.ready()) << c.name << "\n" << s.log();
    Config config = configFor(s);
    config.ImplicitTls = c.implicitTls;
    Client client(config);

    auto sent = client.Send(Context::background(), simpleMessage());
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().text();
    auto got = s.nextMessage();
    ASSERT_TRUE(got) << c.name << "\n" << s.log();
    EXPECT_EQ(c.wantTls, got->at("tls").as_bool()) << c.name;
    // Null means the server saw no authentication, although it offered two mechanisms.
    EXPECT_TRUE(got->at("auth").is_null()) << c.name;
    EXPECT_EQ("tickets@evenko.test", str(got->at("mail_from"))) << c.name;
    EXPECT_EQ(bj::value(bj::array{"guest@example.org"}), got->at("rcpt_tos")) << c.name;
    // Comparing the whole list also catches a second addition for the same mail.
    EXPECT_EQ(std::vector<std::string>{"success:1"}, counted()) << c.name;
  }
}

TEST_F(SmtpClientTest, AuthenticatesWithTheMechanismChosenFromTheOffer) {
  struct Case {
    std::string offered;
    std::string want;  // empty: no AUTH sent
  };
  // The order of preference is CRAM-MD5, then PLAIN, then LOGIN, whatever the order of the offer:
  // "LOGIN,PLAIN" gives PLAIN although LOGIN is listed first.
  const Case cases[] = {
      {"", ""},                              // AUTH not announced
      {"LOGIN", "LOGIN"},                    // LOGIN alone
      {"LOGIN,PLAIN", "PLAIN"},              // LOGIN only when PLAIN is missing
      {"PLAIN", "PLAIN"},                    // PLAIN alone
      {"CRAM-MD5,LOGIN,PLAIN", "CRAM-MD5"},  // CRAM-MD5 first
  };
  for (const auto& c : cases) {
    ServerOptions options = server("starttls");
    options.auth = c.offered;
    options.user = "organizer";
    options.password = "spring pass 2026";
    SmtpTestServer s(options);
    ASSERT_TRUE(s.ready()) << c.offered << "\n" << s.log();
    Config config = configFor(s);
    config.Username = options.user;
    config.Password = options.password;
    Client client(config);

    auto sent = client.Send(Context::background(), simpleMessage());
    ASSERT_TRUE(sent) << c.offered << ": " << sent.error().text();
    auto got = s.nextMessage();
    ASSERT_TRUE(got) << c.offered << "\n" << s.log();
    // With nothing announced, a configured user name does not stop the delivery; the mail goes out
    // without authentication.
    if (c.want.empty()) {
      EXPECT_TRUE(got->at("auth").is_null()) << c.offered;
      continue;
    }
    ASSERT_TRUE(got->at("auth").is_object()) << c.offered;
    EXPECT_EQ(c.want, str(got->at("auth").at("mechanism"))) << c.offered;
    EXPECT_EQ("organizer", str(got->at("auth").at("login"))) << c.offered;
  }
}

// The server offers LOGIN alone at first and LOGIN with PLAIN later. Since PLAIN is preferred when
// both are offered, a second delivery that still uses LOGIN shows that the client kept its first
// choice.
TEST_F(SmtpClientTest, KeepsTheMechanismChosenOnTheFirstDelivery) {
  ServerOptions options = server("starttls");
  options.auth = "LOGIN";             // first connection
  options.laterAuth = "LOGIN,PLAIN";  // every later one
  options.user = "organizer";
  options.password = "spring pass 2026";
  SmtpTestServer s(options);
  ASSERT_TRUE(s.ready()) << s.log();
  Config config = configFor(s);
  config.Username = options.user;
  config.Password = options.password;

  // Both deliveries must go through this one object, because the choice belongs to the client and
  // not to the Config.
  Client client(config);
  for (int delivery = 1; delivery <= 2; ++delivery) {
    ASSERT_TRUE(client.Send(Context::background(), simpleMessage())) << delivery;
    auto got = s.nextMessage();
    ASSERT_TRUE(got) << s.log();
    EXPECT_EQ("LOGIN", str(got->at("auth").at("mechanism"))) << "delivery " << delivery;
  }
  // A client that had not chosen yet takes PLAIN from the same offer.
  ASSERT_TRUE(Client(config).Send(Context::background(), simpleMessage()));
  auto got = s.nextMessage();
  ASSERT_TRUE(got) << s.log();
  // This is the control: it proves that the later offer really contained PLAIN, so LOGIN above was
  // remembered and not the only option.
  EXPECT_EQ("PLAIN", str(got->at("auth").at("mechanism")));
}

TEST_F(SmtpClientTest, RefusesAServerWhoseCertificateItCannotTrust) {
  struct Case {
    const char* name;
    std::string tls;
    std::string certName;
    bool trustTestCa;
    std::string wantInError;
  };
  // The first two rows present a certificate from the trusted test authority but for the wrong
  // host; the third has the right host but an authority the client does not know. This way each
  // row fails for one reason only.
  const Case cases[] = {
      {"STARTTLS, certificate of another host", "starttls", "other.example", true,
       "hostname mismatch"},
      {"implicit TLS, certificate of another host", "implicit", "other.example", true,
       "hostname mismatch"},
      {"authority not trusted", "starttls", "localhost", false, "local issuer certificate"},
  };
  for (const auto& c : cases) {
    SmtpTestServer s(server(c.tls, c.certName));
    ASSERT_TRUE(s.ready()) << c.name << "\n" << s.log();
    Config config = configFor(s);
    // Set to true or false explicitly, so the port plays no part in the choice here.
    config.ImplicitTls = c.tls == "implicit";
    // Without the CA file the client has no knowledge of the throwaway authority that signed the
    // certificate.
    if (!c.trustTestCa) config.CaFile.clear();

    auto sent = Client(config).Send(Context::background(), simpleMessage());
    ASSERT_FALSE(sent) << c.name;
    // The text must name the failing step as well as the reason, so both parts are searched for.
    EXPECT_NE(std::string::npos, sent.error().text().find("tls handshake")) << sent.error().text();
    EXPECT_NE(std::string::npos, sent.error().text().find(c.wantInError)) << sent.error().text();
    // A delivery that fails during the handshake still counts once, as an error.
    EXPECT_EQ(std::vector<std::string>{"error:1"}, counted()) << c.name;
  }
}

TEST_F(SmtpClientTest, FailureTextCarriesTheServersReply) {
  struct Case {
    const char* name;
    std::vector<std::string> reject;
    std::string serverPassword;
    std::vector<std::string> wantInError;
  };
  // In the first row the passwords agree, so the session gets as far as the recipients and the
  // second one is refused. In the second row the server expects "other" while the client sends
  // "right", so it ends at authentication.
  const Case cases[] = {
      {"recipient refused", {"gone@example.org"}, "right", {"550 invalid address", "gone@"}},
      {"wrong password", {}, "other", {"auth PLAIN: 535"}},
  };
  for (const auto& c : cases) {
    ServerOptions options = server("starttls");
    options.auth = "PLAIN";
    options.user = "organizer";
    options.password = c.serverPassword;
    options.reject = c.reject;
    SmtpTestServer s(options);
    ASSERT_TRUE(s.ready()) << c.name << "\n" << s.log();
    Config config = configFor(s);
    config.Username = "organizer";
    config.Password = "right";
    Message m = simpleMessage();
    // The first recipient is acceptable, so the first case also shows that one refused address
    // fails the whole Send.
    m.To = {"guest@example.org", "gone@example.org"};

    auto sent = Client(config).Send(Context::background(), m);
    ASSERT_FALSE(sent) << c.name;
    for (const auto& want : c.wantInError) {
      EXPECT_NE(std::string::npos, sent.error().text().find(want))
          << c.name << ": " << sent.error().text();
    }
    // "right" is the client's password in both cases, so finding it would mean that the error text
    // leaks it.
    EXPECT_EQ(std::string::npos, sent.error().text().find("right")) << "password in the error";
    EXPECT_EQ(std::vector<std::string>{"error:1"}, counted()) << c.name;
  }
}

TEST_F(SmtpClientTest, TicketMailArrivesAsHtmlWithInlineImageAndPdf) {
  SmtpTestServer s(server("starttls"));
  ASSERT_TRUE(s.ready()) << s.log();
  Config config = configFor(s);
  config.SenderName = "Оргкомитет фестиваля «Весна», Evenko";  // two encoded words long
  // The hex escape ends before "P", which is not a hex digit. The bytes after the prefix are no
  // real picture; they are there to test that binary data survives.
  const std::string image = "\x89PNG\r\n" + allByteValues();
  const std::string pdf = "%PDF-1.4\n" + allByteValues();
  Message m;
  m.To = {"guest@example.org"};
  m.Subject = "Билет на мероприятие - Весенний фестиваль «Ретро-авто» на набережной";
  // The body is chosen to strain quoted-printable: equals signs, lines far over 76 characters,
  // multi-byte characters up to an emoji, and a tab and a space before a line end, which must be
  // encoded to survive.
  m.Body =
      "<!DOCTYPE html>\n<html lang=\"ru\"><body>\n"
      "<h1>🎉 Ваш билет на мероприятие</h1>\n"
      "<p style=\"color:#e74c3c;font-size:32px\">Код для розыгрыша: A0011234 — покажите его "
      "на входе, сотрудники отсканируют QR-код с экрана телефона или с распечатки</p>\n"
      "<img src=\"cid:qrcode\" width=\"260\" height=\"260\" alt=\"QR-код билета\">\t \n"
      "</body></html>\n";
  m.EmbeddedImages = {{"qrcode", image, "qrcode-17.png"}};
  m.Attachments = {{pdf, "ticket-A0011234.pdf"}};

  auto sent = Client(config).Send(Context::background(), m);
  ASSERT_TRUE(sent) << sent.error().text();
  auto got = s.nextMessage();
  ASSERT_TRUE(got) << s.log();
  EXPECT_EQ(bj::value(bj::array{}), got->at("defects"));

  // These are the decoded values, so they show that the encoded words join up again without losing
  // or splitting a character.
  EXPECT_EQ(m.Subject, str(got->at("subject")));
  EXPECT_EQ(config.SenderName, str(got->at("from_name")));
  EXPECT_EQ("tickets@evenko.test", str(got->at("from_address")));
  EXPECT_NE(std::string::npos, header(*got, "From").find("=?UTF-8?B?")) << header(*got, "From");
  EXPECT_EQ(bj::value(bj::array{"guest@example.org"}), got->at("to"));
  std::vector<std::string> firstHeaders;
  for (const auto& h : got->at("headers").as_array()) {
    // Only the first six names are kept: their order is fixed by the test, and what follows them
    // is left open.
    if (firstHeaders.size() < 6) firstHeaders.push_back(str(h.as_array()[0]));
  }
  EXPECT_EQ((std::vector<std::string>{"From", "To", "Subject", "Content-Language", "Mime-Version",
                                      "Date"}),
            firstHeaders);
  EXPECT_EQ("ru", header(*got, "Content-Language"));
  EXPECT_EQ("1.0", header(*got, "Mime-Version"));
  EXPECT_TRUE(got->at("date_valid").as_bool());
  // The pattern pins the layout as well as the validity: a two-digit day, so the 5th is written
  // "05", English names, and a numeric zone offset.
  EXPECT_TRUE(std::regex_match(header(*got, "Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                          R"(\d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})")))
      << header(*got, "Date");

  // The expected tree is mixed, holding first a related part with the HTML and its image, and
  // second the PDF. Types and counts are asserted before a part is taken by index, since indexing
  // a Boost.JSON array does not check bounds.
  const auto& mixed = got->at("structure").as_object();
  ASSERT_EQ("multipart/mixed", str(mixed.at("type")));
  ASSERT_EQ(2u, mixed.at("parts").as_array().size());
  const auto& related = mixed.at("parts").as_array()[0].as_object();
  ASSERT_EQ("multipart/related", str(related.at("type")));
  ASSERT_EQ(2u, related.at("parts").as_array().size());

  const auto& html = related.at("parts").as_array()[0].as_object();
  EXPECT_EQ("text/html", str(html.at("type")));
  EXPECT_EQ("quoted-printable", header(html, "Content-Transfer-Encoding"));
  EXPECT_EQ(m.Body, str(html.at("text")));

  const auto& png = related.at("parts").as_array()[1].as_object();
  EXPECT_EQ("image/png", str(png.at("type")));
  // The header form has angle brackets, while the HTML refers to the same image as "cid:qrcode"
  // without them.
  EXPECT_EQ("<qrcode>", str(png.at("content_id")));
  EXPECT_EQ("qrcode-17.png", str(png.at("filename")));
  EXPECT_EQ("inline", str(png.at("disposition")));
  EXPECT_EQ("base64", header(png, "Content-Transfer-Encoding"));
  // Binary content is compared as hex, because the record is JSON and its strings are text.
  EXPECT_EQ(hexOf(image), str(png.at("data_hex")));

  const auto& attachment = mixed.at("parts").as_array()[1].as_object();
  EXPECT_EQ("application/pdf", str(attachment.at("type")));
  EXPECT_EQ("application/pdf; name=\"ticket-A0011234.pdf\"", header(attachment, "Content-Type"));
  EXPECT_EQ("attachment; filename=\"ticket-A0011234.pdf\"",
            header(attachment, "Content-Disposition"));
  EXPECT_EQ("ticket-A0011234.pdf", str(attachment.at("filename")));
  EXPECT_EQ(hexOf(pdf), str(attachment.at("data_hex")));
}

TEST_F(SmtpClientTest, PlainTextMailIsOneTextPartWhateverTheRecordCarries) {
  SmtpTestServer s(server("none"));
  ASSERT_TRUE(s.ready()) << s.log();
  Config config = configFor(s);
  // Quotes and a comma are special characters in an address header. The name is expected as an
  // encoded word, although it is pure ASCII, which avoids quoting it.
  config.SenderName = "Evenko \"Team\", Inc.";  // ASCII that would need quoting
  Message m = simpleMessage();
  m.Subject = "Plain notice";
  // Lines that SMTP and quoted-printable must carry unchanged: leading dots, a lone dot,
  // trailing white space, "=", a long Cyrillic line, a CRLF line end.
  m.Body =
      ".hidden line\n"
      "..two dots\n"
      ".\n"
      "trailing spaces   \n"
      "a=b and =3D stay as written\r\n"
      "Длинная строка, которая заведомо длиннее семидесяти шести символов после кодирования\n"
      "end";
  // SendPlainText must ignore both of these; the test expects a single part without children.
  m.EmbeddedImages = {{"qrcode", "png", "qrcode-1.png"}};
  m.Attachments = {{"pdf", "ticket.pdf"}};

  auto sent = Client(config).SendPlainText(Context::background(), m);
  ASSERT_TRUE(sent) << sent.error().text();
  auto got = s.nextMessage();
  ASSERT_TRUE(got) << s.log();
  EXPECT_EQ(bj::value(bj::array{}), got->at("defects"));
  EXPECT_EQ("Plain notice", header(*got, "Subject"));
  EXPECT_EQ(config.SenderName, str(got->at("from_name")));
  EXPECT_NE(std::string::npos, header(*got, "From").find("=?UTF-8?B?")) << header(*got, "From");

  const auto& part = got->at("structure").as_object();
  EXPECT_EQ("text/plain", str(part.at("type")));
  EXPECT_FALSE(part.contains("parts"));
  // Line ends arrive as a bare newline, so the one CRLF in the body is reduced. The body stops at
  // "end" without a line break, and the transfer adds one, hence the extra newline.
  std::string want = std::regex_replace(m.Body, std::regex("\r\n"), "\n") + "\n";
  EXPECT_EQ(want, str(part.at("text")));
  EXPECT_EQ(std::vector<std::string>{"success:1"}, counted());
}

}  // namespace
}  // namespace evenko::mail
