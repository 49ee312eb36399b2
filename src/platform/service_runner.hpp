#pragma once
// The life of the server as a service, shared by the service backends: bootstrap log,
// configuration, application, Run on a thread of its own, then the wait for a stop
// request or for Run to end by itself. A backend turns its service manager's requests
// into ServiceEvents and reports states through a ServiceReporter. Standard library only
// (see service_host.hpp).

#include <memory>
#include <string>

namespace evenko::platform {

enum class ServiceEvent {
  Stop,         // Stop or Shutdown from the service manager (SIGTERM under systemd)
  Interrogate,  // the service manager asks for the current status
  RunEnded,     // Run returned by itself (pushed by executeService)
};

// Events for the service routine: pushed from any thread (the service manager's
// callback, a signal watcher, Run's thread), taken in arrival order. Thread-safe.
class ServiceEvents {
 public:
  ServiceEvents();
  ~ServiceEvents();
  void push(ServiceEvent e);
  // Blocks until an event arrives.
  ServiceEvent next();

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

// States as the service manager sees them. Called on the service routine's thread,
// except serving(), which comes from the HTTP server's thread once it accepts connections.
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  virtual void startPending() = 0;
  virtual void running() = 0;  // accepting Stop and Shutdown, nothing else
  virtual void stopPending() = 0;
  virtual void interrogated() = 0;  // report the current status again
  virtual void serving(int port) = 0;
};

struct ServiceIdentity {
  std::string name;            // the attribute `name` of the running line
  std::string runningMessage;  // "windows service running", "systemd service running"
};

// The service's main routine; relative paths resolve against the working directory.
// Returns the service's exit code: 0 after a stop request or when Run ended without
// error; 1 when the start failed or Run failed by itself (the reason is logged).
int executeService(const std::string& configFile, const ServiceIdentity& id,
                   ServiceReporter& reporter, ServiceEvents& events);

}  // namespace evenko::platform
