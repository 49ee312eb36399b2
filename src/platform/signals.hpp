#pragma once
// Console interrupts: Ctrl+C (SIGINT), and on Linux also SIGTERM. Standard library only.

#include <functional>
#include <memory>

namespace evenko::platform {

// While it lives, the first interrupt calls onInterrupt (on a thread of the watcher's
// own) and later ones are swallowed; once destroyed, interrupts end the process again.
// One watcher at a time per process.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace evenko::platform
