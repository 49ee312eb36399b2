// install and uninstall against a stand-in systemctl and unit directory.

#include <gtest/gtest.h>

#include "cli/evenko_process.hpp"

namespace evenko::clitest {
namespace {

// evenko's message is compared in full, so a change to its wording has to be repeated here.
// `config` is the absolute path.
std::string installedText(const std::string& config) {
  return "✅ Service \"Evenko\" installed successfully.\n"
         "  Binary: " +
         evenkoBin().string() + "\n  Config: " + config +
         "\n\nTo start the service run: systemctl start evenko\n";
}

TEST(InstallCommand, RecordsTheAbsoluteConfigPathAndEnablesWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    std::string config;  // relative to the working directory unless absolute
  };
  // No configuration file is created in the working directory: install records the path without
  // needing the file. The second case also expects "./a/../b.yml" to be reduced to "b.yml"
  // although there is no directory "a".
  const std::vector<Case> cases = {
      {{"-config", "sub/my.yml", "install"}, "sub/my.yml"},
      {{"--config=./a/../b.yml", "install"}, "b.yml"},
      {{"-config", "/etc/evenko/prod.yml", "install"}, "/etc/evenko/prod.yml"},
      {{"install", "-config", "other.yml"}, "config.yml"},  // read after the command: ignored
  };
  for (const auto& c : cases) {
    FakeSystemd systemd;
    TempDir cwd;
    // Joining with an absolute path replaces the left side: "sub/my.yml" lands under cwd, while
    // "/etc/evenko/prod.yml" stays as it is.
    const std::string config = (cwd.path() / c.config).string();
    Outcome r = runEvenko({.args = c.args, .cwd = cwd.path(), .env = systemd.env()});
    ASSERT_EQ(0, r.code) << c.config << ": " << r.err;
    EXPECT_EQ(installedText(config), r.out);
    // The whole log is compared, so the order is fixed and an extra "start" call would fail the
    // test.
    EXPECT_EQ("daemon-reload\nenable evenko\n", systemd.calls()) << c.config;

    const std::string unit = readFile(systemd.unitFile());
    // The quotes keep a path with spaces together when systemd splits the line into words. The
    // leading newline ties the match to the start of a line.
    const std::string execStart =
        "\nExecStart=\"" + evenkoBin().string() + "\" -config \"" + config + "\"\n";
    EXPECT_NE(std::string::npos, unit.find(execStart)) << unit;
    for (const std::string line :
         {"Description=Evenko - event management, registration, QR tickets and winner draws\n",
          "\nType=notify\n", "\nRestart=on-failure\n", "[Install]\nWantedBy=multi-user.target\n"}) {
      EXPECT_NE(std::string::npos, unit.find(line)) << line << " in\n" << unit;
    }
  }
}

TEST(InstallCommand, FailingStepExitsOneWithTheToolsComplaint) {
  struct Case {
    std::string name;
    std::string failing;                     // verbs the stand-in fails
    std::map<std::string, std::string> env;  // overrides on top of the stand-in's
    std::string errPrefix;
  };
  // In the first two cases the tool runs and fails, so its exit status and complaint are shown. In
  // the third it cannot be run, and in the last the unit file cannot be written. Those two
  // prefixes stop where the system's own error text begins.
  const std::vector<Case> cases = {
      {"enable fails",
       "enable",
       {},
       "Error creating service: exit status 1\n"
       "Output: Failed to enable evenko.service: fake failure\n"},
      {"reload fails",
       "daemon-reload",
       {},
       "Error creating service: exit status 1\n"
       "Output: Failed to daemon-reload evenko.service: fake failure\n"},
      {"no systemctl",
       "",
       {{"EVENKO_SYSTEMCTL", "/nonexistent/systemctl"}},
       "Error creating service: exec: \"/nonexistent/systemctl\": "},
      {"no unit directory",
       "",
       {{"EVENKO_SYSTEMD_UNIT_DIR", "/nonexistent/units"}},
       "Error creating service: open /nonexistent/units/evenko.service: "},
  };
  for (const auto& c : cases) {
    FakeSystemd systemd(c.failing);
    TempDir cwd;
    auto env = systemd.env();
    for (const auto& [k, v] : c.env) env[k] = v;
    Outcome r = runEvenko({.args = {"install"}, .cwd = cwd.path(), .env = env});
    EXPECT_EQ(1, r.code) << c.name;
    // Searching backwards from position 0 can match just there, so this tests for a prefix.
    EXPECT_EQ(0u, r.err.rfind(c.errPrefix, 0)) << c.name << ": " << r.err;
    EXPECT_EQ("", r.out) << c.name;
  }
}

TEST(UninstallCommand, StoppedServiceShowsTheComplaintAndIsStillRemoved) {
  FakeSystemd systemd("stop");
  writeFile(systemd.unitFile(), "[Unit]\n");
  TempDir cwd;
  Outcome r = runEvenko({.args = {"uninstall"}, .cwd = cwd.path(), .env = systemd.env()});
  ASSERT_EQ(0, r.code) << r.err;
  // A failed stop does not end the command: the complaint goes to standard output and the
  // remaining steps run.
  EXPECT_EQ(
      "Stopping service...\n"
      "Failed to stop evenko.service: fake failure\n\n"
      "✅ Service \"Evenko\" uninstalled successfully.\n",
      r.out);
  EXPECT_EQ("stop evenko\ndisable evenko\ndaemon-reload\n", systemd.calls());
  EXPECT_FALSE(fs::exists(systemd.unitFile()));
}

// Unlike stop, a failing disable ends the command, so the unit file stays and the uninstall can be
// run again.
TEST(UninstallCommand, DisableFailureKeepsTheUnitAndExitsOne) {
  FakeSystemd systemd("disable");
  writeFile(systemd.unitFile(), "[Unit]\n");
  TempDir cwd;
  Outcome r = runEvenko({.args = {"uninstall"}, .cwd = cwd.path(), .env = systemd.env()});
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(
      "Error deleting service: exit status 1\n"
      "Output: Failed to disable evenko.service: fake failure\n\n",
      r.err);
  // The second newline follows the output of stop, which is empty here because stop succeeded; in
  // the test above the complaint stands between the two.
  EXPECT_EQ("Stopping service...\n\n", r.out);
  EXPECT_TRUE(fs::exists(systemd.unitFile()));
}

}  // namespace
}  // namespace evenko::clitest
