/*
 * Feeds YAML text and files to the configuration loader and checks the error text or the resulting
 * fields. ConfigFromYaml() both parses and validates, so a bad value shows up as one of two kinds
 * of error: "yaml: ..." when the text or a type is wrong, "invalid configuration: ..." when a
 * well-formed value breaks a rule. NewConfig() does the same for a file and also records the
 * file's directory. Messages are compared whole in the validation table, so rewording one in the
 * loader means changing it here.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace evenko::app {
namespace {

using namespace std::chrono_literals;

// The smallest settings an offline instance needs, plus a log level. The text ends with a newline
// and holds only top-level keys, so the tests add settings by appending further top-level lines. A
// test that appends must not repeat a key given here.
const char* kOffline = R"(
instance_id: "A1"
instance_type: offline
dsn: "evenko.db"
log_level: info
admin: {login: admin, password: "secret123"}
)";

// Validation reports one problem at a time, so the texts pin the order of the checks as well as
// their wording. Several inputs break more than one rule on purpose: the empty file lacks
// everything, yet only instance_id is named.
TEST(Config, ValidationOrderAndMessages) {
  struct Case {
    const char* name;
    // A std::string because many inputs are joined at run time from a literal and a shared block.
    std::string yaml;
    std::string want;  // empty: valid
  };
  // The password has exactly 8 characters, the shortest length accepted. Cases that should get
  // past the admin checks append this block; those that stop earlier can do without it.
  const std::string admin = "admin: {login: a, password: \"12345678\"}\n";
  // The first cases go through the keys in checking order: instance_id, instance_type, dsn, admin,
  // then sync. "offline on postgres" has no admin block, so its error also shows that the DSN is
  // matched to the instance type before the login is looked at. Likewise "offline sync without
  // url" lacks the token too, and the URL is reported first. A DSN counts as PostgreSQL by its URL
  // scheme or by its key=value form; a bare name such as a is a SQLite file, and so is a file:
  // name with an equals sign in its query. An online instance needs the token even with sync off,
  // but never a URL.
  std::vector<Case> cases = {
      {"empty file", "", "invalid configuration: instance_id is required"},
      {"capitalised type", "instance_id: x\ninstance_type: OFFLINE\n",
       "invalid configuration: validation error: invalid instance_type 'OFFLINE', must be "
       "'online' or 'offline'"},
      {"no dsn", "instance_id: x\ninstance_type: offline\n", "invalid configuration: dsn is required"},
      {"offline on postgres", "instance_id: x\ninstance_type: offline\ndsn: postgres://h/db\n",
       "invalid configuration: offline instance must use a SQLite DSN, not postgres"},
      {"offline short file name", "instance_id: x\ninstance_type: offline\ndsn: a\n" + admin, ""},
      {"online key=value dsn with two hosts",
       "instance_id: x\ninstance_type: online\ndsn: \"host=db1,db2 port=5432,5433 dbname=x "
       "target_session_attrs=read-write\"\nsync: {sync_token: t}\n" + admin,
       ""},
      {"offline on key=value postgres",
       "instance_id: x\ninstance_type: offline\ndsn: \"host=localhost dbname=x\"\n",
       "invalid configuration: offline instance must use a SQLite DSN, not postgres"},
      {"online on a sqlite file",
       "instance_id: x\ninstance_type: online\ndsn: \"file:evenko.db?_txlock=immediate\"\n",
       "invalid configuration: online instance must use a postgres DSN (postgres://... or "
       "host=... dbname=...)"},
      {"online postgresql url",
       "instance_id: x\ninstance_type: online\ndsn: postgresql://h/db\nsync: {sync_token: t}\n" + admin,
       ""},
      {"no login", "instance_id: x\ninstance_type: offline\ndsn: a\n",
       "invalid configuration: admin.login is required"},
      {"no password", "instance_id: x\ninstance_type: offline\ndsn: a\nadmin: {login: a}\n",
       "invalid configuration: admin.password is required"},
      {"short password",
       "instance_id: x\ninstance_type: offline\ndsn: a\nadmin: {login: a, password: \"1234567\"}\n",
       "invalid configuration: admin.password must be at least 8 characters"},
      {"bcrypt cost below 4",
       "instance_id: x\ninstance_type: offline\ndsn: a\n"
       "admin: {login: a, password: \"12345678\", bcrypt_cost: 3}\n",
       "invalid configuration: admin.bcrypt_cost must be between 4 and 31"},
      {"bcrypt cost above 31",
       "instance_id: x\ninstance_type: offline\ndsn: a\n"
       "admin: {login: a, password: \"12345678\", bcrypt_cost: 32}\n",
       "invalid configuration: admin.bcrypt_cost must be between 4 and 31"},
      {"bcrypt cost 4",
       "instance_id: x\ninstance_type: offline\ndsn: a\n"
       "admin: {login: a, password: \"12345678\", bcrypt_cost: 4}\n",
       ""},
      {"offline sync without url",
       "instance_id: x\ninstance_type: offline\ndsn: a\nsync: {enabled: true}\n" + admin,
       "invalid configuration: sync.remote_url is required for offline instances when sync is "
       "enabled"},
      {"offline sync without token",
       "instance_id: x\ninstance_type: offline\ndsn: a\nsync: {enabled: true, remote_url: u}\n" +
           admin,
       "invalid configuration: sync.sync_token is required when sync is enabled"},
      {"online sync enabled needs no url",
       "instance_id: x\ninstance_type: online\ndsn: postgres://h\nsync: {enabled: true, "
       "sync_token: t}\n" + admin,
       ""},
      {"online without token even when sync is off",
       "instance_id: x\ninstance_type: online\ndsn: postgres://h\nsync: {enabled: false}\n" + admin,
       "invalid configuration: sync.sync_token is required for online instances to accept sync "
       "requests"},
  };
  // Values a key's type admits but its meaning does not.
  const std::string base = "instance_id: x\ninstance_type: offline\ndsn: a\n" + admin;
  // Limits are tried at their edges: port 65535 passes and 65536 fails, and 0 is allowed for
  // http_port. The claim timeout must be strictly longer than the retry waits: a delay of 1m with
  // 5 attempts adds up to 10m, so 10m is refused and 11m accepted. An interval or time limit is
  // demanded only of an enabled job, and sync_data is not checked on an online instance. Both
  // Cyrillic passwords take 14 bytes in UTF-8, but one has 8 characters and the other 7, so the
  // length must be counted in characters, not bytes.
  const std::vector<Case> ranges = {
      {"port above 65535", base + "http_port: 70000\n",
       "invalid configuration: http_port must be between 1 and 65535 (0: a free port the system "
       "picks), got 70000"},
      {"port 65536", base + "http_port: 65536\n",
       "invalid configuration: http_port must be between 1 and 65535 (0: a free port the system "
       "picks), got 65536"},
      {"negative port", base + "http_port: -1\n",
       "invalid configuration: http_port must be between 1 and 65535 (0: a free port the system "
       "picks), got -1"},
      {"port 65535 and 0", base + "http_port: 65535\nemail: {port: 0}\n", ""},
      {"https port above 65535", base + "https_port: 70000\n",
       "invalid configuration: https_port must be between 1 and 65535 (0: off), got 70000"},
      {"certificate without its key", base + "https_port: 8443\ntls: {cert_file: a.pem}\n",
       "invalid configuration: tls.cert_file and tls.key_file go together: give both or "
       "neither"},
      {"one port for both", base + "http_port: 8080\nhttps_port: 8080\n",
       "invalid configuration: https_port must differ from http_port (8080)"},
      {"key without its certificate", base + "tls: {key_file: a.key}\n",
       "invalid configuration: tls.cert_file and tls.key_file go together: give both or "
       "neither"},
      {"mail port", base + "email: {host: h, port: 100000}\n",
       "invalid configuration: email.port must be between 1 and 65535, got 100000"},
      {"negative session age", base + "session: {max_age: -1h}\n",
       "invalid configuration: session.max_age must not be negative"},
      {"negative sync timeout", base + "sync: {http_timeout: -5s}\n",
       "invalid configuration: sync.http_timeout must not be negative"},
      {"negative retry delay", base + "email: {retry_delay: -1s}\n",
       "invalid configuration: email.retry_delay must not be negative"},
      {"negative attempts", base + "email: {retry_max_attempts: -2}\n",
       "invalid configuration: email.retry_max_attempts must not be negative"},
      {"negative claim timeout", base + "email: {claim_timeout: -1s}\n",
       "invalid configuration: email.claim_timeout must not be negative"},
      {"claim no longer than the retries of a letter",
       base + "email: {retry_delay: 1m, retry_max_attempts: 5, claim_timeout: 10m}\n",
       "invalid configuration: email.claim_timeout (10m0s) must be longer than the retry waits "
       "of one letter (10m0s)"},
      {"claim longer than the retries of a letter",
       base + "email: {retry_delay: 1m, retry_max_attempts: 5, claim_timeout: 11m}\n", ""},
      {"session cleanup without interval", base + "jobs: {cleanup_sessions: {interval: 0s}}\n",
       "invalid configuration: jobs.cleanup_sessions.interval must be positive for an enabled job"},
      {"session cleanup switched off", base + "jobs: {cleanup_sessions: {enabled: false}}\n", ""},
      {"enabled job without interval",
       base + "jobs: {send_barcode_emails: {enabled: true, timeout: 1m}}\n",
       "invalid configuration: jobs.send_barcode_emails.interval must be positive for an enabled "
       "job"},
      {"enabled mail job without time limit",
       base + "jobs: {send_verification_emails: {enabled: true, interval: 10s}}\n",
       "invalid configuration: jobs.send_verification_emails.timeout must be positive for an "
       "enabled job"},
      {"negative http bound", base + "http: {idle_timeout: -1s}\n",
       "invalid configuration: http.idle_timeout must not be negative"},
      {"negative limit", base + "limits: {failed_logins_per_minute: -1}\n",
       "invalid configuration: limits.failed_logins_per_minute must not be negative"},
      {"negative verification interval", base + "limits: {verification_interval: -1s}\n",
       "invalid configuration: limits.verification_interval must not be negative"},
      {"disabled job may leave both out", base + "jobs: {send_barcode_emails: {enabled: false}}\n",
       ""},
      {"sync job needs an interval when it runs",
       "instance_id: x\ninstance_type: offline\ndsn: a\nsync: {enabled: true, remote_url: u, "
       "sync_token: t}\njobs: {sync_data: {enabled: true}}\n" + admin,
       "invalid configuration: jobs.sync_data.interval must be positive for an enabled job"},
      {"sync job ignored online",
       "instance_id: x\ninstance_type: online\ndsn: postgres://h\nsync: {sync_token: t}\n"
       "jobs: {sync_data: {enabled: true}}\n" + admin,
       ""},
      {"password of eight characters in more bytes",
       "instance_id: x\ninstance_type: offline\ndsn: a\nadmin: {login: a, password: \"пароль12\"}\n",
       ""},
      {"password of seven characters in fourteen bytes",
       "instance_id: x\ninstance_type: offline\ndsn: a\nadmin: {login: a, password: \"паролик\"}\n",
       "invalid configuration: admin.password must be at least 8 characters"},
  };
  // Both tables go through the same loop, so a case may be added to either.
  cases.insert(cases.end(), ranges.begin(), ranges.end());
  for (const auto& c : cases) {
    auto cfg = ConfigFromYaml(c.yaml);
    if (c.want.empty()) {
      // The error is read only if the check fails, because gtest evaluates the streamed message
      // only then. A valid result has no error to read.
      EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().text();
    } else {
      // A fatal check, since the next line reads the error, which exists only on failure. It ends
      // the whole test, so later cases are not tried; a wrong text below only marks the case and
      // goes on.
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(c.want, cfg.error().text()) << c.name;
    }
  }
  // The type is matched by exact case, so a single capital is enough to refuse it. Besides the
  // text, the error must carry the ErrValidation kind, which callers can test for without
  // comparing messages.
  auto bad = ConfigFromYaml("instance_id: x\ninstance_type: Online\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(ErrValidation));
}

// The first half loads a file that leaves nearly everything out and expects the defaults; the
// second sets values that differ from them and expects each to survive. A changed default has to
// be changed here too.
TEST(Config, FillsDefaultsAndKeepsExplicitValues) {
  auto cfg = ConfigFromYaml(kOffline);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(60s, cfg->sync.http_timeout);
  // True when the key is absent, while an explicit false below stays false, so the loader has to
  // tell "not given" from "given as false".
  EXPECT_TRUE(cfg->features.emailVerificationEnabled());
  EXPECT_EQ(30, cfg->email.emails_per_minute);
  EXPECT_EQ(3, cfg->email.retry_max_attempts);
  EXPECT_EQ(30s, cfg->email.retry_delay);
  // The defaults pass through the same validation as given values, so this one has to stay longer
  // than the waits that the default retry settings add up to.
  EXPECT_EQ(10min, cfg->email.claim_timeout);
  // The session cleanup runs without being asked for, so it needs a default interval as well: an
  // enabled job with none is refused.
  EXPECT_TRUE(cfg->jobs.cleanup_sessions.enabled);
  EXPECT_EQ("cleanup_sessions", cfg->jobs.cleanup_sessions.name);
  EXPECT_EQ(1h, cfg->jobs.cleanup_sessions.interval);
  EXPECT_EQ(0, cfg->pg_max_conns);  // applied where used
  EXPECT_EQ(0ns, cfg->session.max_age);
  EXPECT_EQ(10, cfg->admin.bcrypt_cost);
  EXPECT_EQ(10, cfg->limits.failed_logins_per_minute);
  EXPECT_EQ(1min, cfg->limits.verification_interval);
  EXPECT_EQ(10, cfg->limits.verifications_per_hour);
  EXPECT_EQ(20, cfg->limits.unknown_ticket_codes_per_minute);
  EXPECT_EQ(8192, cfg->http.max_header_bytes);
  // 1 << 20 is 1048576 bytes, one mebibyte.
  EXPECT_EQ(1 << 20, cfg->http.max_body_bytes);
  EXPECT_EQ(10s, cfg->http.read_header_timeout);
  EXPECT_EQ(60s, cfg->http.read_timeout);
  EXPECT_EQ(60s, cfg->http.idle_timeout);
  EXPECT_EQ(10min, cfg->http.write_timeout);
  EXPECT_EQ(10000, cfg->http.max_connections);
  EXPECT_EQ(1024, cfg->http.max_queued_requests);
  EXPECT_EQ(256, cfg->http.screen_send_queue);
  EXPECT_EQ(0, cfg->https_port);  // off unless asked for

  // Durations may combine units or use a fraction: 1m30s is 90 seconds and 1.5h is 90 minutes. The
  // last line holds keys the loader does not know; they must be ignored, not refused, for this
  // text to load.
  auto explicitValues = ConfigFromYaml(std::string(kOffline) +
                                       "features: {email_verification_enabled: false}\n"
                                       "email: {emails_per_minute: -1, retry_delay: 1m30s}\n"
                                       "session: {max_age: 2h, secure: true}\n"
                                       "jobs:\n  send_barcode_emails: {enabled: true, name: mail, "
                                       "interval: 500ms, timeout: 1.5h}\n"
                                       "cors: {allowed_origins: [\"https://a.example\"]}\n"
                                       "vk: {confirmation: abcd1234, secret: s}\n"
                                       "https_port: 8443\n"
                                       "tls: {cert_file: c.pem, key_file: k.pem, dir: /d}\n"
                                       "unknown_key: 1\nadmin_typo: {x: 1}\n");
  ASSERT_TRUE(explicitValues.has_value()) << explicitValues.error().text();
  EXPECT_FALSE(explicitValues->features.emailVerificationEnabled());
  // A negative rate is kept as given: it is neither refused, as a negative retry_delay is, nor
  // replaced by the default 30.
  EXPECT_EQ(-1, explicitValues->email.emails_per_minute);
  EXPECT_EQ(90s, explicitValues->email.retry_delay);
  EXPECT_EQ(2h, explicitValues->session.max_age);
  EXPECT_TRUE(explicitValues->session.secure);
  EXPECT_TRUE(explicitValues->jobs.send_barcode_emails.enabled);
  // A given name replaces the default, which for cleanup_sessions above is the job's own key.
  EXPECT_EQ("mail", explicitValues->jobs.send_barcode_emails.name);
  EXPECT_EQ(500ms, explicitValues->jobs.send_barcode_emails.interval);
  EXPECT_EQ(90min, explicitValues->jobs.send_barcode_emails.timeout);
  EXPECT_EQ(std::vector<std::string>{"https://a.example"}, explicitValues->cors.allowed_origins);
  EXPECT_EQ("abcd1234", explicitValues->vk.confirmation);
  EXPECT_EQ(8443, explicitValues->https_port);
  EXPECT_EQ("c.pem", explicitValues->tls.cert_file);
  EXPECT_EQ("k.pem", explicitValues->tls.key_file);
  EXPECT_EQ("/d", explicitValues->tls.dir);
}

TEST(Config, RejectsTypeMismatches) {
  // One mismatch for each kind of value: a duration without a unit, a word for a number, a word
  // for a boolean, and a list where a map belongs.
  for (const char* extra : {"email: {retry_delay: 30}\n", "http_port: eighty\n",
                            "session: {secure: maybe}\n", "session: [1, 2]\n"}) {
    auto cfg = ConfigFromYaml(std::string(kOffline) + extra);
    ASSERT_FALSE(cfg.has_value()) << extra;
    // The prefix shows that reading the text failed, before any rule was applied.
    EXPECT_TRUE(cfg.error().text().starts_with("yaml: ")) << cfg.error().text();
  }
  // The same key with a unit loads, so the refusal above came from the missing unit and not from
  // the key.
  auto ok = ConfigFromYaml(std::string(kOffline) + "email: {retry_delay: 30s}\n");
  EXPECT_TRUE(ok.has_value());
}

TEST(Config, ReadsFilesAndPassesReadErrorsThrough) {
  auto missing = NewConfig("/nonexistent/config.yml");
  ASSERT_FALSE(missing.has_value());
  // Only the path is looked for, because the rest of the message may come from the system.
  EXPECT_NE(std::string::npos, missing.error().text().find("/nonexistent/config.yml"));

  auto dir = std::filesystem::temp_directory_path() / "evenko_config_test";
  std::filesystem::create_directories(dir);
  auto path = (dir / "config.yml").string();
  // The temporary stream is closed at the end of the statement, so the text is on file before
  // NewConfig() opens it. A named stream would have to be closed first.
  std::ofstream(path) << kOffline;
  auto cfg = NewConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ("A1", cfg->instance_id);
  EXPECT_TRUE(cfg->instance_type.IsOffline());
  // Where an online box keeps the certificate it makes.
  EXPECT_EQ(std::filesystem::absolute(dir), cfg->config_dir);

  // Opening the file again truncates it, so the valid text is gone and only the unclosed list
  // remains.
  std::ofstream(path) << "a: [unclosed\n";
  auto broken = NewConfig(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("yaml: ")) << broken.error().text();
  // Reached only when no fatal check above failed. A directory left behind does no harm to the
  // next run: create_directories() accepts it and the file is overwritten.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace evenko::app
