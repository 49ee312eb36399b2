// The Linux service host: systemd starts the process with NOTIFY_SOCKET set (Type=notify)
// and stops it with SIGTERM. The unit file and the `systemctl` calls stand where the
// Windows backend uses `sc`. Environment overrides for installs into other trees and for
// tests: EVENKO_SYSTEMD_UNIT_DIR (default /etc/systemd/system), EVENKO_SYSTEMCTL
// (default systemctl, looked up in PATH).
#if !defined(_WIN32)

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/service_host.hpp"
#include "platform/service_runner.hpp"
#include "platform/signals.hpp"

// posix_spawnp takes the environment as an argument; passing this one lets systemctl see the same
// variables as the server process.
extern char** environ;

namespace evenko::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitName = "evenko";

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

fs::path unitPath() {
  return fs::path(envOr("EVENKO_SYSTEMD_UNIT_DIR", "/etc/systemd/system")) /
         (std::string(kUnitName) + ".service");
}

std::expected<std::string, std::string> executablePath() {
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] or PATH say, so the path can go
  // into the unit file as it is.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p.string();
}

std::expected<void, std::string> chdirToExeDir() {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  fs::current_path(fs::path(*exe).parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The outcome of a tool run: an error text (empty on success) and what the tool wrote
// to standard output and standard error, interleaved as written.
struct ToolRun {
  std::string error;
  std::string output;
  bool ok() const { return error.empty(); }
};

// Starts the tool directly, without a shell, so the arguments need no quoting. Blocks until the
// tool has ended.
ToolRun runSystemctl(std::initializer_list<std::string> args) {
  const std::string program = envOr("EVENKO_SYSTEMCTL", "systemctl");
  std::vector<std::string> words{program};
  words.insert(words.end(), args);
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not grow or change from here until the
  // spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  // With O_CLOEXEC the child inherits neither original descriptor. The copies that dup2 makes on
  // its stdout and stderr lack the flag and stay open across the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {std::strerror(errno), ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, which is why the message below
  // is built from rc.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  ToolRun run;
  if (rc != 0) {
    ::close(fds[0]);
    run.error = "exec: \"" + program + "\": " + std::strerror(rc);
    return run;
  }
  char buf[4096];
  // Reads to end of file, which comes once every write end is closed; the parent had to close its
  // own copy first or the loop would never finish. Draining before waitpid also matters: a child
  // blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that exits with 5 gives "exit status 5"; exit code 0 leaves the error empty, which ok()
  // reads as success.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run.error = std::string("signal: ") + strsignal(WTERMSIG(status));
  }
  return run;
}

// One word of ExecStart in double quotes; % and $ are doubled so systemd takes them
// literally instead of as specifiers and variables.
std::string execArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes get a backslash, the other two are written twice: 50%"x becomes
    // "50%%\"x" with the outer quotes.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// Type=notify makes systemd wait for the READY=1 that SystemdNotifier sends, so the two must
// change together. Restart=on-failure acts on the exit code 1 from executeService, while 0 after a
// stop or a clean end of Run leaves the service down.
std::string unitText(const std::string& exe, const std::string& configFile) {
  return std::string("[Unit]\n") + "Description=" + kServiceDescription + "\n" +
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         execArg(exe) + " -config " + execArg(configFile) + "\n" +
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::expected<void, std::string> writeFile(const fs::path& path, const std::string& text) {
  // Mode "w" empties an existing unit file, so installing again replaces the old text.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return std::unexpected("open " + path.string() + ": " + std::strerror(errno));
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is kept now because fclose may overwrite it. A short text may sit in the stdio buffer
  // until fclose, so a full disk can show up only there; an earlier write error takes precedence.
  int saved = errno;
  if (std::fclose(f) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written) return std::unexpected("write " + path.string() + ": " + std::strerror(saved));
  return {};
}

// Readiness and stopping go to the notify socket; an abstract socket name begins
// with '@'. Datagrams that cannot be sent are dropped: systemd then times out by itself.
class SystemdNotifier final : public ServiceReporter {
 public:
  explicit SystemdNotifier(std::string socket) : socket_(std::move(socket)) {}

  void startPending() override {}
  // Says nothing to systemd: at this point Run has only just been started, and readiness is
  // reported from serving() once the port accepts connections.
  void running() override {}
  void stopPending() override { notify("STOPPING=1"); }
  void interrogated() override {}
  void serving(int) override { notify("READY=1"); }

 private:
  void notify(std::string_view state) const {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The name must leave at least one zero byte in sun_path, so that a file system path stays
    // terminated.
    if (socket_.empty() || socket_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    // Counts only the bytes of the name. For an abstract socket each byte within the length
    // belongs to the name, so passing sizeof addr would address a different socket. With "@ab" the
    // length is the offset of sun_path plus 3.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(fd);
  }

  const std::string socket_;
};

}  // namespace

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // The check keeps argv + 1 from passing argv + argc when argc is 0.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::expected<bool, std::string> isService() {
  // Type=notify makes systemd set this variable. This backend can always tell, so it returns no
  // error.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

std::expected<int, std::string> runService(const std::string& configFile) {
  // systemd starts system services in / by default, where start_app.log and other relative paths
  // would otherwise land.
  if (auto moved = chdirToExeDir(); !moved) {
    return std::unexpected("chdir to exe dir: " + moved.error());
  }
  ServiceEvents events;
  // Declared after events and so destroyed before it: the watcher's destructor joins its thread,
  // after which nothing can push into a queue that is gone.
  InterruptWatch stop([&events] { events.push(ServiceEvent::Stop); });
  SystemdNotifier notifier(envOr("NOTIFY_SOCKET", ""));
  return executeService(configFile, {kUnitName, "systemd service running"}, notifier, events);
}

void installService(const std::string& configFile) {
  auto exe = executablePath();
  if (!exe) dief("Error getting executable path: %s", exe.error().c_str());
  std::error_code ec;
  // Resolved against the installer's working directory. The service later runs from the
  // executable's directory, where the same relative path would mean another file.
  fs::path config = fs::absolute(configFile, ec).lexically_normal();
  if (ec) dief("Error resolving config path: %s", ec.message().c_str());

  if (auto written = writeFile(unitPath(), unitText(*exe, config.string())); !written) {
    dief("Error creating service: %s\nOutput: %s", written.error().c_str(), "");
  }
  // systemd has to reload before it knows the new unit, so enable comes second and runs only if
  // the reload succeeded.
  ToolRun run = runSystemctl({"daemon-reload"});
  if (run.ok()) run = runSystemctl({"enable", kUnitName});
  if (!run.ok()) {
    dief("Error creating service: %s\nOutput: %s", run.error.c_str(), run.output.c_str());
  }
  std::printf("✅ Service \"%s\" installed successfully.\n", kServiceName);
  std::printf("  Binary: %s\n", exe->c_str());
  std::printf("  Config: %s\n", config.c_str());
  std::printf("\nTo start the service run: systemctl start %s\n", kUnitName);
  std::exit(0);
}

void uninstallService() {
  // The stop's exit status is not checked, since the service may not be running; only its output
  // is shown.
  ToolRun stop = runSystemctl({"stop", kUnitName});
  std::printf("Stopping service...\n%s\n", stop.output.c_str());

  // Disable comes before the unlink because systemctl needs the unit file to find the links to
  // remove.
  ToolRun disable = runSystemctl({"disable", kUnitName});
  if (!disable.ok()) {
    dief("Error deleting service: %s\nOutput: %s", disable.error.c_str(), disable.output.c_str());
  }
  const fs::path unit = unitPath();
  if (::unlink(unit.c_str()) != 0) {
    dief("Error deleting service: remove %s: %s\nOutput: %s", unit.c_str(), std::strerror(errno),
         "");
  }
  runSystemctl({"daemon-reload"});  // the unit is gone either way
  std::printf("✅ Service \"%s\" uninstalled successfully.\n", kServiceName);
  std::exit(0);
}

}  // namespace evenko::platform

#endif
