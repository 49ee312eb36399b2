#include "app/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/strings.hpp"
#include "core/timefmt.hpp"

namespace evenko::app {

using namespace std::chrono_literals;

Status InstanceType::Validate() const {
  if (Valid()) return {};
  return fail(
      withDetail(ErrValidation, "invalid instance_type '{}', must be 'online' or 'offline'", v_));
}

bool Config::IsPostgresDSN() const {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) return true;
  // libpq's keyword=value text ("host=db1,db2 dbname=evenko ..."): a keyword of letters and
  // underscores, then '='. No SQLite file name or file: URI starts so.
  std::string_view s = str::trimSpace(dsn);
  std::size_t i = 0;
  while (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  if (i == 0) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i < s.size() && s[i] == '=';
}

namespace {

template <class T>
Status notNegative(std::string_view key, T v) {
  if (v >= T{}) return {};
  return failMsg(fmt::format("{} must not be negative", key));
}

Status port(std::string_view key, int p, std::string_view zeroMeans) {
  if (p >= 0 && p <= 65535) return {};
  return failMsg(fmt::format("{} must be between 1 and 65535{}, got {}", key, zeroMeans, p));
}

// A job that runs needs a positive interval, and a mail job a positive time limit (the
// sync job has its own).
Status job(std::string_view key, const JobConfig& j, bool usesTimeout) {
  if (!j.enabled) return {};
  if (j.interval <= nanoseconds::zero()) {
    return failMsg(fmt::format("jobs.{}.interval must be positive for an enabled job", key));
  }
  if (usesTimeout && j.timeout <= nanoseconds::zero()) {
    return failMsg(fmt::format("jobs.{}.timeout must be positive for an enabled job", key));
  }
  return {};
}

}  // namespace

// Values a key's type admits but its meaning does not: refused with the key's name rather
// than taken for something else (a port of 70000 would listen on 4464).
Status Config::checkRanges() const {
  const Status checks[] = {
      port("http_port", http_port, " (0: a free port the system picks)"),
      port("https_port", https_port, " (0: off)"),
      port("email.port", email.port, ""),
      notNegative("session.max_age", session.max_age),
      notNegative("sync.http_timeout", sync.http_timeout),
      notNegative("email.retry_delay", email.retry_delay),
      notNegative("email.retry_max_attempts", email.retry_max_attempts),
      notNegative("email.claim_timeout", email.claim_timeout),
      notNegative("http.max_header_bytes", http.max_header_bytes),
      notNegative("http.max_body_bytes", http.max_body_bytes),
      notNegative("http.read_header_timeout", http.read_header_timeout),
      notNegative("http.read_timeout", http.read_timeout),
      notNegative("http.idle_timeout", http.idle_timeout),
      notNegative("http.write_timeout", http.write_timeout),
      notNegative("http.max_connections", http.max_connections),
      notNegative("http.max_queued_requests", http.max_queued_requests),
      notNegative("http.screen_send_queue", http.screen_send_queue),
      notNegative("limits.failed_logins_per_minute", limits.failed_logins_per_minute),
      notNegative("limits.verification_interval", limits.verification_interval),
      notNegative("limits.verifications_per_hour", limits.verifications_per_hour),
      notNegative("limits.unknown_ticket_codes_per_minute", limits.unknown_ticket_codes_per_minute),
      job("send_barcode_emails", jobs.send_barcode_emails, true),
      job("send_verification_emails", jobs.send_verification_emails, true),
      job("cleanup_sessions", jobs.cleanup_sessions, false),
      // The sync job exists only on an offline instance that synchronises.
      instance_type.IsOffline() && sync.enabled ? job("sync_data", jobs.sync_data, false)
                                                : Status{},
  };
  for (const auto& st : checks) {
    if (!st) return st;
  }
  return {};
}

Status Config::Validate() {
  if (instance_id.empty()) return failMsg("instance_id is required");
  if (auto s = instance_type.Validate(); !s) return s;
  if (dsn.empty()) return failMsg("dsn is required");
  if (instance_type.IsOffline() && IsPostgresDSN()) {
    return failMsg("offline instance must use a SQLite DSN, not postgres");
  }
  if (instance_type.IsOnline() && !IsPostgresDSN()) {
    return failMsg(
        "online instance must use a postgres DSN (postgres://... or host=... dbname=...)");
  }
  if (admin.login.empty()) return failMsg("admin.login is required");
  if (admin.password.empty()) return failMsg("admin.password is required");
  // Characters, not bytes: "пароль12" is eight characters in fourteen bytes.
  if (str::runeCount(admin.password) < 8) {
    return failMsg("admin.password must be at least 8 characters");
  }
  if (admin.bcrypt_cost != 0 && (admin.bcrypt_cost < 4 || admin.bcrypt_cost > 31)) {
    return failMsg("admin.bcrypt_cost must be between 4 and 31");
  }
  if (instance_type.IsOffline() && sync.enabled) {
    if (sync.remote_url.empty()) {
      return failMsg("sync.remote_url is required for offline instances when sync is enabled");
    }
    if (sync.sync_token.empty()) return failMsg("sync.sync_token is required when sync is enabled");
  }
  if (instance_type.IsOnline() && sync.sync_token.empty()) {
    return failMsg("sync.sync_token is required for online instances to accept sync requests");
  }
  if (auto st = checkRanges(); !st) return st;
  if (https_port != 0 && https_port == http_port) {
    return failMsg(fmt::format("https_port must differ from http_port ({})", http_port));
  }
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return failMsg("tls.cert_file and tls.key_file go together: give both or neither");
  }
  if (admin.bcrypt_cost == 0) admin.bcrypt_cost = 10;
  auto orDefault = [](auto& v, auto d) {
    if (v == std::remove_cvref_t<decltype(v)>{}) v = d;
  };
  orDefault(http.max_header_bytes, 8 * 1024);
  orDefault(http.max_body_bytes, 1 << 20);
  orDefault(http.read_header_timeout, nanoseconds(10s));
  orDefault(http.read_timeout, nanoseconds(60s));
  orDefault(http.idle_timeout, nanoseconds(60s));
  orDefault(http.write_timeout, nanoseconds(10min));
  orDefault(http.max_connections, 10000);
  orDefault(http.max_queued_requests, 1024);
  orDefault(http.screen_send_queue, 256);
  if (limits.failed_logins_per_minute == 0) limits.failed_logins_per_minute = 10;
  if (limits.verification_interval == 0ns) limits.verification_interval = 1min;
  if (limits.verifications_per_hour == 0) limits.verifications_per_hour = 10;
  if (limits.unknown_ticket_codes_per_minute == 0) limits.unknown_ticket_codes_per_minute = 20;
  if (sync.http_timeout == 0ns) sync.http_timeout = 60s;
  if (!features.email_verification_enabled) features.email_verification_enabled = true;
  if (email.emails_per_minute == 0) email.emails_per_minute = 30;
  if (email.retry_max_attempts == 0) email.retry_max_attempts = 3;
  if (email.retry_delay == 0ns) email.retry_delay = 30s;
  if (email.claim_timeout == 0ns) email.claim_timeout = 10min;
  // A claim that passes while its letter is still being retried lets another replica
  // send the same letter: the claim outlasts the retries' waits (a rate-limited letter
  // waits 1, 2, ... times retry_delay).
  const auto attempts = email.retry_max_attempts;
  const nanoseconds retries = email.retry_delay * (static_cast<std::int64_t>(attempts) * (attempts - 1) / 2);
  if (email.claim_timeout <= retries) {
    return failMsg(fmt::format("email.claim_timeout ({}) must be longer than the retry waits of "
                               "one letter ({})",
                               formatDuration(email.claim_timeout), formatDuration(retries)));
  }
  return {};
}

