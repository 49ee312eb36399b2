// The command line of the evenko executable: options, -version, help and command words.

#include <gtest/gtest.h>

#include <regex>

#include "cli/evenko_process.hpp"

namespace evenko::clitest {
namespace {

const std::string kOptionList =
    "  -config string\n"
    "    \tpath to config file (default \"config.yml\")\n"
    "  -version\n"
    "    \tshow version and exit\n";

std::string usage() { return "Usage of " + evenkoBin().string() + ":\n" + kOptionList; }

TEST(CommandLine, VersionPrintsTheVersionLineAndDoesNothingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-version", "install"},
      {"-version=true", "uninstall"},
      {"-config", "missing.yml", "-version", "bogus", "words"},
  };
  const std::regex versionLine(R"(Evenko \S+ \(commit: \S+, built: \S+\)\n)");
  for (const auto& args : cases) {
    const std::string name = ::testing::PrintToString(args);
    FakeSystemd systemd;
    TempDir cwd;
    Outcome r = runEvenko({.args = args, .cwd = cwd.path(), .env = systemd.env()});
    EXPECT_EQ(0, r.code) << name;
    EXPECT_TRUE(std::regex_match(r.out, versionLine)) << name << ": " << r.out;
    EXPECT_EQ("", r.err) << name;
    EXPECT_EQ("", systemd.calls()) << name;
    EXPECT_FALSE(fs::exists(systemd.unitFile())) << name;
    EXPECT_TRUE(fs::is_empty(cwd.path())) << name;
  }
}

TEST(CommandLine, BadOptionExitsTwoWithComplaintAndOptionList) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-config", "c.yml", "--verbose", "install"}, "flag provided but not defined: -verbose"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config", "c.yml"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    TempDir cwd;
    Outcome r = runEvenko({.args = c.args, .cwd = cwd.path()});
    EXPECT_EQ(2, r.code) << c.complaint;
    EXPECT_EQ(c.complaint + "\n" + usage(), r.err);
    EXPECT_EQ("", r.out) << c.complaint;
  }
}

TEST(CommandLine, HelpPrintsOptionListAndExitsZero) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    TempDir cwd;
    Outcome r = runEvenko({.args = {flag, "install"}, .cwd = cwd.path()});
    EXPECT_EQ(0, r.code) << flag;
    EXPECT_EQ(usage(), r.err) << flag;
    EXPECT_EQ("", r.out) << flag;
  }
}

TEST(CommandLine, UnknownCommandNamesTheFirstWordOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const std::vector<Case> cases = {
      {{"frobnicate", "install"}, "frobnicate"},
      {{"Install"}, "Install"},                  // commands are case-sensitive
      {{"-config", "c.yml", "start"}, "start"},  // the first word after the options
      {{"--", "-version"}, "-version"},          // "--" ends the options
  };
  for (const auto& c : cases) {
    TempDir cwd;
    Outcome r = runEvenko({.args = c.args, .cwd = cwd.path()});
    EXPECT_EQ(1, r.code) << c.word;
    EXPECT_EQ(
        "Unknown command: " + c.word + "\nUsage: evenko.exe [install|uninstall] [-config path]\n",
        r.err);
    EXPECT_EQ("", r.out) << c.word;
  }
}

}  // namespace
}  // namespace evenko::clitest
