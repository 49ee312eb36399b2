#pragma once
// App: the running server. NewApp builds everything once in a fixed order, Run serves
// until the run context is cancelled or the HTTP server fails, Close runs the cleanup
// list in reverse order of registration. Called from one thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/handler.hpp"

namespace evenko::app {

class AppParts;  // everything NewApp builds, owned by App

// What a test may put in place of a source of chance; the server runs with none.
struct Hooks {
  // The random digits of ticket codes (empty: the secure random source).
  std::function<std::string(std::size_t n)> ticketCodeDigits;
};

class App {
 public:
  explicit App(Config cfg, Hooks hooks = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Serves until ctx is cancelled (no error) or the HTTP server fails (its error).
  Status Run(const Context& ctx);
  // Runs the cleanup list from last to first; failures are logged as "Close error".
  void Close();

  // The port the HTTP server listens on once Run has started it (0 before).
  int boundPort() const;
  // Called once the server accepts connections (systemd readiness, tests).
  void onServing(std::function<void(int port)> fn);

  const Config& config() const { return cfg_; }
  // What the HTTP server runs for every request (middlewares, router, handlers), for
  // serving requests in this process without a socket (the fuzz targets). Empty until
  // NewApp succeeded; valid as long as the App lives and is not closed.
  http::Root root() const;

 private:
  friend Status buildApp(App& app, const Context& ctx);
  friend Status openStorage(App& app, const Context& ctx);
  void registerCleanup(std::function<Status()> fn);

  Config cfg_;
  Hooks hooks_;
  std::vector<std::function<Status()>> cleanups_;
  std::unique_ptr<AppParts> parts_;
};

// Builds the application. The App is returned even when building failed (the Status
// says so), so the caller can Close what was already acquired.
std::pair<std::unique_ptr<App>, Status> NewApp(const Context& ctx, Config cfg, Hooks hooks = {});

}  // namespace evenko::app
