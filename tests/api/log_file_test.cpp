// The request log of a venue instance as its operator reads it: every record of a burst
// of requests is in the log file after a clean stop, each connection's in order.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "cli/evenko_process.hpp"
#include "support/test_databases.hpp"
#include "test_server.hpp"

namespace evenko::testing {
namespace {

namespace bj = boost::json;

TEST(LogFile, ABurstOfRequestsIsLoggedWholeAndInOrderPerConnection) {
  clitest::TempDir dir;
  ASSERT_TRUE(testdb::copyMigratedSqlite(dir / "venue.db"));
  const int port = unusedPort();
  // The config and the database are named relative to the temporary directory, which is the
  // child's working directory; app.log is read from there too.
  clitest::writeFile(dir / "config.yml",
                     fmt::format("instance_id: \"L1\"\ninstance_type: offline\ndsn: \"venue.db\"\n"
                                 "log_level: info\nhttp_port: {}\nsync: {{sync_token: \"t0ken\"}}\n"
                                 "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n",
                                 port));
  clitest::Child child(clitest::Launch{.args = {"-config", "config.yml"}, .cwd = dir.path()});
  ASSERT_TRUE(child.waitForOutput("http server listening")) << child.err();
  ASSERT_TRUE(waitHealthy(port));

  constexpr int kConnections = 4, kEach = 400;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    // Each thread keeps one client and sends its next request after the last answer, so order
    // within a connection is defined while the four connections interleave freely. No such route
    // exists, hence the 404.
    clients.emplace_back([c, port] {
      Client client(port);
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(404, client.send("GET", fmt::format("/api/burst/c{}/{}", c, i)).status);
      }
    });
  }
  // All answers are in before the signal, and the log is read only after the process has exited.
  for (auto& t : clients) t.join();
  child.signal(SIGTERM);
  ASSERT_EQ(0, child.wait());

  // Per connection: incoming i, outgoing i, incoming i+1, ...
  std::vector<int> step(kConnections, 0);
  std::istringstream in(clitest::readFile(dir / "app.log"));
  for (std::string line; std::getline(in, line);) {
    bj::object rec = bj::parse(line).as_object();
    auto* path = rec.if_contains("path");
    if (!path || !path->as_string().starts_with("/api/burst/")) continue;
    int c = 0, i = 0;
    ASSERT_EQ(2, std::sscanf(path->as_string().c_str(), "/api/burst/c%d/%d", &c, &i));
    const bool incoming = rec["msg"] == "incoming request";
    // Request 3 must log its incoming record at step 6 and its outgoing one at step 7. The step is
    // then set from the record itself, so one lost line does not fail every later one.
    EXPECT_EQ(step[c], 2 * i + (incoming ? 0 : 1)) << line;
    step[c] = 2 * i + (incoming ? 1 : 2);
  }
  // Catches records missing at the end, which the loop cannot notice: 400 requests make 800 steps.
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(2 * kEach, step[c]) << "connection " << c;
}

}  // namespace
}  // namespace evenko::testing
