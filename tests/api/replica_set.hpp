#pragma once
// Test support: replicas of one online instance as separate evenko processes over one
// fresh, empty database on the test PostgreSQL server, optionally behind HAProxy, for the
// tests that check what several replicas share (schema, sessions, live screens, mail
// jobs, limits).
//
// Every replica gets the same configuration but its own http_port: instance_id "O1",
// admin / "admin-secret" (bcrypt cost 4), sync token "replica-token", trusted proxy
// 127.0.0.1, plus ReplicaSetOptions::extraYaml.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "api/test_server.hpp"
#include "cli/evenko_process.hpp"

namespace evenko::testing {

struct ReplicaSetOptions {
  int replicas = 3;
  std::string extraYaml = {};      // more top-level keys (never one the fixture writes)
  bool proxy = false;              // HAProxy in front, round robin
  bool emailVerification = false;  // features.email_verification_enabled
};

class ReplicaSet {
 public:
  // Makes the database and starts every replica at the same moment (then the proxy).
  explicit ReplicaSet(ReplicaSetOptions opts = {});
  ~ReplicaSet();
  ReplicaSet(const ReplicaSet&) = delete;
  ReplicaSet& operator=(const ReplicaSet&) = delete;

  // False when there is no test PostgreSQL server: the test skips.
  static bool enabled();

  // Every replica (and the proxy) answered its health check.
  bool ready() const { return why_.empty(); }
  // What went wrong when not ready, with the replicas' output.
  std::string why() const { return why_; }

  int size() const { return static_cast<int>(ports_.size()); }
  int port(int i) const { return ports_.at(static_cast<std::size_t>(i)); }
  int proxyPort() const { return proxyPort_; }
  // The database as the replicas are given it (a postgres:// URL).
  const std::string& dsn() const { return dsn_; }
  // Logs in as the administrator on `port`: the "Cookie" header.
  Headers signIn(int port) const;

  // Signals replica i and waits for its end.
  void kill(int i, int sig = SIGKILL);
  // (Re)starts replica i and waits for its health check; false when it never answered.
  bool start(int i);
  // Replica i's standard output and error.
  std::string output(int i) const;

 private:
  void launch(int i);

  ReplicaSetOptions opts_;
  std::string database_;
  std::string dsn_;
  std::string why_;
  std::vector<int> ports_;
  int proxyPort_ = 0;
  std::unique_ptr<clitest::TempDir> dir_;
  std::vector<std::unique_ptr<clitest::Child>> replicas_;
  std::unique_ptr<clitest::Child> proxy_;
};

}  // namespace evenko::testing
