// Mail with several replicas of the online instance over one PostgreSQL, every replica
// running both mail jobs against one real SMTP server: each letter goes out once, a job's
// letters keep the configured pace for the whole tier, and a replica killed in the middle
// of a round loses no letter and doubles at most the one it had in flight.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "mail/smtp_client.hpp"
#include "replica_set.hpp"
#include "storage/pg_pool.hpp"
#include "support/smtp_test_server.hpp"

namespace evenko::testing {
namespace mail_replicas {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kCodeSubject = "Код подтверждения email";
const std::string kTicketSubject = "Билет на мероприятие - Ярмарка";

// The mail settings every replica appends: both jobs on, polling often.
std::string mailYaml(int smtpPort, int perMinute, const std::string& claimTimeout) {
  return fmt::format(
      "email:\n  host: 127.0.0.1\n  port: {}\n  from_email: tickets@example.org\n"
      "  sender_name: Организаторы\n  emails_per_minute: {}\n  retry_delay: 50ms\n"
      "  claim_timeout: {}\n"
      "jobs:\n"
      "  send_barcode_emails: {{enabled: true, name: send_barcode_emails, interval: 100ms, "
      "timeout: 5m}}\n"
      "  send_verification_emails: {{enabled: true, name: send_verification_emails, "
      "interval: 100ms, timeout: 5m}}\n",
      smtpPort, perMinute, claimTimeout);
}

struct Letter {
  std::string to;
  std::string subject;
  double receivedAt = 0;  // the SMTP server's clock, seconds
};

class MailReplicas : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReplicaSet::enabled()) GTEST_SKIP() << "no test PostgreSQL";
    smtp_ = std::make_unique<mailtest::SmtpTestServer>(mailtest::ServerOptions{});
    ASSERT_TRUE(smtp_->ready()) << smtp_->log();
  }

  // Starts the replicas and opens their database from outside.
  void startReplicas(ReplicaSetOptions opts) {
    set_ = std::make_unique<ReplicaSet>(std::move(opts));
    ASSERT_TRUE(set_->ready()) << set_->why();
    auto db = storage::PostgresConnect(ctx_, set_->dsn(), 4);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  std::int64_t queryInt(std::string_view sql, const storage::Params& params = {}) {
    std::int64_t v = -1;
    auto got = db_->queryOne(ctx_, sql, params, [&](const storage::Row& r) -> Status {
      v = r.i64(0);
      return {};
    });
    return got && *got ? v : -1;
  }

  std::string queryText(std::string_view sql, const storage::Params& params) {
    std::string v;
    (void)db_->queryOne(ctx_, sql, params, [&](const storage::Row& r) -> Status {
      v = r.text(0);
      return {};
    });
    return v;
  }

  std::int64_t createEvent() {
    const Headers admin = set_->signIn(set_->port(0));
    Reply r = request(set_->port(0), "POST", "/api/events", "{\"name\":\"Ярмарка\"}", admin);
    EXPECT_EQ(201, r.status) << r.body;
    if (r.status != 201) return 0;
    return bj::parse(r.body).as_object().at("id").as_int64();
  }

  // The next `n` letters the SMTP server accepts.
  std::vector<Letter> letters(std::size_t n) {
    std::vector<Letter> out;
    while (out.size() < n) {
      auto m = smtp_->nextMessage();
      if (!m) {
        ADD_FAILURE() << "only " << out.size() << " of " << n << " letters came\n" << smtp_->log();
        break;
      }
      out.push_back(toLetter(*m));
    }
    return out;
  }

  // Every letter still to come once the replicas are gone: a last letter sent from here
  // marks the end of the server's queue.
  std::vector<Letter> restAfterStop() {
    set_.reset();
    mail::Client client(mail::Config{.Host = "127.0.0.1",
                                     .Port = smtp_->port(),
                                     .Username = "",
                                     .Password = "",
                                     .SenderName = "Тест",
                                     .FromEmail = "test@example.org",
                                     .CaFile = {},
                                     .ImplicitTls = {}});
    mail::Message end;
    end.To = {"end@example.org"};
    end.Subject = "end";
    end.Body = "<p>end</p>";
    auto st = client.Send(ctx_, end);
    EXPECT_TRUE(st) << st.error().text();
    std::vector<Letter> rest;
    while (st) {
      auto m = smtp_->nextMessage();
      if (!m) {
        ADD_FAILURE() << "the closing letter never came\n" << smtp_->log();
        break;
      }
      Letter l = toLetter(*m);
      if (l.to == "end@example.org") break;
      rest.push_back(std::move(l));
    }
    return rest;
  }

  static Letter toLetter(const bj::object& m) {
    Letter l;
    const auto& to = m.at("to").as_array();
    if (!to.empty()) l.to = std::string(to.front().as_string());
    l.subject = m.at("subject").is_string() ? std::string(m.at("subject").as_string()) : "";
    l.receivedAt = m.at("received_at").to_number<double>();
    return l;
  }

  Context ctx_ = Context::background();
  std::unique_ptr<mailtest::SmtpTestServer> smtp_;
  std::unique_ptr<ReplicaSet> set_;
  std::unique_ptr<storage::Db> db_;
};

