// The per-client limits of the online instance's replicas over one PostgreSQL: a client's
// failed logins count once for the whole tier, whichever replica each one reaches (also
// through the proxy in front), and of many at the same moment no more than the limit get
// past.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/replica_set.hpp"
#include "api/test_server.hpp"

namespace evenko::testing {
namespace {

std::string loginBody(const std::string& password) {
  return boost::json::serialize(boost::json::object{{"login", "admin"}, {"password", password}});
}

// The replicas trust 127.0.0.1 as their proxy: X-Forwarded-For names the client.
Headers from(const std::string& client) { return {{"X-Forwarded-For", client}}; }

TEST(LimitReplicas, TenFailedLoginsSpreadOverThreeReplicasRefuseTheNextOnEveryOne) {
  if (!ReplicaSet::enabled()) {
    if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)";
    GTEST_SKIP() << "PostgreSQL cases skipped: EVENKO_TEST_PG_DSN is not set";
  }
  ReplicaSet set({.proxy = true});
  ASSERT_TRUE(set.ready()) << set.why();
  ASSERT_EQ(3, set.size());
  for (int i = 0; i < 10; ++i) {
    Reply r =
        request(set.port(i % 3), "POST", "/api/login", loginBody("guess"), from("203.0.113.7"));
    EXPECT_EQ(401, r.status) << "attempt " << i << " on replica " << i % 3 << ": " << r.body;
  }
  // Right password or not, the client waits out the window on every replica.
  for (int i = 0; i < 3; ++i) {
    for (const char* password : {"guess", "admin-secret"}) {
      Reply r =
          request(set.port(i), "POST", "/api/login", loginBody(password), from("203.0.113.7"));
      EXPECT_EQ(429, r.status) << "replica " << i << ": " << r.body;
      EXPECT_EQ("{\"error\":\"too many login attempts\"}\n", r.body);
      const std::string retry = r.header("Retry-After");
      ASSERT_FALSE(retry.empty()) << "replica " << i;
      EXPECT_TRUE(std::stoi(retry) >= 1 && std::stoi(retry) <= 61) << retry;
    }
  }
  // Another client logs in on any replica.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(200, request(set.port(i), "POST", "/api/login", loginBody("admin-secret"),
                           from("203.0.113.8"))
                       .status)
        << "replica " << i;
  }
  // Behind the proxy (which adds the address it got the request from), the limit counts
  // the client that a front proxy named, not the proxy: one client's guesses lock out
  // that client only.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(401, request(set.proxyPort(), "POST", "/api/login", loginBody("guess"),
                           from("192.0.2.10"))
                       .status)
        << "attempt " << i;
  }
  EXPECT_EQ(429, request(set.proxyPort(), "POST", "/api/login", loginBody("admin-secret"),
                         from("192.0.2.10"))
                     .status);
  EXPECT_EQ(200, request(set.proxyPort(), "POST", "/api/login", loginBody("admin-secret"),
                         from("192.0.2.11"))
                     .status);
}

// Thirty wrong passwords from one client at the same moment, on one replica and spread
// over all three: the limit holds for requests in flight together across the tier.
TEST(LimitReplicas, FailedLoginsAtOnceStopAtTheLimitAcrossTheTier) {
  if (!ReplicaSet::enabled()) {
    if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set (required in CI)";
    GTEST_SKIP() << "PostgreSQL cases skipped: EVENKO_TEST_PG_DSN is not set";
  }
  ReplicaSet set;
  ASSERT_TRUE(set.ready()) << set.why();
  struct Case {
    const char* name;
    const char* client;
    bool spread;
  };
  for (const Case& c :
       {Case{"one replica", "198.51.100.1", false}, Case{"three replicas", "198.51.100.2", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kAttempts = 30;
    const auto replies = atOnce(
        kAttempts, [&](int i) { return set.port(c.spread ? i % 3 : 0); },
        [&](Client& client, int) {
          return client.send("POST", "/api/login", loginBody("guess"), from(c.client));
        });
    const auto unauthorized = withStatus(replies, 401);
    const auto refused = withStatus(replies, 429);
    EXPECT_LE(unauthorized, 10);
    EXPECT_EQ(kAttempts, unauthorized + refused);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(
          429, request(set.port(i), "POST", "/api/login", loginBody("admin-secret"), from(c.client))
                   .status)
          << "replica " << i;
    }
  }
}

}  // namespace
}  // namespace evenko::testing
