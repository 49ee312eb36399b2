// The visitor's road ending in a real mailbox: the mail jobs of the running application
// deliver the verification code and then the ticket to an SMTP server (aiosmtpd), on both
// engines.

#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.hpp"
#include "support/smtp_test_server.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// Follows a visitor from the first request to the ticket, with mail carried by the application's
// own jobs. A local SMTP server starts first, because its port goes into the configuration the
// application is started with. The code read from the first letter is exchanged for a verification
// token, the token registers the visitor, and the second letter must contain the code from that
// registration's answer.
class MailRoad : public AppTest {};

// Walks the MIME tree depth first and returns the first text/html part. An empty string means none
// was found, so an empty HTML part is passed over as well.
std::string htmlOf(const bj::object& msg) {
  std::function<std::string(const bj::object&)> find = [&](const bj::object& part) -> std::string {
    if (part.at("type").as_string() == "text/html") return std::string(part.at("text").as_string());
    if (auto* parts = part.if_contains("parts")) {
      for (const auto& p : parts->as_array()) {
        if (auto s = find(p.as_object()); !s.empty()) return s;
      }
    }
    return "";
  };
  return find(msg.at("structure").as_object());
}

TEST_P(MailRoad, CodeAndTicketArriveByMail) {
  mailtest::SmtpTestServer smtp({});
  ASSERT_TRUE(smtp.ready()) << smtp.log();
  // Doubled braces are how fmt writes literal ones; the single pair takes the port.
  startSignedIn(fmt::format(
      "email:\n  host: 127.0.0.1\n  port: {}\n  from_email: tickets@example.org\n"
      "  sender_name: Организаторы\n  emails_per_minute: -1\n  retry_delay: 50ms\n"
      "jobs:\n"
      "  send_barcode_emails: {{enabled: true, name: send_barcode_emails, interval: 200ms, timeout: 1m}}\n"
      "  send_verification_emails: {{enabled: true, name: send_verification_emails, interval: 200ms, timeout: 1m}}\n",
      smtp.port()));
  Reply created = call("POST", "/api/events", "{\"name\":\"Ярмарка\"}");
  ASSERT_EQ(201, created.status) << created.body;
  const auto eventId = object(created).at("id").as_int64();

  ASSERT_EQ(201, anonymous("POST", "/api/request-email-verification",
                           "{\"email\":\"ann@example.org\"}")
                     .status);
  auto letter = smtp.nextMessage();
  ASSERT_TRUE(letter) << smtp.log();
  EXPECT_EQ("Код подтверждения email", letter->at("subject").as_string());
  std::smatch m;
  const std::string html = htmlOf(*letter);
  // The match results point into the searched string, so html has to be a named variable that
  // outlives m. Group 1 holds just the six digits.
  ASSERT_TRUE(std::regex_search(html, m, std::regex(">([0-9]{6})</div>"))) << html;
  const std::string code = m[1];

  Reply verified = anonymous("POST", "/api/verify-email",
                             bj::serialize(bj::object{{"email", "ann@example.org"}, {"code", code}}));
  ASSERT_EQ(200, verified.status) << verified.body;
  Reply registered = anonymous(
      "POST", "/api/register-participant",
      bj::serialize(bj::object{{"event_id", eventId},
                               {"first_name", "Анна"},
                               {"age", 30},
                               {"sex", "female"},
                               {"verification_token", object(verified).at("verification_token")}}));
  ASSERT_EQ(201, registered.status) << registered.body;
  const std::string ticketCode(object(registered).at("qr_code").as_string());

  auto ticket = smtp.nextMessage();
  ASSERT_TRUE(ticket) << smtp.log();
  EXPECT_EQ("Билет на мероприятие - Ярмарка", ticket->at("subject").as_string());
  // Registration sent no address, so this recipient can only have come from the token.
  EXPECT_EQ(bj::array{"ann@example.org"}, ticket->at("to").as_array());
  EXPECT_NE(std::string::npos, htmlOf(*ticket).find(ticketCode));
}

EVENKO_ON_BOTH_ENGINES(MailRoad);

}  // namespace
}  // namespace evenko::testing
