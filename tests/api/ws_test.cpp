// The live updates hub and GET /api/ws over real WebSocket connections: the fan-out rules
// on a small API server that carries a hub, the guards and the shutdown on the whole
// application.

#include <gtest/gtest.h>

#include <future>

#include "app_fixture.hpp"
#include "log/log.hpp"
#include "test_server.hpp"
#include "ws_screen.hpp"
#include "ws/hub.hpp"

namespace evenko::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bj = boost::json;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

std::string winner(int id) { return fmt::format(R"({{"type":"new_winner","value":{}}})", id); }

// The hub behind the real router, with the fake session check ("good-session").
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = log::currentLevel();
    log::setLevel(log::kInfo);
  }
  void TearDown() override {
    if (hub_) hub_->CloseAll();  // before the server whose I/O threads carry the screens
    server_.reset();
    hub_.reset();
    log::setLevel(savedLevel_);
  }

  void start(ws::HubOptions opts = {}) {
    hub_ = std::make_unique<ws::Hub>(opts);
    api::Settings settings;
    settings.instanceID = "A1";
    settings.instanceType = "offline";
    api::Services services;
    services.hub = hub_.get();
    server_ = std::make_unique<RunningServer>(
        api::NewRouter(api::Handler(std::move(settings), services), &auth_));
  }
  std::unique_ptr<Screen> screen(int receiveBuffer = 0) {
    auto s = std::make_unique<Screen>(server_->port(), kSession, receiveBuffer);
    EXPECT_TRUE(s->connected()) << s->error().message();
    return s;
  }
  void waitForClients(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return hub_->clientCount() == n; }))
        << "clients: " << hub_->clientCount() << ", expected " << n;
  }

  FakeAuth auth_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<RunningServer> server_;
  int savedLevel_ = 0;
};

TEST_F(HubTest, BroadcastReachesEveryClient) {
  start();
  hub_->Broadcast("new_winner", 1);  // nobody is connected: encoded and dropped
  auto a = screen(), b = screen(), c = screen();
  waitForClients(3);

  hub_->Broadcast("new_winner", 42);
  hub_->Broadcast("new_draw", bj::object{{"participant_id", 5},
                                         {"first_name", "<Анна>"},
                                         {"last_name", "Smith & Sons"},
                                         {"email", "anna@example.org"},
                                         {"code", ""}});
  const std::vector<std::string> want = {
      winner(42),
      R"({"type":"new_draw","value":{"participant_id":5,"first_name":"\u003cАнна\u003e",)"
      R"("last_name":"Smith \u0026 Sons","email":"anna@example.org","code":""}})",
  };
  for (Screen* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(want, s->messages(2));
}

// What another replica sends arrives already encoded and goes out unchanged; closing the
// clients ends every connection after what was queued before, and the hub serves the
// screens that connect afterwards.
TEST_F(HubTest, EncodedMessagesGoOutAsTheyAreAndClosedClientsMakeRoomForNewOnes) {
  start();
  auto a = screen(), b = screen();
  waitForClients(2);
  const std::string fromElsewhere = ws::EncodeMessage("new_winner", 7);
  EXPECT_EQ(winner(7), fromElsewhere);
  hub_->BroadcastEncoded(fromElsewhere);
  hub_->CloseClients();
  for (Screen* s : {a.get(), b.get()}) {
    EXPECT_EQ(std::vector<std::string>{winner(7)}, s->messages(1));
    EXPECT_FALSE(s->read().has_value());
    EXPECT_EQ(websocket::error::closed, s->error()) << s->error().message();
  }
  waitForClients(0);

  auto later = screen();
  waitForClients(1);
  hub_->BroadcastEncoded(winner(8));
  EXPECT_EQ(std::vector<std::string>{winner(8)}, later->messages(1));
}

// A 16 MiB message cannot fit into the socket buffers of a screen with a tiny receive
// window, so its writer stays in the middle of that frame for as long as the screen does
// not read. That gives the tests a writer that is busy for sure.
const std::string kBig(16 << 20, 'x');

ws::HubOptions patientWriter() {
  ws::HubOptions opts;
  opts.writeWait = std::chrono::minutes(10);  // the held writer is never cut off meanwhile
  return opts;
}

TEST_F(HubTest, MessagesWaitingTogetherGoInOneFrame) {
  start(patientWriter());
  auto slow = screen(4096), witness = screen();
  waitForClients(2);

  hub_->Broadcast("big", bj::string(kBig));
  // Bytes of the big frame arrive: the writer took the big message alone and is held.
  ASSERT_GT(slow->readSome(64), 0u);
  for (int id : {1, 2, 3}) hub_->Broadcast("new_winner", id);
  // The hub loop hands one message at a time to every client: once the witness has 3,
  // messages 1 and 2 are both waiting in the slow screen's queue.
  auto seen = witness->messages(4);
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(winner(3), seen.back());

  slow->widen();
  auto rest = slow->read();  // the big frame, alone
  ASSERT_TRUE(rest);
  EXPECT_EQ(fmt::format(R"({{"type":"big","value":"{}"}})", kBig).size(), rest->size());
  auto joined = slow->read();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->starts_with(winner(1) + "\n" + winner(2))) << *joined;
}

