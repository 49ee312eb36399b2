/*
 * Builds a small cluster for one test: a fresh database, several server processes over it and, on
 * request, HAProxy in front. The constructor goes in a fixed order: database, one directory and
 * config per replica, launch of all, wait for all, then the proxy. A step that fails leaves its
 * reason in why_, which is what ready() looks at, so a test must check that first. The destructor
 * undoes the work in reverse, with the database dropped last.
 */
#include "api/replica_set.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "support/test_databases.hpp"

namespace evenko::testing {

namespace {

// Doubled braces are fmt's escapes and come out single. The level stays at info because the
// readiness wait and the sync test read the replicas' output, and a quieter level could hide the
// lines they look for.
std::string config(const ReplicaSetOptions& o, const std::string& dsn, int port) {
  return fmt::format(
      "instance_id: \"O1\"\ninstance_type: online\ndsn: \"{}\"\nhttp_port: {}\nlog_level: info\n"
      "admin: {{login: admin, password: \"admin-secret\", bcrypt_cost: 4}}\n"
      "features: {{email_verification_enabled: {}}}\n"
      "sync: {{sync_token: \"replica-token\"}}\n"
      "trusted_proxies: [\"127.0.0.1\"]\n{}\n",
      dsn, port, o.emailVerification ? "true" : "false", o.extraYaml);
}

// Round robin per request, health checks on /api/health, WebSocket upgrades kept open by
// the tunnel timeout, the client's address passed on in X-Forwarded-For.
std::string haproxyConfig(int port, const std::vector<int>& replicas) {
  std::string cfg = fmt::format(
      "global\n  maxconn 2048\n\n"
      "defaults\n  mode http\n  option forwardfor\n  timeout connect 2s\n"
      "  timeout client 60s\n  timeout server 60s\n  timeout tunnel 1h\n\n"
      "frontend evenko\n  bind 127.0.0.1:{}\n  default_backend replicas\n\n"
      "backend replicas\n  balance roundrobin\n  option httpchk GET /api/health\n"
      "  http-check expect status 200\n",
      port);
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    cfg += fmt::format("  server r{} 127.0.0.1:{} check inter 500ms fall 2 rise 1\n", i + 1,
                       replicas[i]);
  }
  return cfg;
}

std::string uniqueDatabase() {
  // The pid keeps test processes running side by side apart, the counter keeps several sets within
  // one process apart.
  static std::atomic<int> n{0};
  return fmt::format("evenko_replicas_{}_{}", ::getpid(), n++);
}

}  // namespace

bool ReplicaSet::enabled() { return testdb::pgTestDsn() != nullptr; }

ReplicaSet::ReplicaSet(ReplicaSetOptions opts) : opts_(std::move(opts)) {
  if (!enabled()) {
    why_ = "no test PostgreSQL server (EVENKO_TEST_PG_DSN)";
    return;
  }
  database_ = uniqueDatabase();
  auto dsn = testdb::createPgDatabase(database_, /*migrated=*/false);
  if (!dsn) {
    why_ = "create database: " + dsn.error().text();
    // An empty name tells the destructor that there is no database to drop.
    database_.clear();
    return;
  }
  dsn_ = *dsn;
  dir_ = std::make_unique<clitest::TempDir>();
  for (int i = 0; i < opts_.replicas; ++i) {
    // The port is fixed here and written into the config, so a replica started again comes back on
    // the same one.
    ports_.push_back(unusedPort());
    std::filesystem::create_directories(dir_->path() / fmt::format("r{}", i));
    clitest::writeFile(dir_->path() / fmt::format("r{}", i) / "config.yml",
                       config(opts_, dsn_, ports_.back()));
  }
  // launch() fills a slot through at(), which throws if the slot does not exist yet.
  replicas_.resize(ports_.size());
  // All at once: the first one to reach the database applies the migrations.
  for (int i = 0; i < size(); ++i) launch(i);
  for (int i = 0; i < size(); ++i) {
    // The health check is tried only after the listening line has appeared. Failures are appended,
    // so why() reports each replica that stayed silent.
    if (!replicas_[static_cast<std::size_t>(i)]->waitForOutput("http server listening at") ||
        !waitHealthy(port(i))) {
      why_ += fmt::format("replica {} never answered /api/health:\n{}\n", i, output(i));
    }
  }
  if (!opts_.proxy || !why_.empty()) return;
  proxyPort_ = unusedPort();
  clitest::writeFile(dir_->path() / "haproxy.cfg", haproxyConfig(proxyPort_, ports_));
  // With -db HAProxy stays in the foreground, so the child held here is the proxy itself.
  proxy_ = std::make_unique<clitest::Child>(
      clitest::Launch{.args = {"-db", "-f", (dir_->path() / "haproxy.cfg").string()},
                      .cwd = dir_->path(),
                      .env = {},
                      .exe = "/usr/sbin/haproxy"});
  if (!waitHealthy(proxyPort_)) {
    why_ = "haproxy never answered /api/health:\n" + proxy_->out() + proxy_->err();
  }
}

ReplicaSet::~ReplicaSet() {
  proxy_.reset();
  // All replicas are signalled before the first wait, so their shutdowns overlap instead of adding
  // up. Slots are empty when the constructor returned early.
  for (auto& r : replicas_) {
    if (r) r->signal(SIGTERM);
  }
  for (auto& r : replicas_) {
    if (r) r->wait(std::chrono::seconds(30));
  }
  replicas_.clear();
  if (!database_.empty()) testdb::dropPgDatabase(database_);
}

void ReplicaSet::launch(int i) {
  const auto home = dir_->path() / fmt::format("r{}", i);
  replicas_.at(static_cast<std::size_t>(i)) = std::make_unique<clitest::Child>(
      clitest::Launch{.args = {"-config", (home / "config.yml").string()}, .cwd = home});
}

Headers ReplicaSet::signIn(int p) const { return testing::signIn(p, "admin", "admin-secret"); }

// The ended child stays in its slot, so output(i) can still be read afterwards. An index out of
// range throws.
void ReplicaSet::kill(int i, int sig) {
  auto& r = replicas_.at(static_cast<std::size_t>(i));
  if (!r) return;
  r->signal(sig);
  r->wait(std::chrono::seconds(30));
}

bool ReplicaSet::start(int i) {
  // A reference to the slot, not to the child: after launch() refills the slot, r is the new
  // process.
  auto& r = replicas_.at(static_cast<std::size_t>(i));
  if (r) kill(i, SIGTERM);
  r.reset();  // the old child's files go first
  launch(i);
  return r->waitForOutput("http server listening at") && waitHealthy(port(i));
}

std::string ReplicaSet::output(int i) const {
  const auto& r = replicas_.at(static_cast<std::size_t>(i));
  return r ? r->out() + r->err() : std::string();
}

}  // namespace evenko::testing