std::string visitor(int i) { return fmt::format("visitor{:03}@example.org", i); }

// The arrival times of one kind of letter, in order.
std::vector<double> arrivals(const std::vector<Letter>& all, const std::string& subject) {
  std::vector<double> t;
  for (const auto& l : all) {
    if (l.subject == subject) t.push_back(l.receivedAt);
  }
  std::sort(t.begin(), t.end());
  return t;
}

// 100 visitors ask for a code, prove their address and register through three replicas,
// each running both mail jobs: every visitor gets one code letter and one ticket letter,
// and the letters of each job (asked for faster than they may go) keep the tier's pace.
TEST_F(MailReplicas, EachLetterGoesOnceAtThePaceOfTheWholeTier) {
  constexpr int kVisitors = 100;
  constexpr int kPerMinute = 2000;  // one letter every 30 ms for each job
  ReplicaSetOptions opts;
  opts.replicas = 3;
  opts.emailVerification = true;
  opts.extraYaml = mailYaml(smtp_->port(), kPerMinute, "1m");
  startReplicas(std::move(opts));
  if (HasFatalFailure()) return;
  const auto eventId = createEvent();
  ASSERT_GT(eventId, 0);

  // Three visitors at a time, one on each replica.
  auto each = [&](const std::function<void(int)>& fn) {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < set_->size(); ++lane) {
      lanes.emplace_back([&, lane] {
        for (int i = lane; i < kVisitors; i += set_->size()) fn(i);
      });
    }
  };
  std::vector<int> asked(kVisitors), registered(kVisitors);
  each([&](int i) {
    asked[i] = request(set_->port(i % set_->size()), "POST", "/api/request-email-verification",
                       bj::serialize(bj::object{{"email", visitor(i)}}))
                   .status;
  });
  for (int i = 0; i < kVisitors; ++i) ASSERT_EQ(201, asked[i]) << visitor(i);
  // A visitor proves the address with the code from the letter: every code letter first.
  std::vector<Letter> all = letters(kVisitors);
  each([&](int i) {
    const int port = set_->port((i + 1) % set_->size());
    const std::string code =
        queryText("SELECT code FROM email_verifications WHERE email = ?", {visitor(i)});
    Reply verified = request(port, "POST", "/api/verify-email",
                             bj::serialize(bj::object{{"email", visitor(i)}, {"code", code}}));
    if (verified.status != 200) {
      registered[i] = verified.status;
      return;
    }
    const auto token = bj::parse(verified.body).as_object().at("verification_token");
    registered[i] = request(port, "POST", "/api/register-participant",
                            bj::serialize(bj::object{{"event_id", eventId},
                                                     {"first_name", "Гость"},
                                                     {"age", 30},
                                                     {"sex", "female"},
                                                     {"verification_token", token}}))
                        .status;
  });
  for (int i = 0; i < kVisitors; ++i) ASSERT_EQ(201, registered[i]) << visitor(i);
  for (auto& l : letters(kVisitors)) all.push_back(std::move(l));
  ASSERT_TRUE(eventually([&] {
    return queryInt("SELECT COUNT(*) FROM barcodes WHERE email_status = 'sent'") == kVisitors &&
           queryInt("SELECT COUNT(*) FROM email_verifications WHERE email_status = 'sent'") ==
               kVisitors;
  }));
  const auto rest = restAfterStop();
  EXPECT_TRUE(rest.empty()) << rest.size() << " letters more, the first to " << rest.front().to;

  std::map<std::pair<std::string, std::string>, int> got;
  for (const auto& l : all) ++got[{l.to, l.subject}];
  for (int i = 0; i < kVisitors; ++i) {
    EXPECT_EQ(1, (got[{visitor(i), kCodeSubject}])) << visitor(i);
    EXPECT_EQ(1, (got[{visitor(i), kTicketSubject}])) << visitor(i);
  }
  EXPECT_EQ(std::size_t(2 * kVisitors), got.size());

  // The pace on the arrival times, in aggregate: 99 intervals of 30 ms take about 3 s;
  // three replicas pacing each for itself would take a third of that. A quarter is left
  // for the jitter of the sends.
  const double delay = 60.0 / kPerMinute;
  for (const auto& subject : {kCodeSubject, kTicketSubject}) {
    const auto t = arrivals(all, subject);
    ASSERT_EQ(std::size_t(kVisitors), t.size());
    EXPECT_GE(t.back() - t.front(), 0.75 * (kVisitors - 1) * delay) << subject;
  }
}