TEST_F(HubTest, ScreenThatStopsReadingIsRemovedAfter256WaitingMessages) {
  start(patientWriter());
  LogCapture logs;
  auto slow = screen(4096), a = screen(), b = screen();
  waitForClients(3);

  hub_->Broadcast("big", bj::string(kBig));
  ASSERT_GT(slow->readSome(64), 0u);  // the slow screen's writer is held (see above)
  ASSERT_EQ(1u, a->messages(1).size());
  ASSERT_EQ(1u, b->messages(1).size());

  // Batches of 100, each read by the others before the next: no queue but the slow
  // screen's ever holds more than 100 messages, whatever the scheduling.
  std::vector<std::string> want, gotA, gotB;
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 1; i <= 100; ++i) {
      want.push_back(winner(batch * 100 + i));
      hub_->Broadcast("new_winner", batch * 100 + i);
    }
    for (auto& m : a->messages(100)) gotA.push_back(std::move(m));
    for (auto& m : b->messages(100)) gotB.push_back(std::move(m));
  }
  EXPECT_EQ(want, gotA);
  EXPECT_EQ(want, gotB);
  waitForClients(2);  // message 257 found the slow screen's queue full

  // What was queued before the removal is still delivered, then the goodbye.
  slow->widen();
  ASSERT_TRUE(slow->read());  // the big frame
  std::vector<std::string> gotSlow;
  while (auto frame = slow->read()) {
    for (auto& m : Screen::split(*frame)) gotSlow.push_back(std::move(m));
  }
  EXPECT_EQ(std::vector<std::string>(want.begin(), want.begin() + 256), gotSlow);
  EXPECT_EQ(websocket::error::closed, slow->error()) << slow->error().message();
  waitForClients(2);
  EXPECT_TRUE(eventually([&] { return !logs.withMsg("WebSocket client disconnected").empty(); }));
  EXPECT_TRUE(logs.withMsg("WebSocket read error").empty());  // our goodbye is no error
}

TEST_F(HubTest, MessageOverTheLimitEndsTheConnection) {
  start();
  auto s = screen();
  waitForClients(1);
  s->send(std::string(513, 'a'));
  EXPECT_FALSE(s->read());
  EXPECT_EQ(websocket::close_code::too_big, s->reason().code);
  waitForClients(0);
}

