#pragma once
// The installation's settings, read once at start from one YAML file. NewConfig reads,
// decodes (unknown keys ignored) and validates; Validate fills the defaults it owns.
// The three secrets (admin.password, email.password, sync.sync_token) are never logged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace evenko::app {

using std::chrono::nanoseconds;

// "online" (public server, PostgreSQL) or "offline" (venue machine, SQLite).
class InstanceType {
 public:
  InstanceType() = default;
  explicit InstanceType(std::string v) : v_(std::move(v)) {}
  bool IsOnline() const { return v_ == "online"; }
  bool IsOffline() const { return v_ == "offline"; }
  bool Valid() const { return IsOnline() || IsOffline(); }
  // ErrValidation: "invalid instance_type '%s', must be 'online' or 'offline'".
  Status Validate() const;
  const std::string& str() const { return v_; }

 private:
  std::string v_;
};

struct AdminConfig {
  std::string login;
  std::string password;
  // Work factor of the bcrypt hashes of passwords: 10 when 0; from 4 to 31. Lower values
  // only make sense for test installations, where every start and sign-in hashes.
  int bcrypt_cost = 0;
};

struct SessionConfig {
  nanoseconds max_age{0};  // 24 h when zero (applied where used)
  bool secure = false;
  bool http_only = false;
  std::string domain;
};

struct EmailConfig {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string from_email;
  std::string sender_name;
  int emails_per_minute = 0;   // 30 when 0; negative: no wait
  int retry_max_attempts = 0;  // 3 when 0
  nanoseconds retry_delay{0};  // 30 s when zero
  // How long a letter's claim keeps the other replicas off it (10 min when zero); longer
  // than one letter with its retries.
  nanoseconds claim_timeout{0};
};

struct SyncConfig {
  bool enabled = false;
  std::string remote_url;
  std::string sync_token;
  nanoseconds http_timeout{0};  // 60 s when zero
};

struct JobConfig {
  bool enabled = false;
  std::string name;
  nanoseconds interval{0};
  nanoseconds timeout{0};
};

// The HTTP server's bounds; 0 takes the default.
struct HttpConfig {
  int max_header_bytes = 0;            // 8 KiB; larger heads answer 431
  int max_body_bytes = 0;              // 1 MiB; the sync routes and car cards have their own
  nanoseconds read_header_timeout{0};  // 10 s from a request's first byte to its last header
  nanoseconds read_timeout{0};         // 60 s for the body after the head
  nanoseconds idle_timeout{0};         // 60 s waiting for the next request on a connection
  nanoseconds write_timeout{0};        // 10 min to send an answer
  int max_connections = 0;             // 10,000 open connections
  int max_queued_requests = 0;         // 1,024 requests waiting for a worker
  int screen_send_queue = 0;           // 256 messages waiting for one live screen
};

// What the public routes let one client (or one e-mail address) do; 0 takes the default.
struct LimitsConfig {
  int failed_logins_per_minute = 0;                // per client address; 10
  nanoseconds verification_interval{0};            // per e-mail address; 1 minute
  int verifications_per_hour = 0;                  // per e-mail address; 10
  int unknown_ticket_codes_per_minute = 0;         // per client address; 20
};

struct JobsConfig {
  JobConfig send_barcode_emails;
  JobConfig send_verification_emails;
  JobConfig sync_data;
  JobConfig process_tasks;  // accepted, no effect
  // Deletes expired sessions (administrators' and gate phones'); on unless switched off.
  JobConfig cleanup_sessions{.enabled = true, .name = "cleanup_sessions", .interval = std::chrono::hours(1)};
};

struct FeaturesConfig {
  // Absent: true; only an explicit false switches verification off.
  std::optional<bool> email_verification_enabled;
  bool emailVerificationEnabled() const { return email_verification_enabled.value_or(true); }
};

// Cross-origin grants: origins (besides the server's own) whose browser pages may call
// the API with credentials.
struct CorsConfig {
  std::vector<std::string> allowed_origins;
};

// HTTPS: the certificate files, or where the box keeps the certificate it makes itself.
struct TlsConfig {
  std::string cert_file;  // PEM certificate chain; with key_file, used instead of making one
  std::string key_file;   // PEM private key
  // The box's own authority and certificate: the SQLite database's directory, or the
  // configuration file's for PostgreSQL, when empty.
  std::string dir;
};

// VK callback: the confirmation string the social network issued for this server and
// the optional secret it puts into every notification.
struct VkConfig {
  std::string confirmation;
  std::string secret;
};

struct Config {
  std::string network_interface;
  std::string network_interface_schema;
  std::string public_base_url;
  std::string log_level;
  int http_port = 0;
  int https_port = 0;  // 0: no HTTPS listener
  TlsConfig tls;
  // The directory of the configuration file (NewConfig fills it; not a key).
  std::string config_dir;
  std::string dsn;
  int pg_max_conns = 0;  // 20 when <= 0 (applied where used)
  AdminConfig admin;
  SessionConfig session;
  EmailConfig email;
  std::string instance_id;
  InstanceType instance_type;
  SyncConfig sync;
  JobsConfig jobs;
  FeaturesConfig features;
  CorsConfig cors;
  // Addresses of reverse proxies whose X-Forwarded-For names the client (for the limits
  // that count per client); from anyone else the header is not believed.
  std::vector<std::string> trusted_proxies;
  LimitsConfig limits;
  HttpConfig http;
  VkConfig vk;

  // Checks in order, stopping at the first failure; then fills the defaults.
  Status Validate();
  // Ports, durations and counts outside what their keys mean; the first one named.
  Status checkRanges() const;
  // Begins with "postgres://" or "postgresql://", or is libpq's keyword=value text.
  bool IsPostgresDSN() const;
};

// Reads, decodes and validates. A read or YAML failure is returned as it is; a
// validation failure as "invalid configuration: %w".
Result<Config> NewConfig(const std::string& path);
// The same from YAML text (tests, generated configurations).
Result<Config> ConfigFromYaml(const std::string& text);

}  // namespace evenko::app
