#pragma once
// A real SMTP server for the mail tests: tests/support/smtp_server.py (aiosmtpd,
// Debian's python3-aiosmtpd) run as a child process on a free port of 127.0.0.1, and a
// throwaway certificate authority with server certificates made by the openssl command.

#include <sys/types.h>

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace evenko::mailtest {

namespace fs = std::filesystem;

// A CA and certificates it signed, in a fresh directory removed at the end.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // Empty when the openssl command failed (see error()).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  fs::path caFile() const { return dir_ / "ca.pem"; }
  // Certificate and key of a server named `dnsName`; made on first use.
  std::pair<fs::path, fs::path> serverCert(const std::string& dnsName);

 private:
  bool run(const std::string& command);
  fs::path dir_;
  std::string error_;
};

struct ServerOptions {
  std::string tls = "none";  // "none", "starttls" or "implicit"
  fs::path cert, key;
  std::string auth;                      // mechanisms announced, comma-separated
  std::optional<std::string> laterAuth;  // from the second connection on
  std::string user, password;            // the one account accepted
  std::vector<std::string> reject;       // recipients answered "550 invalid address"
  // Answers to the first DATA commands, one each, in order ("451 4.7.1 Too many
  // messages"); later DATA commands are accepted.
  std::vector<std::string> dataAnswers;
};

// The started server. The destructor closes its standard input and waits for it to end.
class SmtpTestServer {
 public:
  explicit SmtpTestServer(const ServerOptions& options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  // Whether it listens; false with the reason in log() otherwise.
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  // The record of the next accepted mail, as the server's Python email package parsed it;
  // empty when the server ends or writes nothing for a minute (a hang guard, not a measure).
  std::optional<boost::json::object> nextMessage();
  // What the server wrote to standard error.
  std::string log() const;

 private:
  std::optional<boost::json::object> nextRecord();
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  fs::path errFile_;
  std::string pending_;  // read from stdout, not yet a whole line
  int port_ = 0;
};

}  // namespace evenko::mailtest
