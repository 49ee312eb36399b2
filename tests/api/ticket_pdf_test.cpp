// The ticket PDF download over real HTTP on both engines: anyone with the event id and
// the code gets the document, and the refusals for a bad event id, a blank code and a
// code of another event.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// The text pdftotext reads from the document.
std::string pdfText(const std::string& pdf) {
  // The process id keeps file names of test processes running side by side apart, and the atomic
  // counter does the same for calls within one process.
  static std::atomic<int> counter{0};
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("evenko-ticket-{}-{}.pdf", ::getpid(), ++counter);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before pdftotext opens it. A named stream would still hold buffered bytes at that point.
  std::ofstream(path, std::ios::binary) << pdf;
  std::string out;
  // The final "-" makes pdftotext write to standard output, which the pipe reads. UTF-8 is asked
  // for because the callers search for Cyrillic text byte by byte. When the pipe cannot be opened
  // the result stays empty, and the callers' text checks fail.
  if (FILE* p = ::popen(("pdftotext -enc UTF-8 '" + path.string() + "' -").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return out;
}

class TicketPdf : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before an application is started.
    if (IsSkipped() || HasFatalFailure()) return;
    startSignedIn();
  }

  // Returns the new event's id for use in later paths. The status check is an EXPECT because the
  // ASSERT macros return without a value and do not compile in a function that returns one.
  std::int64_t createEvent(const std::string& name) {
    Reply r = call("POST", "/api/events",
                   bj::serialize(bj::object{{"name", name}, {"description", "Вход со двора"}}));
    EXPECT_EQ(201, r.status) << r.body;
    return object(r).at("id").as_int64();
  }

  // Registers through the organiser's endpoint, which hands back the ticket code in its answer, so
  // no address has to be proved first.
  std::string registerVisitor(std::int64_t eventId) {
    Reply r = call("POST", "/api/register-participant-manual",
                   bj::serialize(bj::object{{"event_id", eventId},
                                            {"first_name", "Анна"},
                                            {"email", "ann@example.org"},
                                            {"age", 30},
                                            {"sex", "female"}}));
    EXPECT_EQ(201, r.status) << r.body;
    return std::string(object(r).at("code").as_string());
  }
};

TEST_P(TicketPdf, AnyoneWithEventAndCodeDownloadsTheTicket) {
  const auto eventId = createEvent("Весенняя ярмарка");
  const std::string code = registerVisitor(eventId);

  Reply r = anonymous("GET", fmt::format("/api/events/{}/tickets/{}", eventId, code));
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ("application/pdf", r.header("Content-Type"));
  EXPECT_EQ(fmt::format("attachment; filename=\"ticket-{}.pdf\"", code),
            r.header("Content-Disposition"));
  EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
  EXPECT_TRUE(r.body.starts_with("%PDF-"));
  // Text in a PDF is commonly compressed or stored as glyph numbers, so the name and the code are
  // looked for in the extracted text and not in the raw body.
  const std::string text = pdfText(r.body);
  EXPECT_NE(std::string::npos, text.find("Весенняя ярмарка")) << text;
  EXPECT_NE(std::string::npos, text.find(code)) << text;
}

TEST_P(TicketPdf, Refusals) {
  const auto eventId = createEvent("Ярмарка");
  const auto otherId = createEvent("Выставка");
  const std::string code = registerVisitor(eventId);
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string error;
  };
  // The blank code is two encoded spaces, so the path still has a segment where the code belongs.
  // A real code asked for under the wrong event gets the same 404 and text as an unknown one, so
  // the answer does not tell that the code exists elsewhere.
  const Case cases[] = {
      {"non-numeric event id", "/api/events/first/tickets/" + code, 400, "validation error"},
      {"blank code", fmt::format("/api/events/{}/tickets/%20%20", eventId), 400,
       "validation error"},
      {"code of another event", fmt::format("/api/events/{}/tickets/{}", otherId, code), 404,
       "not found"},
      {"unknown code", fmt::format("/api/events/{}/tickets/Z0000000", eventId), 404, "not found"},
  };
  for (const auto& c : cases) {
    Reply r = anonymous("GET", c.target);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.body;
    EXPECT_EQ(c.error, errorOf(r)) << c.name;
  }
}

// Tickets are bearer entries: a client naming 20 unknown codes within a minute is refused
// (even a real code) until the minute passes, so codes cannot be enumerated; another
// client is served. Clients are told apart through a trusted proxy's X-Forwarded-For.
TEST_P(TicketPdf, UnknownCodesAreLimitedPerClient) {
  // SetUp has already started an application with the default configuration; it must end before
  // one with the proxy setting can take its place.
  stop();
  startSignedIn("trusted_proxies: [\"127.0.0.1\", \"::1\"]\n");
  const auto eventId = createEvent("Ярмарка");
  const std::string code = registerVisitor(eventId);
  // The test connects over loopback, which the configuration lists as a proxy, so the forwarded
  // address decides which client a request counts for.
  auto from = [&](const std::string& client, const std::string& ticket) {
    return request(port_, "GET", fmt::format("/api/events/{}/tickets/{}", eventId, ticket), {},
                   {{"X-Forwarded-For", client}});
  };
  // Padding to seven digits gives twenty distinct codes, Z0000000 to Z0000019.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(404, from("203.0.113.7", fmt::format("Z{:07}", i)).status) << i;
    // Real downloads are mixed in at i = 0, 5, 10 and 15. If they counted, 16 unknown and 4 known
    // requests would reach 20 at i = 15, and the next unknown code would get 429 instead of the
    // expected 404.
    if (i % 5 == 0) {
      EXPECT_EQ(200, from("203.0.113.7", code).status) << "known codes count nothing";
    }
  }
  // The same client and code got 200 at i = 15, so only the twenty misses can explain this
  // refusal.
  Reply refused = from("203.0.113.7", code);
  EXPECT_EQ(429, refused.status);
  EXPECT_EQ("too many unknown ticket codes", errorOf(refused));
  EXPECT_FALSE(refused.header("Retry-After").empty());
  EXPECT_EQ(200, from("203.0.113.8", code).status) << "another client";
}

// TEST_P only defines test patterns; they run once the suite is instantiated with its parameters,
// here one per engine.
EVENKO_ON_BOTH_ENGINES(TicketPdf);

}  // namespace
}  // namespace evenko::testing
