#pragma once
// Runs the built evenko executable (EVENKO_BIN) as a child process in a directory of the
// test's choosing, with its standard output and error captured in files. The child never
// inherits NOTIFY_SOCKET or the systemd overrides from the test's own environment: a
// test sets what it wants through Launch::env.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace evenko::clitest {

namespace fs = std::filesystem;

// A fresh directory under /tmp (short enough for unix socket paths), removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p);  // empty when missing
void writeFile(const fs::path& p, const std::string& text);

// The executable under test, resolved to its real path.
fs::path evenkoBin();

struct Launch {
  std::vector<std::string> args = {};
  fs::path cwd = {};                            // where the child starts
  std::map<std::string, std::string> env = {};  // added to (or replacing) the environment
  fs::path exe = evenkoBin();
};

// A started child. The destructor kills it if it still runs.
class Child {
 public:
  explicit Child(const Launch& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) const;
  // Waits for the exit and returns the exit code (128 + signal when killed by one; again
  // the same code when called after the exit). A
  // child still running after `limit` is killed and the test fails: a guard against
  // hangs, not a measure of speed.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60));
  // Polls the captured standard output until it contains `text`; false when the child
  // exits or the limit passes first.
  bool waitForOutput(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(60)) const;

  std::string out() const { return readFile(dir_ / "stdout"); }
  std::string err() const { return readFile(dir_ / "stderr"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;  // once exited_
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Starts the child and waits for it.
Outcome runEvenko(const Launch& launch);

// A unix datagram socket standing in for systemd's notify socket; a name beginning
// with '@' is bound in the abstract namespace.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name);
  ~NotifySocket();
  const std::string& name() const { return name_; }
  // The next datagram, or empty when none arrives within the limit (a hang guard).
  std::string receive(std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  std::string name_;
  int fd_ = -1;
};

// A stand-in for systemctl and the unit directory: a script that appends its arguments
// to a log, one call a line, and fails with a complaint for the verbs named in `failing`.
class FakeSystemd {
 public:
  explicit FakeSystemd(std::string failing = "");
  // The environment that points evenko at the stand-in.
  std::map<std::string, std::string> env() const;
  fs::path unitFile() const { return dir_ / "units" / "evenko.service"; }
  std::string calls() const { return readFile(dir_ / "calls"); }

 private:
  TempDir dir_;
  std::string failing_;
};

// A configuration for an offline instance storing its data in "evenko.db".
std::string offlineConfig(int httpPort = 0);

}  // namespace evenko::clitest
