/*
 * Runs the evenko executable as a child process and hands tests its exit code and output, together
 * with the temporary directories, notify socket and fake systemctl they need. A Launch goes into
 * Child, which forks and execs with standard output and error sent to files in its own TempDir, so
 * a test can read them while the child still runs. wait() reaps the child and stores its code; a
 * child that was not waited for is killed and reaped by the destructor. runEvenko joins these
 * steps for commands that end by themselves.
 */
#include "cli/evenko_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace evenko::clitest {

TempDir::TempDir() {
  std::string tmpl = "/tmp/evenko-cli-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file when the
  // function returns.
  std::ofstream(p, std::ios::binary) << text;
}

fs::path evenkoBin() {
  const char* bin = std::getenv("EVENKO_BIN");
  if (bin == nullptr) throw std::runtime_error("EVENKO_BIN is not set");
  return fs::canonical(bin);
}

namespace {

bool inherited(const std::string& entry, const std::map<std::string, std::string>& overrides) {
  // An entry reads KEY=value. A key that Launch::env sets is dropped here, so the child does not
  // get two entries for one name.
  const std::string key = entry.substr(0, entry.find('='));
  if (key == "NOTIFY_SOCKET" || key == "EVENKO_SYSTEMCTL" || key == "EVENKO_SYSTEMD_UNIT_DIR") {
    return false;
  }
  return !overrides.contains(key);
}

// The result points into `words`, which must outlive it unchanged; exec needs the closing null
// pointer.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const Launch& launch) {
  std::vector<std::string> argv{launch.exe.string()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (inherited(*e, launch.env)) envp.emplace_back(*e);
  }
  for (const auto& [k, v] : launch.env) envp.push_back(k + "=" + v);
  // The strings and arrays are ready before the fork, so the child allocates nothing. Another
  // thread could hold the allocator's lock at that moment, and the child's copy would stay locked.
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);
  const std::string outPath = (dir_ / "stdout").string();
  const std::string errPath = (dir_ / "stderr").string();
  const std::string cwd = launch.cwd.empty() ? dir_.path().string() : launch.cwd.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 126 means the setup failed and 127 that the exec failed, as in a shell. _exit
    // leaves the buffers and exit handlers copied from the test process alone.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argvp[0], argvp.data(), envpp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // This runs before dir_ is destroyed, so the child is gone when its output files are removed.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) const {
  // Once the child is reaped the system may give its pid to another process, so no signal is sent
  // then.
  if (!exited_) ::kill(pid_, sig);
}

int Child::wait(std::chrono::seconds limit) {
  if (exited_) return code_;  // waited for before: the same answer
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "evenko still running after " << limit.count() << " s; killed";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  exited_ = true;
  // Exit status 1 gives 1; death by SIGKILL (9) gives 128 + 9 = 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code_;
}

bool Child::waitForOutput(const std::string& text, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    siginfo_t info = {};
    // WNOWAIT leaves the exit status in place for a later wait(). With WNOHANG the call also
    // returns 0 for a running child, and si_pid, zeroed above, tells the two apart.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      // The child may have written the text after the read above and then exited, so the file is
      // read once more.
      return out().find(text) != std::string::npos;  // exited
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Outcome runEvenko(const Launch& launch) {
  Child child(launch);
  int code = child.wait();
  return {code, child.out(), child.err()};
}

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (fd_ < 0 || name_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length covers just the name: in the abstract namespace trailing zero bytes would count as
  // part of it.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error(std::string("bind notify socket: ") + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::receive(std::chrono::seconds limit) const {
  pollfd p = {fd_, POLLIN, 0};
  // A limit of zero takes what is already queued without waiting.
  if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return "";
  char buf[1024];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

FakeSystemd::FakeSystemd(std::string failing) : failing_(std::move(failing)) {
  fs::create_directory(dir_ / "units");
  // The script logs a call before it decides to fail, so failed calls show up in calls() too.
  // FAKE_SYSTEMCTL_FAIL is unquoted in the loop, so it may name several verbs separated by spaces.
  writeFile(dir_ / "systemctl",
            "#!/bin/sh\n"
            "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
            "for verb in $FAKE_SYSTEMCTL_FAIL; do\n"
            "  if [ \"$verb\" = \"$1\" ]; then\n"
            "    echo \"Failed to $1 evenko.service: fake failure\" >&2\n"
            "    exit 1\n"
            "  fi\n"
            "done\n");
  fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
}

std::map<std::string, std::string> FakeSystemd::env() const {
  return {{"EVENKO_SYSTEMCTL", (dir_ / "systemctl").string()},
          {"EVENKO_SYSTEMD_UNIT_DIR", (dir_ / "units").string()},
          {"FAKE_SYSTEMCTL_LOG", (dir_ / "calls").string()},
          {"FAKE_SYSTEMCTL_FAIL", failing_}};
}

std::string offlineConfig(int httpPort) {
  return "instance_id: \"A1\"\n"
         "instance_type: offline\n"
         "dsn: \"evenko.db\"\n"
         "log_level: info\n"
         "http_port: " +
         std::to_string(httpPort) +
         "\n"
         "admin:\n"
         "  login: admin\n"
         "  password: \"secret123\"\n";
}

}  // namespace evenko::clitest