namespace {

// Decoding errors are collected like a YAML decoder reports them: one line each,
// "line N: cannot unmarshal !!tag `value` into type".
class Decoder {
 public:
  std::vector<std::string> errors;

  void mismatch(const YAML::Node& n, std::string_view type) {
    std::string shown = n.IsScalar() ? n.Scalar() : "";
    errors.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", n.Mark().line + 1,
                                 shortTag(n), shown, type));
  }

  static std::string shortTag(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    if (n.Tag() == "!") return "!!str";  // quoted scalar
    const std::string& s = n.Scalar();
    if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") return "!!bool";
    if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+')) {
      char* end = nullptr;
      errno = 0;
      std::strtoll(s.c_str(), &end, 10);
      if (*end == '\0') return "!!int";
      std::strtod(s.c_str(), &end);
      if (*end == '\0') return "!!float";
    }
    return "!!str";
  }

  static bool isNull(const YAML::Node& n) {
    return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Tag() != "!" && (n.Scalar() == "~" || n.Scalar() == "null"));
  }

  void text(const YAML::Node& m, const char* key, std::string& out) {
    auto n = m[key];
    if (isNull(n)) return;
    if (!n.IsScalar()) return mismatch(n, "string");
    out = n.Scalar();
  }

  void integer(const YAML::Node& m, const char* key, int& out) {
    auto n = m[key];
    if (isNull(n)) return;
    if (!n.IsScalar() || shortTag(n) != "!!int") return mismatch(n, "int");
    long long v = std::strtoll(n.Scalar().c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX) return mismatch(n, "int");
    out = static_cast<int>(v);
  }

  bool boolean(const YAML::Node& m, const char* key, bool& out) {
    auto n = m[key];
    if (isNull(n)) return false;
    if (!n.IsScalar() || shortTag(n) != "!!bool") {
      mismatch(n, "bool");
      return false;
    }
    out = n.Scalar()[0] == 't' || n.Scalar()[0] == 'T';
    return true;
  }

  void duration(const YAML::Node& m, const char* key, nanoseconds& out) {
    auto n = m[key];
    if (isNull(n)) return;
    if (!n.IsScalar() || shortTag(n) != "!!str") return mismatch(n, "time.Duration");
    auto d = parseDuration(n.Scalar());
    if (!d) {
      errors.push_back(fmt::format("line {}: {}", n.Mark().line + 1, d.error().text()));
      return;
    }
    out = *d;
  }

  void strings(const YAML::Node& m, const char* key, std::vector<std::string>& out) {
    auto n = m[key];
    if (isNull(n)) return;
    if (!n.IsSequence()) return mismatch(n, "[]string");
    for (const auto& e : n) {
      if (!e.IsScalar()) {
        mismatch(e, "string");
        continue;
      }
      out.push_back(e.Scalar());
    }
  }

  YAML::Node section(const YAML::Node& m, const char* key) {
    auto n = m[key];
    if (isNull(n)) return YAML::Node(YAML::NodeType::Map);
    if (!n.IsMap()) {
      mismatch(n, key);
      return YAML::Node(YAML::NodeType::Map);
    }
    return n;
  }

  void job(const YAML::Node& m, const char* key, JobConfig& j) {
    auto n = section(m, key);
    boolean(n, "enabled", j.enabled);
    text(n, "name", j.name);
    duration(n, "interval", j.interval);
    duration(n, "timeout", j.timeout);
  }

  void config(const YAML::Node& root, Config& c) {
    text(root, "network_interface", c.network_interface);
    text(root, "network_interface_schema", c.network_interface_schema);
    text(root, "public_base_url", c.public_base_url);
    text(root, "log_level", c.log_level);
    integer(root, "http_port", c.http_port);
    integer(root, "https_port", c.https_port);
    auto tls = section(root, "tls");
    text(tls, "cert_file", c.tls.cert_file);
    text(tls, "key_file", c.tls.key_file);
    text(tls, "dir", c.tls.dir);
    text(root, "dsn", c.dsn);
    integer(root, "pg_max_conns", c.pg_max_conns);
    auto admin = section(root, "admin");
    text(admin, "login", c.admin.login);
    text(admin, "password", c.admin.password);
    integer(admin, "bcrypt_cost", c.admin.bcrypt_cost);
    auto session = section(root, "session");
    duration(session, "max_age", c.session.max_age);
    boolean(session, "secure", c.session.secure);
    boolean(session, "http_only", c.session.http_only);
    text(session, "domain", c.session.domain);
    auto email = section(root, "email");
    text(email, "host", c.email.host);
    integer(email, "port", c.email.port);
    text(email, "username", c.email.username);
    text(email, "password", c.email.password);
    text(email, "from_email", c.email.from_email);
    text(email, "sender_name", c.email.sender_name);
    integer(email, "emails_per_minute", c.email.emails_per_minute);
    integer(email, "retry_max_attempts", c.email.retry_max_attempts);
    duration(email, "retry_delay", c.email.retry_delay);
    duration(email, "claim_timeout", c.email.claim_timeout);
    text(root, "instance_id", c.instance_id);
    std::string type;
    text(root, "instance_type", type);
    c.instance_type = InstanceType(type);
    auto sync = section(root, "sync");
    boolean(sync, "enabled", c.sync.enabled);
    text(sync, "remote_url", c.sync.remote_url);
    text(sync, "sync_token", c.sync.sync_token);
    duration(sync, "http_timeout", c.sync.http_timeout);
    auto jobs = section(root, "jobs");
    job(jobs, "send_barcode_emails", c.jobs.send_barcode_emails);
    job(jobs, "send_verification_emails", c.jobs.send_verification_emails);
    job(jobs, "sync_data", c.jobs.sync_data);
    job(jobs, "process_tasks", c.jobs.process_tasks);
    job(jobs, "cleanup_sessions", c.jobs.cleanup_sessions);
    auto features = section(root, "features");
    bool verify = true;
    if (boolean(features, "email_verification_enabled", verify)) {
      c.features.email_verification_enabled = verify;
    }
    auto cors = section(root, "cors");
    strings(cors, "allowed_origins", c.cors.allowed_origins);
    strings(root, "trusted_proxies", c.trusted_proxies);
    auto http = section(root, "http");
    integer(http, "max_header_bytes", c.http.max_header_bytes);
    integer(http, "max_body_bytes", c.http.max_body_bytes);
    duration(http, "read_header_timeout", c.http.read_header_timeout);
    duration(http, "read_timeout", c.http.read_timeout);
    duration(http, "idle_timeout", c.http.idle_timeout);
    duration(http, "write_timeout", c.http.write_timeout);
    integer(http, "max_connections", c.http.max_connections);
    integer(http, "max_queued_requests", c.http.max_queued_requests);
    integer(http, "screen_send_queue", c.http.screen_send_queue);
    auto limits = section(root, "limits");
    integer(limits, "failed_logins_per_minute", c.limits.failed_logins_per_minute);
    duration(limits, "verification_interval", c.limits.verification_interval);
    integer(limits, "verifications_per_hour", c.limits.verifications_per_hour);
    integer(limits, "unknown_ticket_codes_per_minute", c.limits.unknown_ticket_codes_per_minute);
    auto vk = section(root, "vk");
    text(vk, "confirmation", c.vk.confirmation);
    text(vk, "secret", c.vk.secret);
  }
};

}  // namespace

Result<Config> ConfigFromYaml(const std::string& text) {
  Config c;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
      return failMsg(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into config.Config",
                                 root.Mark().line + 1, Decoder::shortTag(root)));
    }
    if (root.IsMap()) {
      Decoder d;
      d.config(root, c);
      if (!d.errors.empty()) {
        std::string msg = "yaml: unmarshal errors:";
        for (const auto& e : d.errors) msg += "\n  " + e;
        return failMsg(msg);
      }
    }
  } catch (const YAML::Exception& e) {
    return failMsg(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (auto s = c.Validate(); !s) return fail(wrap(s.error(), "invalid configuration"));
  return c;
}

Result<Config> NewConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failMsg(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return failMsg(fmt::format("read {}: {}", path, std::strerror(errno)));
  auto cfg = ConfigFromYaml(ss.str());
  if (cfg) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    cfg->config_dir = (ec ? std::filesystem::path(path) : abs).parent_path().string();
  }
  return cfg;
}

}  // namespace evenko::app