// A replica killed (SIGKILL) in the middle of its ticket round: another one takes the
// round over, the letter the dead one had claimed goes out once its claim has passed, so
// every visitor gets a ticket, and at most that one letter arrives twice.
TEST_F(MailReplicas, AReplicaKilledMidRoundLosesNoLetter) {
  constexpr int kVisitors = 30;
  ReplicaSetOptions opts;
  opts.replicas = 3;
  opts.emailVerification = false;
  // One letter every 100 ms: the round lasts about 3 s; a claim passes after 1 s.
  opts.extraYaml = mailYaml(smtp_->port(), 600, "1s");
  startReplicas(std::move(opts));
  if (HasFatalFailure()) return;
  const auto eventId = createEvent();
  ASSERT_GT(eventId, 0);
  for (int i = 0; i < kVisitors; ++i) {
    Reply r = request(set_->port(i % set_->size()), "POST", "/api/register-participant",
                      bj::serialize(bj::object{{"event_id", eventId},
                                               {"first_name", "Гость"},
                                               {"email", visitor(i)},
                                               {"age", 30},
                                               {"sex", "male"}}));
    ASSERT_EQ(201, r.status) << r.body;
  }

  // The first letters are on their way; the replica that logged the latest ticket runs the
  // round.
  std::vector<Letter> all = letters(3);
  int sender = -1;
  std::int64_t latest = 0;
  for (int i = 0; i < set_->size(); ++i) {
    std::istringstream out(set_->output(i));
    for (std::string line; std::getline(out, line);) {
      const auto at = line.find("\"barcode_id\":");
      if (line.find("\"send barcode email\"") == std::string::npos || at == std::string::npos) {
        continue;
      }
      if (const auto id = std::atoll(line.c_str() + at + 13); id > latest) latest = id, sender = i;
    }
  }
  ASSERT_GE(sender, 0) << "no replica logged a ticket letter";
  set_->kill(sender, SIGKILL);
  const auto left = queryInt("SELECT COUNT(*) FROM barcodes WHERE email_status = 'pending'");
  ASSERT_GT(left, 1) << "the round ended before the kill: nothing to take over";

  ASSERT_TRUE(eventually([&] {
    return queryInt("SELECT COUNT(*) FROM barcodes WHERE email_status = 'sent'") == kVisitors;
  })) << "pending: " << queryInt("SELECT COUNT(*) FROM barcodes WHERE email_status = 'pending'");
  for (auto& l : restAfterStop()) all.push_back(std::move(l));

  std::map<std::string, int> got;
  for (const auto& l : all) {
    EXPECT_EQ(kTicketSubject, l.subject);
    ++got[l.to];
  }
  int doubled = 0;
  for (int i = 0; i < kVisitors; ++i) {
    EXPECT_GE(got[visitor(i)], 1) << visitor(i) << " got no ticket";
    EXPECT_LE(got[visitor(i)], 2) << visitor(i);
    if (got[visitor(i)] > 1) ++doubled;
  }
  EXPECT_LE(doubled, 1) << "more letters twice than the dead replica had in flight";
  EXPECT_EQ(std::size_t(kVisitors), got.size());
}

}  // namespace mail_replicas
}  // namespace evenko::testing
