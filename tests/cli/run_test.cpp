// The two run modes: the console run (stopped by SIGINT or SIGTERM) and the service run
// under systemd (readiness and stopping on the notify socket, SIGTERM to stop).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/evenko_process.hpp"

namespace evenko::clitest {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first record of a JSON-lines log with this message; empty when there is none.
std::string record(const std::string& log, const std::string& msg) {
  // The closing quote makes the match exact: looking for "app init" does not find a record whose
  // message merely begins with those words.
  size_t at = log.find("\"msg\":\"" + msg + "\"");
  if (at == std::string::npos) return "";
  size_t begin = log.rfind('\n', at);
  // The first line has no newline before it, so its record begins at 0.
  begin = begin == std::string::npos ? 0 : begin + 1;
  // On a last line without a newline, find gives npos; the length is then larger than what is
  // left, and substr stops at the end of the text.
  return log.substr(begin, log.find('\n', at) - begin);
}

// Configurations that never get as far as the application.
struct BadConfig {
  std::string name;
  std::optional<std::string> yaml;  // nothing: no file at all
};
// Loading fails at a different stage in each case: opening the file, parsing it, and checking the
// value of instance_type.
const std::vector<BadConfig> kBadConfigs = {
    {"missing file", std::nullopt},
    {"not YAML", "instance_id: [unclosed\n"},
    {"invalid", "instance_id: \"A1\"\ninstance_type: sideways\ndsn: \"evenko.db\"\n"},
};

// A TCP port that stays taken while this lives.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells
    // which one. Listening makes a second server's attempt to take the same port fail.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("busy port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// No -config is passed, so evenko looks for config.yml in its working directory and leaves
// start_app.log there as well.
TEST(ConsoleRun, BadConfigurationExitsOneWithTheReasonInTheBootstrapLog) {
  for (const auto& c : kBadConfigs) {
    TempDir cwd;
    if (c.yaml) writeFile(cwd / "config.yml", *c.yaml);
    Outcome r = runEvenko({.args = {}, .cwd = cwd.path()});
    EXPECT_EQ(1, r.code) << c.name;
    const std::string log = readFile(cwd / "start_app.log");
    // A missing record comes back as an empty string, which fails this check too, with the whole
    // log in the message.
    EXPECT_TRUE(contains(record(log, "config init failed"), "\"error\":")) << c.name << ":\n"
                                                                           << log;
    EXPECT_TRUE(contains(log, "config init: ")) << c.name << ":\n" << log;
  }
}

// Both signals must lead to the same orderly stop. The signal is sent after the listening line
// appears, so it meets a running server and not one that is still starting.
TEST(ConsoleRun, InterruptStopsTheServerAndExitsZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir cwd;
    writeFile(cwd / "my.yml", offlineConfig());
    Child child({.args = {"-config", "my.yml"}, .cwd = cwd.path()});
    ASSERT_TRUE(child.waitForOutput("http server listening at")) << child.out() << child.err();
    child.signal(sig);
    EXPECT_EQ(0, child.wait()) << strsignal(sig) << "\n" << child.out() << child.err();
    EXPECT_TRUE(!record(child.out(), "app stopped").empty()) << child.out();
    // The dsn is a relative path, so in a console run the database appears in the working
    // directory.
    EXPECT_TRUE(fs::exists(cwd / "evenko.db"));
  }
}

TEST(ConsoleRun, ApplicationThatCannotBeBuiltExitsOne) {
  TempDir cwd;
  std::string yaml = offlineConfig();
  // The 9 is the length of "evenko.db". The configuration stays valid, but SQLite does not create
  // missing directories, so the start fails later than in the bad configuration cases and the
  // reason goes to standard output instead of start_app.log.
  yaml.replace(yaml.find("evenko.db"), 9, "no-such-dir/evenko.db");
  writeFile(cwd / "config.yml", yaml);
  Outcome r = runEvenko({.args = {}, .cwd = cwd.path()});
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(record(r.out, "app init"), "\"error\":")) << r.out;
  EXPECT_TRUE(contains(r.out, "app init: connect to SQLite: ")) << r.out;
}

