// The process entry: reads the command line, then prints the version, installs or
// removes the service, serves as the service, or runs in the console until Ctrl+C.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/version.hpp"
#include "core/context.hpp"
#include "log/log.hpp"
#include "platform/allocator.hpp"
#include "platform/service_host.hpp"
#include "platform/signals.hpp"

namespace {

using namespace evenko;

struct Options {
  std::string configFile = "config.yml";
  bool version = false;
  std::vector<std::string> words;  // what follows the options
};

// The option list in the layout of Go's flag package, which operators of the earlier
// releases know.
void printUsage(const std::string& program) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -config string\n"
               "    \tpath to config file (default \"config.yml\")\n"
               "  -version\n"
               "    \tshow version and exit\n",
               program.c_str());
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Options take one or two dashes; a value follows as the next word or after "=" (a switch
// takes only the "=" form). Parsing stops at "--" or at the first word that is not an
// option. -h and -help end the process with 0, a bad option with 2, both after printing
// the option list to stderr.
Options parseOptions(const std::vector<std::string>& args, const std::string& program) {
  auto fail = [&](const std::string& complaint) {
    std::fprintf(stderr, "%s\n", complaint.c_str());
    printUsage(program);
    std::exit(2);
  };
  Options o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "version") {
      auto on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) fail("invalid boolean value " + quoted(*value) + " for -" + name + ": parse error");
      o.version = *on;
    } else if (name == "config") {
      if (!value && i + 1 < args.size()) value = args[++i];
      if (!value) fail("flag needs an argument: -" + name);
      o.configFile = *value;
    } else if (name == "h" || name == "help") {
      printUsage(program);
      std::exit(0);
    } else {
      fail("flag provided but not defined: -" + name);
    }
  }
  o.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

// Serves as the service when a service manager started the process and returns the
// process exit code; nothing when the process is not a service.
std::expected<std::optional<int>, std::string> runAsService(const std::string& configFile) {
  auto service = platform::isService();
  if (!service) return std::unexpected("detect service session: " + service.error());
  if (!*service) return std::nullopt;
  auto code = platform::runService(configFile);
  if (!code) return std::unexpected(code.error());
  return *code;
}

// The console run, in the working directory as it is. Fatal failures end the process.
void runInteractive(const std::string& configFile) {
  if (auto opened = log::NewStructuredLog("debug", "start_app.log"); !opened) {
    log::fatal("failed to initialize logger: " + opened.error().text());
  }
  const Context bg = Context::background();
  auto cfg = app::NewConfig(configFile);
  if (!cfg) {
    log::error(bg, "config init failed", {{"error", log::errValue(cfg.error())}});
    log::fatal("config init: " + cfg.error().text());
  }
  log::info(bg, "config loaded");

  auto [ctx, cancel] = bg.with_cancel();
  platform::InterruptWatch interrupt(cancel);

  log::info(bg, "starting app...");
  auto [application, built] = app::NewApp(ctx, std::move(*cfg));
  if (!built) {
    if (application) application->Close();
    log::error(bg, "app init", {{"error", log::errValue(built.error())}});
    log::fatal("app init: " + built.error().text());
  }
  if (auto ran = application->Run(ctx); !ran) log::fatal("app run: " + ran.error().text());
  application->Close();
  log::info(bg, "app stopped");
}

}  // namespace

int main(int argc, char** argv) {
  platform::tuneAllocator();
  const Options opts =
      parseOptions(platform::commandLineArgs(argc, argv), argc > 0 ? argv[0] : "evenko");

  if (opts.version) {
    std::printf("Evenko %s (commit: %s, built: %s)\n", version::Version, version::CommitSHA,
                version::BuildTime);
    return 0;
  }

  if (!opts.words.empty()) {
    const std::string& command = opts.words.front();
    if (command == "install") platform::installService(opts.configFile);
    if (command == "uninstall") platform::uninstallService();
    platform::dief("Unknown command: %s\nUsage: evenko.exe [install|uninstall] [-config path]",
                   command.c_str());
  }

  auto service = runAsService(opts.configFile);
  if (!service) platform::dief("run as service: %s", service.error().c_str());
  if (*service) return **service;
  runInteractive(opts.configFile);
  return 0;
}
