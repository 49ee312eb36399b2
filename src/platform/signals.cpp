#include "platform/signals.hpp"

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

namespace evenko::platform {

namespace {

// The console control handler runs on a thread the system creates for each event.
struct ConsoleInterrupt {
  std::function<void()> onInterrupt;
  std::atomic<bool> fired{false};
};
std::atomic<ConsoleInterrupt*> watching{nullptr};

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ConsoleInterrupt* w = watching.load();
  if (w == nullptr) return FALSE;
  if (!w->fired.exchange(true)) w->onInterrupt();
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  ConsoleInterrupt interrupt;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : state_(std::make_unique<State>()) {
  state_->interrupt.onInterrupt = std::move(onInterrupt);
  watching.store(&state_->interrupt);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  watching.store(nullptr);
}

}  // namespace evenko::platform

#else

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace evenko::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// The handler may only write to a pipe; a thread reads it. The pipe lives as long as the
// process, so a late handler never writes to a closed descriptor.
int pipeFds[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(pipeFds[1], &kSignalled, 1);
  errno = saved;
}

void writeByte(char c) {
  while (::write(pipeFds[1], &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct InterruptWatch::State {
  std::thread reader;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : state_(std::make_unique<State>()) {
  if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;  // interrupts stay fatal
  state_->reader = std::thread([fn = std::move(onInterrupt)] {
    bool fired = false;
    for (;;) {
      char c;
      ssize_t n = ::read(pipeFds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      if (!fired) {
        fired = true;
        fn();
      }
    }
  });
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

InterruptWatch::~InterruptWatch() {
  if (!state_->reader.joinable()) return;
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
  writeByte(kQuit);
  state_->reader.join();
}

}  // namespace evenko::platform

#endif
