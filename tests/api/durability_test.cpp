// The venue box loses power or its process at any moment: an offline server killed with
// SIGKILL while clients register and check in must keep every registration and check-in
// it answered as done, and its database must stay sound.
//
// EVENKO_KILL_ROUNDS sets the number of kill rounds (10 by default; scripts/kill-rounds
// runs many more).

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_server.hpp"
#include "cli/evenko_process.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

// What the clients were told was done, shared by every client thread of every round.
struct Answered {
  std::mutex mu;
  std::vector<std::string> registered;  // ticket codes answered 201
  std::set<std::string> checkedIn;      // codes answered as visited (200, or 409: already)
  int unexpected = 0;                   // answers that are neither done nor a dropped link
  std::string firstUnexpected;

  void fail(const Reply& r) {
    std::lock_guard lock(mu);
    if (unexpected++ == 0) firstUnexpected = fmt::format("{} {}", r.status, r.body);
  }
};

// What the database file holds after the kill, read with SQLite itself.
struct OnDisk {
  std::string integrity;
  std::set<std::string> codes;
  std::set<std::string> visited;
};

OnDisk readDatabase(const std::filesystem::path& file) {
  OnDisk out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      row(std::string(text ? reinterpret_cast<const char*>(text) : ""));
    }
    sqlite3_finalize(st);
  };
  each("PRAGMA integrity_check", [&](std::string s) { out.integrity += s; });
  each("SELECT code FROM barcodes", [&](std::string s) { out.codes.insert(std::move(s)); });
  each("SELECT b.code FROM barcodes b JOIN events_participants p ON p.id = b.participant_id "
       "WHERE p.event_visited",
       [&](std::string s) { out.visited.insert(std::move(s)); });
  sqlite3_close(db);
  return out;
}

// A client connection, or none when the server is already gone.
std::unique_ptr<Client> connect(int port) {
  try {
    return std::make_unique<Client>(port);
  } catch (const std::exception&) {
    return nullptr;
  }
}

int killRounds() {
  const char* v = std::getenv("EVENKO_KILL_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

TEST(Durability, AnsweredRegistrationsAndCheckInsSurviveSigkill) {
  const int rounds = killRounds();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  clitest::TempDir dir;
  Answered answered;
  std::int64_t eventId = 0;
  std::size_t lastRegistered = 0, lastCheckedIn = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int port = unusedPort();
    // The database as the generated venue configuration opens it.
    clitest::writeFile(
        dir / "config.yml",
        fmt::format("instance_id: \"K1\"\ninstance_type: offline\n"
                    "dsn: \"file:evenko.db?_journal_mode=WAL&_synchronous=FULL\"\n"
                    "log_level: info\nhttp_port: {}\n"
                    "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
                    port));
    clitest::Child child(clitest::Launch{.args = {"-config", "config.yml"}, .cwd = dir.path()});
    ASSERT_TRUE(child.waitForOutput("http server listening")) << child.err();
    Reply login = request(port, "POST", "/api/login",
                          R"({"login":"admin","password":"admin-secret"})");
    ASSERT_EQ(200, login.status) << login.body;
    const std::string cookie = login.header("Set-Cookie");
    const Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    if (eventId == 0) {
      Reply r = request(port, "POST", "/api/events", R"({"name":"Fair"})", session);
      ASSERT_EQ(201, r.status) << r.body;
      eventId = bj::parse(r.body).at("id").as_int64();
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&, t, round] {
        auto c = connect(port);
        if (!c) return;
        for (int i = 0; !stop; ++i) {
          Reply r = c->send("POST", "/api/register-participant-manual",
                           bj::serialize(bj::object{
                               {"event_id", eventId}, {"first_name", "Ann"},
                               {"last_name", "Lee"}, {"age", 30}, {"sex", "female"},
                               {"email", fmt::format("r{}-t{}-{}@example.org", round, t, i)}}),
                           session);
          if (r.status == 0) return;  // the server is gone
          if (r.status != 201) return answered.fail(r);
          std::lock_guard lock(answered.mu);
          answered.registered.push_back(std::string(bj::parse(r.body).at("code").as_string()));
        }
      });
    }
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&, t] {
        auto c = connect(port);
        if (!c) return;
        std::mt19937 pick(seed + t);
        while (!stop) {
          std::string code;
          {
            std::lock_guard lock(answered.mu);
            if (!answered.registered.empty()) {
              code = answered.registered[pick() % answered.registered.size()];
            }
          }
          if (code.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          Reply r = c->send("POST", "/api/scan-barcode",
                           bj::serialize(bj::object{{"barcode", code}, {"event_id", eventId}}),
                           session);
          if (r.status == 0) return;
          if (r.status != 200 && r.status != 409) return answered.fail(r);
          std::lock_guard lock(answered.mu);
          answered.checkedIn.insert(code);
        }
      });
    }
    // A random moment within the load: anywhere from the first requests to well into it.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 600)(rng)));
    child.signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, child.wait());
    stop = true;
    for (auto& c : clients) c.join();

    const OnDisk disk = readDatabase(dir / "evenko.db");
    ASSERT_EQ("ok", disk.integrity);
    std::lock_guard lock(answered.mu);
    ASSERT_EQ(0, answered.unexpected) << answered.firstUnexpected;
    for (const auto& code : answered.registered) {
      ASSERT_TRUE(disk.codes.contains(code)) << "answered registration lost: " << code;
    }
    for (const auto& code : answered.checkedIn) {
      ASSERT_TRUE(disk.visited.contains(code)) << "answered check-in lost: " << code;
    }
    lastRegistered = answered.registered.size();
    lastCheckedIn = answered.checkedIn.size();
  }
  EXPECT_GT(lastRegistered, 0u);
  EXPECT_GT(lastCheckedIn, 0u);
  std::printf("[ kill rounds ] %d rounds (seed %u): %zu registrations and %zu check-ins answered, "
              "all on disk after SIGKILL\n",
              rounds, seed, lastRegistered, lastCheckedIn);
}

}  // namespace
}  // namespace evenko::testing