// The executable copied into a directory of its own, as an installed service runs:
// relative paths then resolve there, not in the directory it was started from.
class InstalledCopy {
 public:
  InstalledCopy() {
    fs::create_directory(bin());
    std::error_code ec;
    // A hard link is quick but works within one file system; when /tmp is on another one, the copy
    // below takes over. A symbolic link would resolve back to the built executable and its
    // directory.
    fs::create_hard_link(evenkoBin(), exe(), ec);
    if (ec) fs::copy_file(evenkoBin(), exe());
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path exe() const { return bin() / "evenko"; }
  fs::path elsewhere() const { return dir_.path(); }
  std::string notifyPath() const { return (dir_ / "notify.sock").string(); }

 private:
  TempDir dir_;
};

// Abstract names are not tied to a directory, so the pid keeps parallel test processes apart and
// the counter keeps names within one process apart.
std::string abstractName() {
  static int n = 0;
  return "@evenko-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

TEST(SystemdService, ReportsReadyThenStoppingOnSigtermAndExitsZero) {
  // systemd may pass a socket path or an abstract name starting with '@', so the run is checked
  // with both.
  for (const bool abstract : {false, true}) {
    InstalledCopy copy;
    writeFile(copy.bin() / "config.yml", offlineConfig());
    NotifySocket notify(abstract ? abstractName() : copy.notifyPath());
    Child child({.args = {},
                 .cwd = copy.elsewhere(),
                 .env = {{"NOTIFY_SOCKET", notify.name()}},
                 .exe = copy.exe()});

    // Receiving READY=1 first proves the service is up before SIGTERM is sent. If this fails the
    // test returns at once, and the Child destructor kills the process.
    ASSERT_EQ("READY=1", notify.receive()) << notify.name() << "\n" << child.out() << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ("STOPPING=1", notify.receive()) << notify.name();
    EXPECT_EQ(0, child.wait()) << child.out() << child.err();

    // The child started in the parent of bin, so finding the database and app.log in bin shows
    // that relative paths follow the executable.
    EXPECT_TRUE(fs::exists(copy.bin() / "evenko.db"));
    const std::string log = readFile(copy.bin() / "app.log");
    EXPECT_TRUE(contains(record(log, "systemd service running"), R"("name":"evenko")")) << log;
    EXPECT_TRUE(!record(log, "service stop requested").empty()) << log;
  }
}

TEST(SystemdService, BadConfigurationExitsOneWithTheReasonNextToTheExecutable) {
  for (const auto& c : kBadConfigs) {
    InstalledCopy copy;
    if (c.yaml) writeFile(copy.bin() / "config.yml", *c.yaml);
    NotifySocket notify(copy.notifyPath());
    Outcome r = runEvenko({.args = {},
                           .cwd = copy.elsewhere(),
                           .env = {{"NOTIFY_SOCKET", notify.name()}},
                           .exe = copy.exe()});
    EXPECT_EQ(1, r.code) << c.name;
    const std::string log = readFile(copy.bin() / "start_app.log");
    EXPECT_TRUE(contains(record(log, "config init failed"), "\"error\":")) << c.name << ":\n"
                                                                           << log;
    // The working directory must stay clear of the log, or an operator would find it in a place
    // that depends on how the service was started.
    EXPECT_FALSE(fs::exists(copy.elsewhere() / "start_app.log")) << c.name;
    // The child has exited, so a datagram it sent would already be queued and a limit of zero is
    // enough.
    EXPECT_EQ("", notify.receive(std::chrono::seconds(0))) << c.name;
  }
}

// The configuration is good and the port is taken, so the failure comes when the server tries to
// listen. Readiness must not be announced before that step succeeds, hence the empty receive at
// the end.
TEST(SystemdService, ServerThatCannotListenExitsOne) {
  BusyPort busy;
  InstalledCopy copy;
  writeFile(copy.bin() / "config.yml", offlineConfig(busy.port()));
  NotifySocket notify(copy.notifyPath());
  Outcome r = runEvenko({.args = {},
                         .cwd = copy.elsewhere(),
                         .env = {{"NOTIFY_SOCKET", notify.name()}},
                         .exe = copy.exe()});
  EXPECT_EQ(1, r.code) << r.out << r.err;
  EXPECT_TRUE(contains(record(readFile(copy.bin() / "app.log"), "app run error"), "\"error\":"))
      << r.out;
  EXPECT_EQ("", notify.receive(std::chrono::seconds(0)));
}


// The dsn goes into a double-quoted YAML string as it is, so it must not contain quotes or
// backslashes.
std::string onlineConfig(const std::string& dsn) {
  return "instance_id: \"B1\"\ninstance_type: online\ndsn: \"" + dsn +
         "\"\nlog_level: info\nhttp_port: 0\nadmin: {login: admin, password: \"secret123\"}\n"
         "sync: {sync_token: \"t0ken\"}\n";
}

// Positions of the lifecycle lines in the output, in the order they must appear.
void expectInOrder(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    // The closing quote is left out, so `line` may be just the beginning of a message. The search
    // resumes from the previous hit, which is what enforces the order.
    auto pos = out.find("\"msg\":\"" + line, at);
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_NE(std::string::npos, pos) << "missing or out of order: " << line << "\n" << out;
    at = pos;
  }
}

TEST(ConsoleRun, OnlineInstanceRunsOnPostgresAndLogsItsLifecycle) {
  const char* dsn = std::getenv("EVENKO_TEST_PG_DSN");
  if (!dsn || !*dsn) {
    // On a CI machine a missing database is a failure, so that this test cannot drop out of the
    // run unnoticed; elsewhere it is skipped.
    if (std::getenv("CI")) FAIL() << "EVENKO_TEST_PG_DSN is not set";
    GTEST_SKIP() << "*** EVENKO_TEST_PG_DSN not set: online start not tested ***";
  }
  TempDir cwd;
  writeFile(cwd / "config.yml", onlineConfig(dsn));
  for (int run = 0; run < 2; ++run) {  // the second start finds the schema up to date
    Child child({.args = {}, .cwd = cwd.path()});
    ASSERT_TRUE(child.waitForOutput("http server listening at")) << child.out() << child.err();
    child.signal(SIGINT);
    EXPECT_EQ(0, child.wait()) << child.out() << child.err();
    expectInOrder(child.out(), {"connecting to database...", "connected to postgres",
                                "migrations applied OK", "http server listening at",
                                "shutdown signal received", "running Close", "app stopped"});
    EXPECT_FALSE(fs::exists(cwd / "app.log")) << "an online instance logs to standard output only";
  }
}

TEST(ConsoleRun, UnreachablePostgresFailsTheStart) {
  TempDir cwd;
  writeFile(cwd / "config.yml",
            onlineConfig("postgres://postgres@127.0.0.1:1/evenko?sslmode=disable"));
  Outcome r = runEvenko({.args = {}, .cwd = cwd.path()});
  EXPECT_EQ(1, r.code) << r.out << r.err;
  // Both steps contact the server, so the refused connection may be reported by either one.
  EXPECT_TRUE(contains(r.out, "app init: connect to Postgres: ") ||
              contains(r.out, "app init: apply Postgres migrations: "))
      << r.out;
  // A start that fails must still release what it had opened.
  EXPECT_TRUE(contains(r.out, "running Close")) << r.out;
}

}  // namespace
}  // namespace evenko::clitest
