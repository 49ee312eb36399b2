/*
 * Gives mail tests a throwaway certificate authority and a scripted SMTP server in a child
 * process. TestPki makes its keys and certificates with the openssl program inside a temporary
 * directory that it removes again. SmtpTestServer starts a Python script with options built from
 * ServerOptions and talks to it through pipes: the script reports events as JSON, one object per
 * line on stdout, and the first one carries the port. Its stderr goes to a file that log() reads
 * back.
 */
#include "support/smtp_test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. It is passed on so that the child inherits the
// environment.
extern char** environ;

namespace evenko::mailtest {

namespace {

// A hang guard for reading the server's output, not a measure of anything.
constexpr int kReadLimitMillis = 60'000;

fs::path sourceDir() {
  // The environment variable wins when set and not empty. Otherwise the root is found from the
  // path this source was compiled under.
  if (const char* dir = std::getenv("EVENKO_SOURCE_DIR"); dir && *dir) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();  // tests/support/x.cpp
}

fs::path makeTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string. An empty path reports
  // failure.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TestPki::TestPki() : dir_(makeTempDir("evenko-mail-pki-")) {
  if (dir_.empty()) {
    error_ = "cannot make a temporary directory";
    return;
  }
  // The file names are relative because run() changes into dir_ first. Without CA:TRUE and
  // keyCertSign, verifiers would refuse certificates signed by this one.
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Evenko test CA'"
      " -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

TestPki::~TestPki() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

bool TestPki::run(const std::string& command) {
  // After a failure the later commands are skipped, so error_ keeps the first cause.
  if (!ok()) return false;
  std::string line = "cd " + quoted(dir_) + " && " + command + " >>openssl.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    error_ = "openssl failed: " + command + "\n" + readAll(dir_ / "openssl.log");
    return false;
  }
  return true;
}

std::pair<fs::path, fs::path> TestPki::serverCert(const std::string& dnsName) {
  fs::path cert = dir_ / (dnsName + ".pem"), key = dir_ / (dnsName + ".key");
  // Each name is issued once; a second call returns the same files. The paths are returned even
  // when openssl failed, with the reason in error_.
  if (!fs::exists(cert)) {
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ / (dnsName + ".ext"))
        << "subjectAltName=DNS:" << dnsName << "\nbasicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        quoted(key) + " -out " + dnsName + ".csr -subj '/CN=" + dnsName + "'");
    run("openssl x509 -req -in " + dnsName + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -days 2 -out " + quoted(cert) + " -extfile " + dnsName + ".ext");
  }
  return {cert, key};
}

SmtpTestServer::SmtpTestServer(const ServerOptions& o) {
  const fs::path script = sourceDir() / "tests/support/smtp_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script.string()};
  args.insert(args.end(), {"--tls", o.tls, "--auth", o.auth});
  args.insert(args.end(), {"--user", o.user, "--password", o.password});
  if (!o.cert.empty()) args.insert(args.end(), {"--cert", o.cert.string()});
  if (!o.key.empty()) args.insert(args.end(), {"--key", o.key.string()});
  if (o.laterAuth) args.insert(args.end(), {"--later-auth", *o.laterAuth});
  for (const auto& r : o.reject) args.insert(args.end(), {"--reject", r});
  for (const auto& a : o.dataAnswers) args.insert(args.end(), {"--data-answer", a});
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Process id and object address together keep the names of servers alive at the same time apart.
  errFile_ =
      fs::temp_directory_path() / ("evenko-smtp-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".err");
  int in[2], out[2];
  // O_CLOEXEC keeps the pipe ends out of child processes. The dup2 actions below give the server
  // its two ends as stdin and stdout, without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // A file, unlike a pipe nobody reads, cannot fill up and block the server.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then closes the child's ends. If it kept the write end of stdout, reading would
  // never see end of file after the server exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (rc != 0) {
    // Keeps the destructor from signalling or waiting for a process that was never started.
    pid_ = -1;
    return;
  }
  // Blocks until the server reports its port, so it can be used as soon as construction succeeds.
  if (auto ready = nextRecord(); ready && ready->contains("port")) {
    port_ = static_cast<int>(ready->at("port").to_number<std::int64_t>());
  }
}

SmtpTestServer::~SmtpTestServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // The signal goes first because waitpid blocks until the child has ended; waiting also reaps it,
  // so no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  std::error_code ignored;
  fs::remove(errFile_, ignored);
}

// Returns the next line as a JSON object. Reads do not follow line borders, so the rest stays in
// pending_: after reading {"a":1}, a newline and {"b" the first object is returned and {"b" waits
// for more. Nothing is returned on a timeout, at end of file or for a line that is not a JSON
// object; such a line is consumed.
std::optional<boost::json::object> SmtpTestServer::nextRecord() {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) return std::nullopt;
      return v.as_object();
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    // The limit applies to each wait for more data, not to the call as a whole.
    if (stdoutFd_ < 0 || ::poll(&p, 1, kReadLimitMillis) <= 0) return std::nullopt;
    char buf[64 * 1024];
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<boost::json::object> SmtpTestServer::nextMessage() {
  while (auto record = nextRecord()) {
    // Records of other events are dropped for good, so a caller who needs them must use
    // nextRecord. at() throws if a record has no "event".
    if (record->at("event") == "message") return record;
  }
  return std::nullopt;
}

// Shows what has been written so far; a running server may still add to it.
std::string SmtpTestServer::log() const { return readAll(errFile_); }

}  // namespace evenko::mailtest
