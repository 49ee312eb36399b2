// The mail jobs against a real SMTP server (aiosmtpd) through the real mail client, over a
// real SQLite database: the two letters as received, and the retry, failure and pacing
// rules with short delays.

#include "service/mail_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/base64.hpp"
#include "log/log.hpp"
#include "mail/smtp_client.hpp"
#include "service/barcode_service.hpp"
#include "service/verification_service.hpp"
#include "sqlite_repo.hpp"
#include "support/image_check.hpp"
#include "support/smtp_test_server.hpp"

namespace evenko::service {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Counts the deliveries it passes on.
class CountingSender : public mail::MailSender {
 public:
  // The sender is held by reference and must outlive this object; the fixture keeps it in client_.
  explicit CountingSender(mail::MailSender& inner) : inner_(inner) {}
  Status Send(const Context& ctx, const mail::Message& m) override {
    // Counted before the inner call, so an attempt the server refuses counts too. The tests read
    // the number of retries from this. SendPlainText leaves the counter alone.
    ++sends;
    return inner_.Send(ctx, m);
  }
  Status SendPlainText(const Context& ctx, const mail::Message& m) override {
    return inner_.SendPlainText(ctx, m);
  }
  std::atomic<int> sends{0};

 private:
  mail::MailSender& inner_;
};

// Log records written while it lives, parsed.
class Logs {
 public:
  Logs() {
    // The sink captures `this`, so the destructor has to remove it before the records go away.
    // Lines that do not parse as a JSON object are skipped, since the error_code form of parse
    // does not throw.
    log::setTestSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      boost::system::error_code ec;
      auto v = bj::parse(line, ec);
      if (!ec && v.is_object()) records_.push_back(v.as_object());
    });
  }
  ~Logs() { log::setTestSink({}); }
  // Returns copies, so the caller can look at them without holding the lock while logging goes on.
  std::vector<bj::object> withMsg(std::string_view msg) {
    std::lock_guard l(mu_);
    std::vector<bj::object> out;
    for (const auto& r : records_) {
      if (auto* m = r.if_contains("msg"); m && m->is_string() && m->as_string() == msg) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<bj::object> records_;
};

// Joins the mail service to a live SMTP server and the test database. A test calls serve() first,
// then creates pending rows, runs a mail job, and compares the received letter, the stored status
// and the number of sends.
class MailServiceTest : public SqliteRepoTest {
 protected:
  void SetUp() override {
    SqliteRepoTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // code below would go on to use a repository that may not exist.
    if (HasFatalFailure()) return;
    barcodes_ = std::make_unique<BarcodeService>("a-site", *repo_);
    verification_ = std::make_unique<VerificationService>(*repo_);
  }

  // Starts the SMTP server and a service sending to it.
  void serve(mailtest::ServerOptions options, MailSettings settings = fast()) {
    // Builds the chain from server to client to counter to mail service, where each later part
    // depends on the earlier ones. A test may call this again: it then gets a new server and a
    // counter at zero, which the retry cases rely on.
    server_ = std::make_unique<mailtest::SmtpTestServer>(options);
    ASSERT_TRUE(server_->ready()) << server_->log();
    client_ = std::make_unique<mail::Client>(mail::Config{.Host = "127.0.0.1",
                                                          .Port = server_->port(),
                                                          .Username = "",
                                                          .Password = "",
                                                          .SenderName = "Организаторы",
                                                          .FromEmail = "tickets@example.org",
                                                          .CaFile = {},
                                                          .ImplicitTls = {}});
    counting_ = std::make_unique<CountingSender>(*client_);
    auto svc = MailService::New(*counting_, *repo_, *verification_, *barcodes_, settings);
    ASSERT_TRUE(svc) << svc.error().text();
    mail_ = std::move(*svc);
  }

  static MailSettings fast() {
    // A rate of -1 turns pacing off, and the short retry delay keeps the retry tests quick.
    return {.emailsPerMinute = -1, .retryMaxAttempts = 3, .retryDelay = 20ms};
  }

  storage::Event event(const std::string& name, const std::string& description) {
    storage::Event e;
    e.Name = name;
    e.Description = description;
    e.StartsAt = parseRFC3339("2026-06-07T14:45:00Z").value();
    e.RegistrationEnabled = true;
    EXPECT_TRUE(repo_->CreateEvent(ctx_, e));
    return e;
  }

  // Registers a participant and creates a ticket with status "pending", the state the mail job
  // picks up. A failure is recorded by EXPECT and an empty barcode returned, since ASSERT cannot
  // be used in a function with a result.
  storage::Barcode pendingTicket(std::int64_t eventId, const std::string& email) {
    storage::Participant p;
    p.FirstName = "Ann";
    p.Email = email;
    p.SourceInstance = "a-site";
    EXPECT_TRUE(repo_->CreateEventParticipant(ctx_, eventId, p));
    auto b = barcodes_->CreateParticipantBarcode(ctx_, eventId, p.ID, email);
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(storage::Barcode{});
  }

  // Reads the row again, because the barcode a test holds keeps the status it was created with.
  std::string status(std::int64_t barcodeId) { return repo_->GetBarcode(ctx_, barcodeId)->EmailStatus; }

  // Members are destroyed in reverse order, so the mail service goes first and what it refers to
  // goes after it. Keep this order when adding a member.
  std::unique_ptr<BarcodeService> barcodes_;
  std::unique_ptr<VerificationService> verification_;
  std::unique_ptr<mailtest::SmtpTestServer> server_;
  std::unique_ptr<mail::Client> client_;
  std::unique_ptr<CountingSender> counting_;
  std::unique_ptr<MailService> mail_;
};

// The first leaf part of `part` with this type, depth first.
const bj::object* findPart(const bj::object& part, std::string_view type) {
  // A part with children is a container and never matches itself; the search goes on into its
  // children, and null means that no leaf has the type.
  if (part.at("type").as_string() == type && !part.contains("parts")) return &part;
  if (auto* parts = part.if_contains("parts")) {
    for (const auto& p : parts->as_array()) {
      if (auto* found = findPart(p.as_object(), type)) return found;
    }
  }
  return nullptr;
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two hex digits for one byte: "2550" becomes "%P". An odd digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Checks the whole path of a ticket: the row is created pending, mailed once, taken apart as the
// server received it, and marked "sent".
TEST_F(MailServiceTest, TicketLetterArrivesWithInlineQRAndPdfAndTheRowIsSent) {
  serve({});
  const auto e = event("Ярмарка <мастеров>", "Большой зал");
  const auto b = pendingTicket(e.ID, "ann@example.org");
  // A ticket of direct registration ("sent") is never mailed.
  ASSERT_TRUE(barcodes_->CreateParticipantBarcodeNoEmail(ctx_, e.ID, b.ParticipantID, "x@example.org"));

  auto st = mail_->SendBarcodeEmails(ctx_);
  ASSERT_TRUE(st) << st.error().text();
  auto msg = server_->nextMessage();
  ASSERT_TRUE(msg) << server_->log();
  EXPECT_EQ("Билет на мероприятие - Ярмарка <мастеров>", msg->at("subject").as_string());
  EXPECT_EQ(bj::array{"ann@example.org"}, msg->at("to").as_array());
  EXPECT_EQ("Организаторы", msg->at("from_name").as_string());
  const auto& root = msg->at("structure").as_object();
  auto* html = findPart(root, "text/html");
  ASSERT_TRUE(html);
  const std::string body(html->at("text").as_string());
  EXPECT_NE(std::string::npos, body.find("src=\"cid:qrcode\""));
  EXPECT_NE(std::string::npos, body.find("Ярмарка &lt;мастеров&gt;"));  // escaped
  EXPECT_NE(std::string::npos, body.find("2026-06-07 14:45"));
  EXPECT_NE(std::string::npos, body.find(b.Code));
  auto* png = findPart(root, "image/png");
  ASSERT_TRUE(png);
  // The body's "cid:qrcode" refers to this Content-ID, which has the same name in angle brackets.
  // If the two differ, a mail program cannot show the image inside the letter.
  EXPECT_EQ("<qrcode>", png->at("content_id").as_string());
  EXPECT_EQ(fmt::format("qrcode-{}.png", b.ID), png->at("filename").as_string());
  // Decoding the received bytes shows that the image survived the mail encoding and belongs to
  // this ticket.
  EXPECT_EQ(std::vector<std::string>{b.Code},
            testing::readQRCodes(unhex(png->at("data_hex").as_string())));
  auto* pdf = findPart(root, "application/pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(fmt::format("ticket-{}.pdf", b.Code), pdf->at("filename").as_string());
  EXPECT_EQ("attachment", pdf->at("disposition").as_string());
  EXPECT_TRUE(unhex(pdf->at("data_hex").as_string()).starts_with("%PDF"));

  EXPECT_EQ("sent", status(b.ID));
  // Two tickets exist, so a count of one also shows that the directly registered one was left out.
  EXPECT_EQ(1, counting_->sends);
}

TEST_F(MailServiceTest, VerificationLetterCarriesTheCodeWithItsLeadingZeros) {
  serve({});
  auto v = verification_->CreateVerificationCode(ctx_, "ann@example.org");
  ASSERT_TRUE(v);
  // The code is set by hand, as a random one would rarely start with zeros. The job reads it from
  // the database, and handling it as a number would print 42.
  ASSERT_TRUE(db_->exec(ctx_, "UPDATE email_verifications SET code = '000042' WHERE id = ?", {v->ID}));
  // An expired pending code is not mailed.
  auto old = verification_->CreateVerificationCode(ctx_, "old@example.org");
  ASSERT_TRUE(db_->exec(ctx_, "UPDATE email_verifications SET expired_at = ? WHERE id = ?",
                        {nowUtc() - 1min, old->ID}));

  auto st = mail_->SendVerificationEmails(ctx_);
  ASSERT_TRUE(st) << st.error().text();
  auto msg = server_->nextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ("Код подтверждения email", msg->at("subject").as_string());
  auto* html = findPart(msg->at("structure").as_object(), "text/html");
  ASSERT_TRUE(html);
  const std::string body(html->at("text").as_string());
  // The angle brackets make the match cover the whole text of an element, so extra digits on
  // either side would fail.
  EXPECT_NE(std::string::npos, body.find(">000042<"));
  EXPECT_NE(std::string::npos, body.find(formatDayFirst(v->ExpiredAt)));
  EXPECT_EQ("sent", repo_->GetEmailVerification(ctx_, "ann@example.org")->EmailStatus);
  // The expired code is passed over, not marked as failed.
  EXPECT_EQ("pending", repo_->GetEmailVerification(ctx_, "old@example.org")->EmailStatus);
  EXPECT_EQ(1, counting_->sends);
}

TEST_F(MailServiceTest, RetryRulesFollowTheServersAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> reject;       // recipients refused with "550 invalid address"
    std::vector<std::string> dataAnswers;  // answers to the first DATA commands
    int sends;
    std::string status;
    std::string errorStart;  // of email_error
    std::string warning;     // the retry log line
    std::vector<std::string> backoffs;
  };
  // The reply text matters, not just its number: 451 with "Too many" is a rate limit, while 451
  // with "local error" is an ordinary failure. The 550 refusal comes at the recipient step and
  // ends the job after one send. For rate limits the wait is the delay times the attempt, 20 ms *
  // 1 and then 20 ms * 2. In the last case two refusals use up the scripted answers and the third
  // send goes through.
  const std::vector<Case> cases = {
      {"invalid address fails at once", {"ann@example.org"}, {}, 1, "failed",
       "rcpt to <ann@example.org>: 550 invalid address", "", {}},
      {"rate limits back off by attempt", {},
       {"451 4.7.1 Too Many messages", "452 4.5.3 Quota exceeded", "451 4.7.1 Too many"}, 3,
       "failed", "failed after 3 attempts: ", "rate limit detected, retrying after backoff",
       {"20ms", "40ms"}},
      {"other errors retry and may succeed", {}, {"451 4.3.0 local error", "451 4.3.0 local error"},
       3, "sent", "", "email send failed, retrying", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ServerOptions o;
    o.reject = c.reject;
    o.dataAnswers = c.dataAnswers;
    serve(o);
    const auto e = event("Fair", "");
    const auto b = pendingTicket(e.ID, "ann@example.org");
    // Created after the setup, so it collects the records of this run and not those of creating
    // the ticket.
    Logs logs;
    auto st = mail_->SendBarcodeEmails(ctx_);
    EXPECT_TRUE(st) << st.error().text();  // a marked failure is no run error
    EXPECT_EQ(c.sends, counting_->sends);
    auto row = repo_->GetBarcode(ctx_, b.ID);
    EXPECT_EQ(c.status, row->EmailStatus);
    EXPECT_TRUE(row->EmailError.starts_with(c.errorStart)) << row->EmailError;
    if (!c.warning.empty()) {
      auto warned = logs.withMsg(c.warning);
      // Three attempts have two waits between them, hence two warnings in both retry cases. The
      // loop is also bounded by the number of warnings found, so a missing one fails the count
      // instead of reading past the end.
      EXPECT_EQ(2u, warned.size());
      for (std::size_t i = 0; i < c.backoffs.size() && i < warned.size(); ++i) {
        EXPECT_EQ(c.backoffs[i], warned[i].at("backoff_delay").as_string());
        EXPECT_EQ(static_cast<std::int64_t>(i + 1), warned[i].at("attempt").as_int64());
      }
    }
    if (c.status == "failed") {
      EXPECT_EQ(1u, logs.withMsg("marking barcode email as failed").size());
    }
    // All cases share one database and the same email address, so the rows are cleared before the
    // next case registers it again.
    ASSERT_TRUE(repo_->DeleteParticipantsBatch(ctx_, {b.ParticipantID}));
    ASSERT_TRUE(db_->exec(ctx_, "DELETE FROM barcodes"));
    ASSERT_TRUE(db_->exec(ctx_, "DELETE FROM events_participants"));
  }
}

TEST_F(MailServiceTest, ARunCutOffByItsTimeLimitLeavesRowsPending) {
  mailtest::ServerOptions o;
  o.dataAnswers = {"451 4.3.0 local error"};
  // With an hour between attempts, the 300 ms limit below is what ends the wait.
  serve(o, {.emailsPerMinute = -1, .retryMaxAttempts = 3, .retryDelay = 1h});
  const auto e = event("Fair", "");
  const auto first = pendingTicket(e.ID, "ann@example.org");
  const auto second = pendingTicket(e.ID, "bob@example.org");
  auto [ctx, cancel] = ctx_.with_timeout(300ms);
  auto st = mail_->SendBarcodeEmails(ctx);
  // Running out of time is an error of the run, unlike a letter marked as failed. The first ticket
  // was tried once and the second not at all, and both stay pending so that a later run can pick
  // them up.
  ASSERT_FALSE(st);
  EXPECT_NE(std::string::npos,
            st.error().text().find(fmt::format("send ticket for barcode {}: send email: context deadline exceeded", first.ID)))
      << st.error().text();
  EXPECT_EQ("pending", status(first.ID));
  EXPECT_EQ("pending", status(second.ID));
  EXPECT_EQ(1, counting_->sends);
}

TEST_F(MailServiceTest, PacingWaitsBetweenMessagesButNotBeforeTheFirst) {
  // 60 seconds / 600 messages = 100 ms between messages.
  serve({}, {.emailsPerMinute = 600, .retryMaxAttempts = 3, .retryDelay = 20ms});
  EXPECT_EQ(100ms, mail_->sendDelay());
  const auto e = event("Fair", "");
  std::vector<storage::Barcode> tickets;
  for (const char* who : {"a@example.org", "b@example.org", "c@example.org"}) {
    tickets.push_back(pendingTicket(e.ID, who));
  }
  const auto started = std::chrono::steady_clock::now();
  auto st = mail_->SendBarcodeEmails(ctx_);
  ASSERT_TRUE(st) << st.error().text();
  // A lower bound only: two pauses of 100 ms must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  for (const auto& b : tickets) EXPECT_EQ("sent", status(b.ID));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server_->nextMessage());

  // Defaults: 30 a minute is one every 2 seconds; below 1 there is no pause.
  MailSettings slow;
  auto thirty = MailService::New(*counting_, *repo_, *verification_, *barcodes_, slow);
  // Default settings give 60 s / 30 = 2 s. The delay is read from the service without sending
  // anything, so the test does not have to wait for it.
  EXPECT_EQ(2s, (*thirty)->sendDelay());
  slow.emailsPerMinute = -1;
  EXPECT_EQ(0s, (*MailService::New(*counting_, *repo_, *verification_, *barcodes_, slow))->sendDelay());
}

}  // namespace
}  // namespace evenko::service
