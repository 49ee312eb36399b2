// The request log, trace headers and recovery, seen from outside.

#include <gtest/gtest.h>

#include "http/middlewares.hpp"
#include "http/router.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

// The span id a reply carries when no trace is being recorded: 16 zeros, built from a count and a
// character.
const std::string kZeroSpan(16, '0');

api::Settings offlineSettings() {
  api::Settings s;
  s.instanceID = "B2";
  s.instanceType = "offline";
  return s;
}

// The request is refused with 401, which shows that requests turned away are logged at both ends
// as well.
TEST(RequestLog, LogsBothEndsWithRequestAttributes) {
  ApiServer server(offlineSettings());
  LogCapture logs;
  Reply r = request(server.port(), "GET", "/api/me?x=1", {}, {{"Cookie", "a=b"}});
  ASSERT_EQ(401, r.status);
  EXPECT_EQ(kZeroTrace, r.header("X-Trace-Id"));
  EXPECT_EQ(kZeroSpan, r.header("X-Span-Id"));

  auto in = logs.withMsg("incoming request");
  auto out = logs.withMsg("outgoing response");
  ASSERT_EQ(1u, in.size());
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("INFO", in[0]["level"]);
  EXPECT_EQ("GET", in[0]["method"]);
  // The query "?x=1" is not part of the logged path.
  EXPECT_EQ("/api/me", in[0]["path"]);
  EXPECT_EQ("api", in[0]["system"]);
  EXPECT_EQ("http_server", in[0]["subsystem"]);
  // The request did send a Cookie header, so this shows that headers stay out of the ordinary
  // request log.
  EXPECT_FALSE(in[0].contains("headers"));
  // The field holds the status text, not the number 401.
  EXPECT_EQ("Unauthorized", out[0]["status_code"]);
  EXPECT_EQ("/api/me", out[0]["path"]);
  EXPECT_EQ("http_server", out[0]["subsystem"]);
  // The reply still has its all-zero trace header, but a trace id that identifies nothing is left
  // out of the record.
  EXPECT_FALSE(out[0].contains("trace_id"));
}

TEST(RequestLog, QuietPathsWriteNothingButCarryTraceHeaders) {
  ApiServer server(offlineSettings());
  LogCapture logs;
  // The missing file is here on purpose: a path is quiet because of where it lies, not because the
  // answer was a success, so its 404 is not logged either.
  const std::pair<std::string_view, int> paths[] = {{"/api/openapi.yaml", 200},
                                                    {"/api/swagger/", 200},
                                                    {"/api/swagger/index.html", 200},
                                                    {"/api/swagger/missing.js", 404}};
  for (auto [path, status] : paths) {
    Reply r = request(server.port(), "GET", path);
    EXPECT_EQ(status, r.status) << path;
    EXPECT_EQ(kZeroTrace, r.header("X-Trace-Id")) << path;
    EXPECT_EQ(kZeroSpan, r.header("X-Span-Id")) << path;
  }
  EXPECT_TRUE(logs.withMsg("incoming request").empty());
  EXPECT_TRUE(logs.withMsg("outgoing response").empty());
}

TEST(RequestLog, ReportsOkWhenHandlerSetNoStatus) {
  // The handler writes a body and never sets a status. The client gets the default 200, and the
  // log has to report that same default instead of an empty or zero status.
  http::Handler chain = http::chain(
      {http::Log()}, [](http::Request&, http::Response& res) { res.write("body without status"); });
  RunningServer server(http::Root{chain, {}});
  LogCapture logs;
  EXPECT_EQ(200, request(server.port(), "GET", "/anything").status);
  auto out = logs.withMsg("outgoing response");
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("OK", out[0]["status_code"]);
}

TEST(Recovery, AnswersFixedBodyAndKeepsServing) {
  // Recovery is listed before the log, so it wraps it: the exception passes through the log
  // middleware first and is turned into a reply outside it.
  http::Handler chain = http::chain({http::RecoverMiddleware(), http::Log()},
                                    [](http::Request& req, http::Response& res) {
                                      if (req.path() == "/boom")
                                        throw std::runtime_error("nil map");
                                      res.write("fine");
                                    });
  RunningServer server(http::Root{chain, {}});
  LogCapture logs;
  // One client for both requests, so the second shows that the connection outlives the exception.
  Client c(server.port());
  Reply r = c.send("POST", "/boom");
  EXPECT_EQ(500, r.status);
  EXPECT_EQ("{\"error\":\"Internal server error\"}", r.body);
  EXPECT_EQ("application/json", r.header("Content-Type"));

  auto panics = logs.withMsg("Panic recovered");
  ASSERT_EQ(1u, panics.size());
  EXPECT_EQ("ERROR", panics[0]["level"]);
  EXPECT_EQ("nil map", panics[0]["error"]);
  EXPECT_EQ("POST", panics[0]["method"]);
  EXPECT_EQ("/boom", panics[0]["path"]);
  // The client's port changes from run to run, so only the address and the colon are compared.
  EXPECT_TRUE(panics[0]["remote_addr"].as_string().starts_with("127.0.0.1:"));
  // The exception left the log middleware before it could write its closing record, so the
  // recovery record is the one that tells how this request ended.
  EXPECT_TRUE(logs.withMsg("outgoing response").empty());

  EXPECT_EQ("fine", c.send("GET", "/ok").body);  // the same connection goes on
}

TEST(VkCallbackLog, LeavesCredentialsOutOfLoggedHeaders) {
  api::Settings s = offlineSettings();
  s.vkConfirmation = "1a2b3c4d";
  ApiServer server(s);
  LogCapture logs;
  // Two headers carry credentials and one is ordinary, so the test can tell filtering from leaving
  // out the headers altogether.
  Reply r =
      request(server.port(), "POST", "/api/vk/callback", R"({"type":"confirmation"})",
              {{"Cookie", "session_id=secret"}, {"Authorization", "Bearer x"}, {"X-Custom", "v"}});
  // The reply to a confirmation request is the configured string itself, with no JSON around it.
  EXPECT_EQ("1a2b3c4d", r.body);
  auto got = logs.withMsg("VK callback received");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(R"({"type":"confirmation"})", got[0]["body"]);
  const auto& headers = got[0]["headers"].as_object();
  // Each header is logged as an array of its values, even when there is just one.
  EXPECT_EQ(boost::json::array{"v"}, headers.at("X-Custom"));
  EXPECT_FALSE(headers.contains("Cookie"));
  EXPECT_FALSE(headers.contains("Authorization"));
}

}  // namespace
}  // namespace evenko::testing