TEST_F(HubTest, CloseFromThePeerIsAnErrorUnlessItGoesAway) {
  start();
  struct Case {
    websocket::close_code code;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {websocket::close_code::going_away, {}},
      {websocket::close_code::normal, {"websocket: close 1000 (normal)"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto s = screen();
    waitForClients(1);
    // A message of exactly the limit is read and thrown away; the close after it is seen.
    s->send(std::string(512, 'a'));
    s->close(c.code);
    waitForClients(0);  // the reader logs before it hands the client back
    std::vector<std::string> errors;
    for (auto& r : logs.withMsg("WebSocket read error")) {
      EXPECT_EQ("ERROR", r.at("level").as_string());
      errors.emplace_back(r.at("error").as_string());
    }
    EXPECT_EQ(c.errors, errors) << c.code;
  }
}

TEST_F(HubTest, PlainGetIsRefusedAndLeavesTheClientsAlone) {
  start();
  LogCapture logs;
  auto s = screen();
  waitForClients(1);

  Reply r = request(server_->port(), "GET", "/api/ws", {}, kSession);
  EXPECT_EQ(400, r.status) << r.body;
  ASSERT_TRUE(eventually([&] { return !logs.withMsg("WebSocket upgrade failed").empty(); }));
  auto failed = logs.withMsg("WebSocket upgrade failed");
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ("ERROR", failed[0].at("level").as_string());
  EXPECT_FALSE(failed[0].at("error").as_string().empty());
  EXPECT_EQ(1u, hub_->clientCount());
  EXPECT_EQ(1u, logs.withMsg("WebSocket client connected").size());

  hub_->Broadcast("new_winner", 9);  // the screen is still served
  EXPECT_EQ(std::vector<std::string>{winner(9)}, s->messages(1));
}

// The whole application: the endpoint's guards and the shutdown with screens attached.
class WsAppTest : public AppTest {
 protected:
  // A raw handshake request on a fresh connection (Host is "127.0.0.1").
  Reply handshake(Headers headers) {
    headers.insert(headers.end(), {{"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"}});
    return request(port_, "GET", "/api/ws", {}, headers);
  }
};

TEST_P(WsAppTest, HandshakeNeedsASessionAndAnAllowedOrigin) {
  startSignedIn(
      "cors:\n"
      "  allowed_origins:\n"
      "    - \"https://screens.example.org\"\n");
  const std::string cookie = session_.at(0).second;
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no session", {}, 401},
      {"unknown session", {{"Cookie", "session_id=nope"}}, 401},
      {"no session, own origin", {{"Origin", "http://127.0.0.1"}}, 401},
      {"foreign origin", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}, 403},
      {"own host on another port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"no origin", {{"Cookie", cookie}}, 101},
      {"own origin", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1"}}, 101},
      {"own host behind TLS", {{"Cookie", cookie}, {"Origin", "https://127.0.0.1"}}, 101},
      {"listed origin", {{"Cookie", cookie}, {"Origin", "https://screens.example.org"}}, 101},
  };
  for (const auto& c : cases) {
    Reply r = handshake(c.headers);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ("forbidden", errorOf(r)) << c.name;
    }
    if (c.status == 101) {
      EXPECT_EQ("websocket", r.header("Upgrade")) << c.name;
    }
  }
}

TEST_P(WsAppTest, PlainGetWithASessionIsRefusedAndLogged) {
  startSignedIn();
  LogCapture logs;
  Reply r = call("GET", "/api/ws");
  EXPECT_EQ(400, r.status) << r.body;
  EXPECT_TRUE(eventually([&] { return !logs.withMsg("WebSocket upgrade failed").empty(); }));
}

TEST_P(WsAppTest, ShutdownDoesNotWaitForOpenScreens) {
  startSignedIn();
  std::vector<std::unique_ptr<Screen>> screens;
  for (int i = 0; i < 2; ++i) {
    screens.push_back(std::make_unique<Screen>(port_, session_));
    ASSERT_TRUE(screens.back()->connected()) << screens.back()->error().message();
  }
  LogCapture logs;
  auto stopped = std::async(std::launch::async, [this] { stop(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(kHangGuard));
  // A drain that waited for the screens would have ended in this error.
  EXPECT_TRUE(logs.withMsg("http server shutdown error").empty());
  for (auto& s : screens) EXPECT_FALSE(s->read());  // their connections are gone
}

EVENKO_ON_BOTH_ENGINES(WsAppTest);

}  // namespace
}  // namespace evenko::testing
